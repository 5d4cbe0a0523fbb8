/*
 * vorn: driver library for the 4848 family (16-channel ADC) and the Osc
 * family (two-channel oscilloscope) of Bluetooth measuring instruments.
 *
 * Every operation exists once per family, exported as Vorn<Operation>_4848 and
 * Vorn<Operation>_Osc. Every export takes 32-bit arguments, uses the standard
 * calling convention on 32-bit Windows (VORN_CALL), returns a 32-bit result
 * code and never throws, prints or ends the process.
 *
 * Names: types and enumeration constants are Vorn<Name> (VornDeviceData,
 * VornResultNotOpen, VornModeDiscover), macros VORN_<NAME>, functions
 * vorn_<name>. The names of earlier releases without the prefix (DeviceData,
 * ResultOk, StateReady, ...) remain as aliases of the same types and values;
 * define VORN_NO_LEGACY_NAMES before including this header to leave them out.
 *
 * This header compiles as C89 (with a compiler that provides <stdint.h>),
 * as any later C and as C++.
 */
#ifndef VORN_VORN_H
#define VORN_VORN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define VORN_CALL __stdcall
#else
#define VORN_CALL
#endif

#if defined(_WIN32)
#if defined(VORN_BUILDING_LIBRARY)
#define VORN_API __declspec(dllexport)
#else
#define VORN_API
#endif
#elif defined(__GNUC__)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ---------------------------------------------------------- */

enum VornResult {
  VornResultOk = 0,
  VornResultNoSockets = 1,         /* starting the socket library failed */
  VornResultNoRadio = 2,           /* no Bluetooth radio is present */
  VornResultSearchFailed = 4,      /* starting the device search failed */
  VornResultNoDevice = 5,          /* the search found no device of the family */
  VornResultBadNumber = 0x100,     /* no slot for the device number */
  VornResultRefused = 0x101,       /* family switched off; switch modes; Start refused */
  VornResultBadBufferSize = 0x102, /* ring size does not suit the block size */
  VornResultBadRecord = 0x103,     /* a null record, or a null command data block with a byte count */
  VornResultThreadsAlive = 0x300,  /* worker threads had not stopped */
  VornResultAttachCommandLock = 0x301,
  VornResultAttachDataLock = 0x302,
  VornResultAttachThreadSignal = 0x303,
  VornResultNotPublished = 0x304,
  VornResultAttachCommandMapping = 0x305,
  VornResultAttachCommandView = 0x306,
  VornResultCreateCommandLock = 0x307,
  VornResultCreateDataLock = 0x308,
  VornResultCreateThreadSignal = 0x309,
  VornResultCreateCommandMapping = 0x30A,
  VornResultCreateCommandView = 0x30B,
  VornResultNoReceiveBuffer = 0x30C,
  VornResultNoOutputBuffer = 0x30D,
  VornResultStartControl = 0x30E,
  VornResultCreateAdcMapping = 0x30F,
  VornResultCreateAdcView = 0x310,
  VornResultCreateDacMapping = 0x311,
  VornResultCreateDacView = 0x312,
  VornResultStartReceive = 0x313,
  VornResultStartOutput = 0x314,
  VornResultStartSupervisor = 0x315,
  VornResultNotReady = 0x316,
  VornResultOtherWidth = 0x317, /* Open: the slot's device is open in processes of the other width
                                   (32-bit and 64-bit vorn.dll keep separate tables) */
  VornResultBadChannel = 0x400,
  VornResultConnectFailed = 0x401,
  VornResultNoCommandChannel = 0x500,
  VornResultControlFailed = 0x700, /* combined by OR with the slot's link status */
  VornResultNotOpen = 0x800,
  VornResultExclusiveHeld = 0xD00,
  VornResultRecordLockTimeout = 0x80200,
  VornResultLinkLockTimeout = 0x80201,
  VornResultThreadTimeout = 0x80202,
  VornResultReplyTimeout = 0x80203,
  VornResultReplyTimeoutSending = 0x80204, /* Osc SendCommand: the control thread was still sending */
  VornResultReplyTimeoutServing = 0x80205, /* Osc SendCommand: the control thread was serving a request */
  VornResultReplyTimeoutNotTaken = 0x80206 /* Osc SendCommand: the request was still posted */
#ifndef VORN_NO_LEGACY_NAMES
  ,
  ResultOk = VornResultOk,
  ResultNoSockets = VornResultNoSockets,
  ResultNoRadio = VornResultNoRadio,
  ResultSearchFailed = VornResultSearchFailed,
  ResultNoDevice = VornResultNoDevice,
  ResultBadNumber = VornResultBadNumber,
  ResultRefused = VornResultRefused,
  ResultBadBufferSize = VornResultBadBufferSize,
  ResultBadRecord = VornResultBadRecord,
  ResultThreadsAlive = VornResultThreadsAlive,
  ResultAttachCommandLock = VornResultAttachCommandLock,
  ResultAttachDataLock = VornResultAttachDataLock,
  ResultAttachThreadSignal = VornResultAttachThreadSignal,
  ResultNotPublished = VornResultNotPublished,
  ResultAttachCommandMapping = VornResultAttachCommandMapping,
  ResultAttachCommandView = VornResultAttachCommandView,
  ResultCreateCommandLock = VornResultCreateCommandLock,
  ResultCreateDataLock = VornResultCreateDataLock,
  ResultCreateThreadSignal = VornResultCreateThreadSignal,
  ResultCreateCommandMapping = VornResultCreateCommandMapping,
  ResultCreateCommandView = VornResultCreateCommandView,
  ResultNoReceiveBuffer = VornResultNoReceiveBuffer,
  ResultNoOutputBuffer = VornResultNoOutputBuffer,
  ResultStartControl = VornResultStartControl,
  ResultCreateAdcMapping = VornResultCreateAdcMapping,
  ResultCreateAdcView = VornResultCreateAdcView,
  ResultCreateDacMapping = VornResultCreateDacMapping,
  ResultCreateDacView = VornResultCreateDacView,
  ResultStartReceive = VornResultStartReceive,
  ResultStartOutput = VornResultStartOutput,
  ResultStartSupervisor = VornResultStartSupervisor,
  ResultNotReady = VornResultNotReady,
  ResultOtherWidth = VornResultOtherWidth,
  ResultBadChannel = VornResultBadChannel,
  ResultConnectFailed = VornResultConnectFailed,
  ResultNoCommandChannel = VornResultNoCommandChannel,
  ResultControlFailed = VornResultControlFailed,
  ResultNotOpen = VornResultNotOpen,
  ResultExclusiveHeld = VornResultExclusiveHeld,
  ResultRecordLockTimeout = VornResultRecordLockTimeout,
  ResultLinkLockTimeout = VornResultLinkLockTimeout,
  ResultThreadTimeout = VornResultThreadTimeout,
  ResultReplyTimeout = VornResultReplyTimeout,
  ResultReplyTimeoutSending = VornResultReplyTimeoutSending,
  ResultReplyTimeoutServing = VornResultReplyTimeoutServing,
  ResultReplyTimeoutNotTaken = VornResultReplyTimeoutNotTaken
#endif
};

/* Small codes that one operation answers, with a meaning of that operation
 * only (several share a value with each other or with a VornResult code). */
enum VornOperationResult {
  VornPutInfoBadInputMask = 3,  /* PutInfo: adcChannelMask or adcChannelMask2 has a bit at or
                                   above adcChannelTotal */
  VornPutInfoBadOutputMask = 4, /* PutInfo: dacChannelMask has a bit at or above dacChannelTotal */
  VornBufferSizeOutOfRange = 3, /* BufferSize: the ring length is outside 8064..8388608 samples */
  VornCommandTooShort = 5       /* SendCommand, ReceiveCommand and their Ex twins: commandBytes
                                   is below 512 */
};

/* Readiness states answered by GetReady and GetReadyExt. */
enum VornState {
  VornStateReady = 0,
  VornStateClosed = 1,
  VornStateCreating = 2,
  VornStateStarting = 3,
  VornStateLinkDown = 4,
  VornStateReceiveNotReady = 5,
  VornStateOutputNotReady = 6,
  VornStateSendFailed = 7
#ifndef VORN_NO_LEGACY_NAMES
  ,
  StateReady = VornStateReady,
  StateClosed = VornStateClosed,
  StateCreating = VornStateCreating,
  StateStarting = VornStateStarting,
  StateLinkDown = VornStateLinkDown,
  StateReceiveNotReady = VornStateReceiveNotReady,
  StateOutputNotReady = VornStateOutputNotReady,
  StateSendFailed = VornStateSendFailed
#endif
};

/* The slot's link status: why the device's link last failed, 0 while nothing
 * has. Open (first open), GetInfo, PutInfo, SendCommand and ReceiveCommand
 * answer it on success in place of 0 (the operation itself worked; the link
 * had a fault meanwhile, which the library repairs with a new connection);
 * a failed Open answers VornResultControlFailed | status. A failed connect
 * stores the socket error (a Windows Sockets code, also on Linux: 10061
 * refused, 10060 timed out, 10065 unreachable) with VornLinkConnectFailed
 * set; every other value is one of the codes below. */
enum VornLinkStatus {
  VornLinkNoError = 0,
  VornLinkReadRequestNotSent = 4,   /* handshake: the parameter request could not be sent */
  VornLinkReadReplyMissing = 5,     /* handshake: the device did not answer the parameter request */
  VornLinkStoppedBeforeWrite = 6,   /* handshake: the device was being closed before the write */
  VornLinkWriteNotSent = 7,         /* handshake: the configuration could not be sent */
  VornLinkWriteReplyMissing = 8,    /* handshake: the device did not acknowledge the configuration */
  VornLinkCommandReplyMissing = 10, /* a request's answer did not come within the link time-out */
  VornLinkCommandNotSent = 11,      /* a request's send failed: the link is taken for broken, and
                                       SendFailed (VornStateSendFailed) is set */
  VornLinkEnded = 12,               /* the device ended the link: closed it, reset it or went away */
  VornLinkConnectFailed = 0x40      /* bit: a connect attempt failed; the other bits are the
                                       socket error */
};

/* ---- Open's modes, ioSelect, accessWord ------------------------------------ */

/* The mode, Open's fourth argument. A value not named here (for example
 * VornModeClearAssignments) clears the slot assignments and answers 0. */
enum VornOpenMode {
  VornModeOpen = 0,               /* open the device of the number's slot */
  VornModeDiscover = 1,           /* search; the k-th device of the family found goes to slot k */
  VornModeSelectFirst = 0xF0,     /* VornModeSelectFirst + k (up to VornModeSelectLast): clear the */
  VornModeSelectLast = 0xF9,      /* slot assignments and put found device k into slot 0 */
  VornModeSwitchOn = 0xFF,        /* allow plain opens of the family; answers VornResultRefused */
  VornModeSwitchOff = 0xEF,       /* refuse plain opens of the family; answers VornResultRefused */
  VornModeClearAssignments = 0x20 /* one of the values that clear the slot assignments */
};

/* The record's ioSelect: the side BufferSize, Buffer, RemBuffer, Start and
 * Stop work on. Any non-zero value selects the output side. */
enum VornIoSelect { VornSelectInput = 0, VornSelectOutput = 1 };

/* The record's accessWord: the low byte is a device value sent to the device,
 * the high byte holds the exclusive-access flags. While any flag is set,
 * BufferSize, Buffer, Start, Stop, PutInfo and the digital I/O operations
 * answer VornResultNotOpen (in the Osc family except for a caller whose own
 * record carries the same flags; GetDigInput_Osc answers it to every caller). */
enum VornAccessBits {
  VornAccessDeviceByte = 0x00FF,
  VornAccessExclusive1 = 0x0100, /* set by Exclusive1Open, cleared by Exclusive1Close */
  VornAccessExclusive2 = 0x0200, /* Osc: set by Exclusive2Open, cleared by Exclusive2Close */
  VornAccessExclusiveFlags = 0xFF00
};

/* Device numbers map to slots 0..9; the number recorded by the last discovery
 * (the alias) always means slot 0. */
#define VORN_SLOT_COUNT 10

/* The size of one command block of SendCommand and ReceiveCommand: one packet
 * of the device's link. */
#define VORN_COMMAND_BLOCK_BYTES 512

/* ---- the acquisition journal ---------------------------------------------------
 * Beside each device's input ring the receive thread keeps a journal: one
 * entry for every packet it takes off the link while acquisition runs or
 * drains, and one for each event that bounds a stream. It lives in the named
 * mapping "Vorn4848_Journal%d" / "VornOsc_Journal%d" (the slot number in
 * decimal), created when the ring's mapping is, and is read through
 * VornJournalRead_4848 / VornJournalRead_Osc or by mapping it by name: a
 * VornJournalHeader, then VORN_JOURNAL_ENTRIES entries of 64 bytes. The
 * journal outlives Close while any process holds it; its sequence numbers
 * then go on where they stood.
 *
 * Every entry has a sequence number, 1 for the first entry ever written and
 * one more for each after it; entry s is at index (s - 1) % capacity. The one
 * writer stores 0 in an entry's sequence, then the rest of the entry, then
 * its sequence (with release order), then the header's written. A reader
 * that maps the journal itself takes entry s whole only when its sequence
 * reads s before and after it copies the entry (acquire order); anything
 * else means the entry is being written or was overwritten: the reader has
 * fallen a whole journal behind.
 *
 * Times are the host's when the read that took the packet returned, in
 * nanoseconds: a clock that only moves forward and is the same for every
 * process of the machine (CLOCK_MONOTONIC; on Windows the performance
 * counter), and UTC since 1970-01-01. */
#define VORN_JOURNAL_ENTRIES 16384
#define VORN_JOURNAL_MAGIC 0x4E524A56u /* "VJRN" */
#define VORN_JOURNAL_LAYOUT_VERSION 1

/* What became of a packet, or which event an entry marks. */
enum VornJournalKind {
  VornJournalStored = 1,     /* the packet's samples are in the ring at ringPosition */
  VornJournalFilled = 2,     /* packets were lost before this one: zeroSamples zeros for
                                lostPackets packets from ringPosition, then this
                                packet's samples */
  VornJournalSkipped = 3,    /* a jump of the counter beyond 200 packets: lostPackets
                                packets are not in the ring, nor is this one; the
                                stream goes on from its counter */
  VornJournalDropped = 4,    /* the packet was read and not stored: see reason */
  VornJournalStart = 16,     /* the thread began a stream (acquisition started) */
  VornJournalStop = 17,      /* the thread saw acquisition stopped; the stream's rest is
                                drained (the EndPacket that answers the stop may come
                                just before this entry) */
  VornJournalStreamEnd = 18, /* the device's EndPacket ended the stream */
  VornJournalLinkDown = 19,  /* the stream's link ended (linkGeneration: that link) */
  VornJournalLinkUp = 20,    /* a new link is up (linkGeneration: the new one) */
  VornJournalRingWrap = 21   /* the write position passed the end of the ring:
                                from here on the samples of one ring length ago
                                are overwritten (counter: wraps in this stream) */
};

/* Why a packet was dropped (VornJournalDropped). */
enum VornJournalReason {
  VornJournalNoReason = 0,
  VornJournalDrained = 1,    /* read by the drain after a stop or a stray packet */
  VornJournalStray = 2,      /* of no known kind inside a stream: the drain follows */
  VornJournalRestOfRead = 3, /* after a skipped packet in the same read */
  VornJournalShortRead = 4,  /* a read that did not bring a whole packet */
  VornJournalAnswer = 5      /* a command's acknowledgement, left to the command channel */
};

typedef struct VornJournalHeader {
  uint32_t magic;         /* VORN_JOURNAL_MAGIC once the journal is made */
  uint32_t layoutVersion; /* VORN_JOURNAL_LAYOUT_VERSION */
  uint32_t headerBytes;   /* 64: the entries begin here */
  uint32_t entryBytes;    /* 64 */
  uint32_t capacity;      /* entries: VORN_JOURNAL_ENTRIES */
  uint32_t reserved20;
  uint64_t written; /* the sequence number of the newest whole entry; 0: none */
  uint8_t reserved32[32];
} VornJournalHeader;

typedef struct VornJournalEntry {
  uint64_t sequence;       /*  0 1, 2, ...; 0 while written or never written */
  uint64_t counter;        /*  8 the packet's counter (d127:d126; 0 for a packet without
                                  one); events: the thread's expected counter */
  int64_t monotonicNs;     /* 16 host time of the read that took the packet, or of the event */
  int64_t utcNs;           /* 24 the same moment in UTC */
  uint32_t ringPosition;   /* 32 where the entry's samples (zeros first) begin in the ring */
  uint32_t zeroSamples;    /* 36 Filled: the zeros written for the lost packets */
  uint32_t samples;        /* 40 Stored, Filled: the packet's samples in the ring */
  uint32_t lostPackets;    /* 44 Filled, Skipped: packets the counter jumped over */
  uint32_t ringLength;     /* 48 the ring length in use */
  uint32_t linkGeneration; /* 52 the link the packet came on (one more for each connection) */
  uint16_t kind;           /* 56 VornJournalKind */
  uint16_t reason;         /* 58 VornJournalReason */
  uint32_t reserved60;     /* 60 */
} VornJournalEntry;

/* The reader's place in the journal for VornJournalRead. */
typedef struct VornJournalCursor {
  uint64_t next;     /* in: the sequence number to read from (0: the oldest held);
                        out: the one to ask for next time */
  uint64_t written;  /* out: the sequence number of the newest entry */
  uint64_t missed;   /* out: entries from the asked next on that the journal no longer
                        held: the reader fell a whole journal behind by that many */
  uint32_t capacity; /* in: entries the caller's array holds */
  uint32_t count;    /* out: entries written to it, in sequence order without a gap
                        after the missed ones */
} VornJournalCursor;

/* ---- the device record ------------------------------------------------------ */

/* Windows FILETIME: 100-ns units since 1601-01-01 00:00 UTC, low half first. */
typedef struct VornFileTime {
  uint32_t lowDateTime;
  uint32_t highDateTime;
} VornFileTime;

#pragma pack(push, 1)
/* The 2048-byte record of one device, byte-packed and little-endian. The
 * layout is shared with every application: offsets and widths are fixed.
 * "adc" is the input (acquisition) side, "dac" the output side; channel n is
 * bit n of a mask and entry n of a per-channel array. */
typedef struct VornDeviceData {
  uint16_t leadWord;               /*    0 */
  uint16_t ioSelect;               /*    2 0 input side, else output side */
  uint16_t deviceInfoWord;         /*    4 */
  uint16_t dacPresent;             /*    6 */
  uint16_t deviceFlags;            /*    8 */
  uint16_t adcRunning;             /*   10 */
  uint32_t adcChannelMask;         /*   12 */
  uint32_t adcChannelMask2;        /*   16 */
  uint32_t adcChannelMask3;        /*   20 */
  uint16_t adcEnabledCount;        /*   24 */
  uint16_t dacEnabledCount;        /*   26 */
  uint16_t adcCodeA[32];           /*   28 */
  uint16_t fixed92;                /*   92 */
  uint8_t reserved94[2];           /*   94 */
  double adcFactorA[32];           /*   96 */
  uint16_t adcCodeB[32];           /*  352 */
  double adcFactorB[32];           /*  416 */
  uint16_t dacCode[4];             /*  672 */
  double dacFactor[4];             /*  680 */
  uint16_t deviceSetting712;       /*  712 */
  uint16_t deviceSetting714;       /*  714 */
  uint16_t deviceSetting716;       /*  716 */
  uint8_t reserved718[2];          /*  718 */
  uint16_t accessWord;             /*  720 low byte device value, high byte exclusive flags */
  uint8_t reserved722[6];          /*  722 */
  double adcFrequency;             /*  728 */
  double adcClock;                 /*  736 */
  double baseClock;                /*  744 */
  uint32_t adcRateCode;            /*  752 */
  uint32_t adcBlockSize;           /*  756 */
  uint32_t adcBufferOrigin;        /*  760 */
  uint32_t dacBufferOrigin;        /*  764 */
  uint32_t adcBufferView;          /*  768 */
  uint32_t dacBufferView;          /*  772 */
  uint32_t adcBufferSize;          /*  776 ring length in samples */
  uint32_t dacBufferSize;          /*  780 */
  uint32_t adcWritePos;            /*  784 in samples */
  uint32_t dacReadPos;             /*  788 */
  uint32_t reserved792;            /*  792 */
  uint16_t fixed796;               /*  796 */
  uint16_t fixed798;               /*  798 */
  uint16_t fixed800;               /*  800 */
  uint16_t fixed802;               /*  802 */
  uint16_t fixed804;               /*  804 */
  uint8_t reserved806[2];          /*  806 */
  double adcResolution;            /*  808 */
  double dacResolution;            /*  816 */
  double adcFrequencyMax;          /*  824 */
  uint16_t adcChannelTotal;        /*  832 */
  uint16_t dacChannelTotal;        /*  834 */
  uint8_t reserved836[4];          /*  836 */
  uint64_t adcPacketCount;         /*  840 */
  VornFileTime timeStamp;          /*  848 */
  uint8_t reserved856[16];         /*  856 */
  uint64_t timeStampRate;          /*  872 10000000 */
  uint32_t callStatus;             /*  880 */
  uint16_t updateCount;            /*  884 */
  uint8_t reserved886[2];          /*  886 */
  uint32_t diagValueB;             /*  888 */
  uint32_t commandData;            /*  892 address of the caller's command data block (32-bit
                                            processes; a 64-bit process passes the address to
                                            VornSendCommandEx_* / VornReceiveCommandEx_* instead) */
  uint32_t commandBytes;           /*  896 */
  uint32_t diagValueA;             /*  900 */
  uint16_t deviceInfo904;          /*  904 */
  uint16_t deviceInfo906;          /*  906 */
  uint16_t deviceInfo908;          /*  908 */
  uint16_t deviceInfo910;          /*  910 */
  uint16_t deviceRevision;         /*  912 */
  uint8_t reserved914[2];          /*  914 */
  char deviceText[64];             /*  916 */
  char driverVersionText[64];      /*  980 its last four bytes are the diagnostic marker */
  uint32_t dacBlockSize;           /* 1044 */
  uint32_t dacRunning;             /* 1048 */
  uint32_t adcBlockSizeMax;        /* 1052 */
  uint32_t dacBlockSizeMax;        /* 1056 */
  uint32_t dacChannelMask;         /* 1060 */
  uint32_t deviceSetting1064;      /* 1064 */
  uint32_t deviceSetting1068;      /* 1068 */
  double dacFrequency;             /* 1072 */
  double dacClock;                 /* 1080 */
  double dacFrequencyMax;          /* 1088 */
  uint32_t dacRateCode;            /* 1096 */
  uint32_t digitalInputs;          /* 1100 */
  uint32_t digitalOutputs;         /* 1104 */
  uint8_t reserved1108[4];         /* 1108 */
  uint32_t driverVersion;          /* 1112 0x4000B */
  uint32_t deviceSetting1116;      /* 1116 */
  uint32_t digitalOutputEnable;    /* 1120 */
  uint16_t adcSamplesPerPacket;    /* 1124 */
  uint16_t dacSamplesPerPacket;    /* 1126 */
  uint16_t adcSamplesPerPacketMax; /* 1128 */
  uint16_t dacSamplesPerPacketMax; /* 1130 */
  uint16_t adcPacketsPerBlock;     /* 1132 */
  uint16_t dacPacketsPerBlock;     /* 1134 */
  uint16_t adcPacketsPerBlockMax;  /* 1136 */
  uint16_t dacPacketsPerBlockMax;  /* 1138 */
  uint8_t reserved1140[32];        /* 1140 */
  float adcChannelResolution[32];  /* 1172 */
  float dacChannelResolution[4];   /* 1300 */
  uint32_t deviceBufferLength;     /* 1316 */
  uint32_t deviceBufferLengthMax;  /* 1320 */
  uint8_t reserved1324[724];       /* 1324 */
} VornDeviceData;
#pragma pack(pop)

#ifndef VORN_NO_LEGACY_NAMES
typedef VornDeviceData DeviceData;
#endif

/* Bytes 1040..1043 (the end of driverVersionText) select the diagnostic form
 * of GetData when they hold these values. */
#define VORN_DIAGNOSTIC_MARKER_OFFSET 1040

/* ---- the exports --------------------------------------------------------------
 * Written out one by one; vorn_operations.h lists the same operations with
 * their arguments for code that generates from the list (a test keeps the two
 * in step).
 *
 * number   the device number: 0..9 is the slot, and the number recorded by the
 *          last discovery means slot 0. Unless said otherwise an operation
 *          answers VornResultBadNumber for a number without a slot and
 *          VornResultNotOpen when this process has not opened the device (a
 *          call waiting while another thread of the process closes it
 *          answers that code or its time-out code).
 * timeout  milliseconds; below 1 means the family's command time-out (1000 at
 *          load, at least 200 after the first open). "The lock" is the
 *          device's lock across all processes, waited for up to timeout;
 *          a wait that runs out answers VornResultRecordLockTimeout (record and
 *          ring operations) or VornResultLinkLockTimeout (operations that talk
 *          to the device) and changes nothing. A lock whose holder process
 *          has ended is taken over by the next waiter. Every product or sum
 *          of a time-out saturates below 0xFFFFFFFF instead of wrapping.
 * record   the caller's 2048-byte copy of the device's record; a null record
 *          answers VornResultBadRecord.
 * "Sends"  the operation exchanges a packet with the device through the
 *          device's control thread: VornResultThreadTimeout when the channel is
 *          not free within timeout (also while an earlier packet's answer is
 *          still awaited: the packet is then never sent), VornResultReplyTimeout
 *          when the packet went out and the device does not answer within
 *          timeout. These operations also answer
 *          VornResultNoCommandChannel when the device's command buffer is gone,
 *          and VornResultNotOpen while the link is down.
 * On success Open, GetInfo, PutInfo, SendCommand and ReceiveCommand answer the
 * slot's link status (VornLinkStatus): 0, or an error the library recorded
 * meanwhile.
 * ------------------------------------------------------------------------------ */

/* Open (mode: VornOpenMode). VornModeOpen pairs and connects the device of the
 * slot, runs the parameter handshake and starts the worker threads (first
 * open), or attaches this process to a device another process opened (a
 * device whose creating process ended is started again with a first open); a
 * first open stores max(commandTimeout, 200) and max(linkTimeout, 10000) as
 * the family's time-outs. It waits up to commandTimeout for the lock (three
 * times that to attach), up to linkTimeout for the handshake and up to
 * linkTimeout again for the worker threads to report ready.
 * Answers VornResultRefused while the family is switched off, VornResultNotOpen
 * for a slot without a device, VornResultNoSockets, VornResultNoRadio, the
 * 0x300 codes for the kernel objects, VornResultOtherWidth,
 * VornResultBadChannel, VornResultConnectFailed (after a 2 s pause),
 * VornResultControlFailed | link status, VornResultThreadTimeout,
 * VornResultNotReady or VornResultLinkLockTimeout; a failed first open is
 * undone. VornModeDiscover searches (VornResultNoSockets, VornResultNoRadio,
 * VornResultSearchFailed, VornResultNoDevice) and records number as the alias
 * of slot 0; the number 10 is accepted here. The switch modes answer
 * VornResultRefused; the others answer 0 at once. No record. */
VORN_API uint32_t VORN_CALL VornOpen_4848(int32_t number, int32_t linkTimeout, int32_t commandTimeout, int32_t mode);
VORN_API uint32_t VORN_CALL VornOpen_Osc(int32_t number, int32_t linkTimeout, int32_t commandTimeout, int32_t mode);

/* Close: ends one open of this process. The last close in the process that
 * created the device waits for the lock (timeout, then goes on anyway), stops
 * the worker threads (up to 2 s) and releases every object; other processes
 * release only their own handles. Answers 0, VornResultBadNumber or
 * VornResultThreadsAlive (the device is closed all the same). No record. */
VORN_API uint32_t VORN_CALL VornClose_4848(int32_t number, int32_t timeout);
VORN_API uint32_t VORN_CALL VornClose_Osc(int32_t number, int32_t timeout);

/* GetReady: the device's readiness state (VornState) from the shared table,
 * for any process, without waiting; VornResultBadNumber for a number without
 * a slot. A device whose creating process ended without Close reads as
 * VornStateLinkDown until the next Open starts it again. */
VORN_API uint32_t VORN_CALL VornGetReady_4848(int32_t number);
VORN_API uint32_t VORN_CALL VornGetReady_Osc(int32_t number);

/* GetReadyExt: answers what GetReady answers and, unless the state is
 * VornStateClosed, writes the slot's channel number to *channel; ignored is
 * not used. For a number without a slot *channel is left as it was. */
VORN_API uint32_t VORN_CALL VornGetReadyExt_4848(int32_t number, int32_t ignored, int32_t* channel);
VORN_API uint32_t VORN_CALL VornGetReadyExt_Osc(int32_t number, int32_t ignored, int32_t* channel);

/* GetData: copies the shared record into *record, with a fresh timeStamp,
 * commandBytes, diagValueA and diagValueB 0 (the diagnostic form, selected by
 * marker bytes at VORN_DIAGNOSTIC_MARKER_OFFSET, returns device values there
 * instead). Waits up to 10 x timeout for the lock. Answers 0,
 * VornResultBadNumber, VornResultNotOpen or VornResultRecordLockTimeout. */
VORN_API uint32_t VORN_CALL VornGetData_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornGetData_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* PutData: stores *record in the shared record without sending anything: the
 * device's own fields (counts, identification, driver constants) keep their
 * stored values, leadWord becomes 0, the block sizes are recomputed, both
 * ring lengths return to 8388608, and the exclusive flags of accessWord are
 * taken from the record. Waits for the lock. Answers 0, VornResultBadNumber,
 * VornResultNotOpen or VornResultRecordLockTimeout. */
VORN_API uint32_t VORN_CALL VornPutData_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornPutData_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* GetInfo: reads the device's parameters into the shared record (sends one
 * parameter request) and copies the record into *record, with timeStamp and
 * timeStampRate. Waits for the lock; sends. Answers the link status on
 * success; VornResultReplyTimeout when the answer does not come within twice
 * timeout, the send fails or the link ends first, VornResultThreadTimeout
 * when the request got no turn (see "Sends"), the shared record then
 * unchanged. */
VORN_API uint32_t VORN_CALL VornGetInfo_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornGetInfo_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* PutInfo: merges the configuration of *record (masks, codes, factors,
 * settings, rates, block counts, digital outputs) into the shared record and
 * sends it to the device; increments updateCount and sets callStatus to 0.
 * Refused while exclusive access is held (see VornAccessBits). Answers
 * VornPutInfoBadInputMask or VornPutInfoBadOutputMask with the shared record
 * unchanged, VornResultRecordLockTimeout + 1 or + 2 when the send fails, the
 * link status on success. Waits for the lock; sends. */
VORN_API uint32_t VORN_CALL VornPutInfo_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornPutInfo_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* StopDSP: marks both sides stopped (adcRunning, dacRunning 0), clears the
 * exclusive flags of accessWord and the first four bytes of deviceText in the
 * shared record; sends nothing, so it works with the link down. Waits for the
 * lock. Answers 0, VornResultBadNumber, VornResultNotOpen or
 * VornResultRecordLockTimeout. No record. */
VORN_API uint32_t VORN_CALL VornStopDSP_4848(int32_t number, int32_t timeout);
VORN_API uint32_t VORN_CALL VornStopDSP_Osc(int32_t number, int32_t timeout);

/* BufferSize: sets the length of the ring ioSelect selects (VornIoSelect)
 * from the record's adcBufferSize or dacBufferSize, in samples, and resets
 * that ring's position; increments updateCount; callStatus 0 on success.
 * Refused while exclusive access is held. Answers VornBufferSizeOutOfRange
 * (callStatus 3) for a length outside 8064..8388608. Waits for the lock. */
VORN_API uint32_t VORN_CALL VornBufferSize_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornBufferSize_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* Buffer: maps the ring ioSelect selects into this process and writes its
 * address and length to the record's adcBufferView and adcBufferSize (or
 * dacBufferView and dacBufferSize; the other side's two fields are set to 0);
 * callStatus 0 on success. Refused while exclusive access is held. Answers
 * VornResultAttachCommandLock (the ring's mapping, also when the system has
 * no room for the ring's memory) or VornResultAttachDataLock (its view), also
 * in callStatus. Waits for the lock. */
VORN_API uint32_t VORN_CALL VornBuffer_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornBuffer_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* RemBuffer: removes this process's mapping of the ring ioSelect selects;
 * callStatus 0. Waits for the lock. Answers 0, VornResultBadNumber,
 * VornResultNotOpen or VornResultRecordLockTimeout. */
VORN_API uint32_t VORN_CALL VornRemBuffer_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornRemBuffer_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* Start: starts the side ioSelect selects. Input: resets adcWritePos and
 * adcPacketCount and sets adcRunning; output (callStatus 1 until it
 * succeeds): waits 500 ms, resets dacReadPos and sets dacRunning, then 100 ms.
 * callStatus 0 on success. Refused while exclusive access is held. Answers
 * VornResultRefused (the side runs already, or no input channel is enabled),
 * VornResultBadBufferSize (the ring holds fewer than two blocks),
 * VornResultAttachCommandLock (also in callStatus) when the system has no
 * room for the ring's memory, the side then stopped and nothing sent,
 * VornResultReplyTimeout + 1 or + 2 (input) and + 3 or + 4 (output) when the
 * send fails. Waits for the lock; sends. */
VORN_API uint32_t VORN_CALL VornStart_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornStart_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* Stop: stops the side ioSelect selects (the input side stops both), waits up
 * to timeout / 10 rounds of 20 ms for the device's end of stream, then 200 ms;
 * callStatus 0. Refused while exclusive access is held. Answers
 * VornResultLinkLockTimeout + 1 or + 2 (input) and VornResultReplyTimeout + 1
 * or + 2 (output) when a send fails (+ 1: it got no turn and nothing went
 * out). An input Stop whose stop packet went out while the device streamed
 * answers 0 once the stream has ended, also when the device's answer to it
 * cannot be told apart because an earlier answer was lost in the stream.
 * Waits for the lock; sends. */
VORN_API uint32_t VORN_CALL VornStop_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornStop_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* Flag: runs GetInfo for the device (its waits and codes) and writes the
 * device's own packet count to the record's adcPacketCount; the result also
 * goes to callStatus. */
VORN_API uint32_t VORN_CALL VornFlag_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornFlag_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* SendCommand: sends commandBytes (rounded down to whole 512-byte blocks) from
 * the block at commandData, one command packet per block, each acknowledged by
 * the device (a block whose first 16-bit word is 0xFFFE expects none). Writes
 * commandBytes (the bytes sent) and callStatus (the transfer's result).
 * Ignores the exclusive flags. Answers VornCommandTooShort with the record
 * unchanged; a block that fails ends the transfer with VornResultThreadTimeout
 * (it got no turn and was not sent, see "Sends") or VornResultReplyTimeout
 * (Osc: also VornResultReplyTimeoutSending, VornResultReplyTimeoutServing,
 * VornResultReplyTimeoutNotTaken). Waits for
 * the lock; each block waits up to timeout twice. 32-bit processes only: a
 * 64-bit process uses VornSendCommandEx_*. */
VORN_API uint32_t VORN_CALL VornSendCommand_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornSendCommand_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* ReceiveCommand: first waits (up to timeout, holding no lock; then
 * VornResultThreadTimeout with commandBytes 0 and callStatus set) while the
 * device streams, then reads commandBytes (whole 512-byte blocks) of the
 * device's answers into the block at commandData; with no acknowledgement
 * outstanding each block gets the last answer again. Writes commandBytes and
 * callStatus as SendCommand does, with the same codes (the Osc-only reply
 * codes excepted). 32-bit processes only: a 64-bit process uses
 * VornReceiveCommandEx_*. */
VORN_API uint32_t VORN_CALL VornReceiveCommand_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornReceiveCommand_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* LockCommands: takes the device's command lock, shared by all processes,
 * waiting without a time limit; it is not re-entrant. UnLockCommands releases
 * it (whoever holds it). Both answer 0, also when this process has not opened
 * the device (then without effect), or VornResultBadNumber; a LockCommands
 * still waiting when another thread of the process closes the device's last
 * open answers VornResultNotOpen. No record. */
VORN_API uint32_t VORN_CALL VornLockCommands_4848(int32_t number);
VORN_API uint32_t VORN_CALL VornLockCommands_Osc(int32_t number);
VORN_API uint32_t VORN_CALL VornUnLockCommands_4848(int32_t number);
VORN_API uint32_t VORN_CALL VornUnLockCommands_Osc(int32_t number);

/* Exclusive1Open: under the command lock (no time limit), reads the record
 * (GetData with timeout) and sets VornAccessExclusive1 in accessWord with
 * PutData (which also resets both ring lengths). Answers 0,
 * VornResultBadNumber, VornResultNotOpen, VornResultExclusiveHeld when the
 * flag is set already, or GetData's code. In the 4848 family the flag also
 * suspends the link supervisor's probe; in the Osc family it puts the
 * command channel into raw mode. Exclusive1Close clears the flag, whoever set
 * it, and increments updateCount; same waits and codes but
 * VornResultExclusiveHeld. No record. */
VORN_API uint32_t VORN_CALL VornExclusive1Open_4848(int32_t number, int32_t timeout);
VORN_API uint32_t VORN_CALL VornExclusive1Open_Osc(int32_t number, int32_t timeout);
VORN_API uint32_t VORN_CALL VornExclusive1Close_4848(int32_t number, int32_t timeout);
VORN_API uint32_t VORN_CALL VornExclusive1Close_Osc(int32_t number, int32_t timeout);

/* Exclusive2Open, Exclusive2Close (Osc family only): as the Exclusive1 pair,
 * for VornAccessExclusive2, without the raw mode. */
VORN_API uint32_t VORN_CALL VornExclusive2Open_Osc(int32_t number, int32_t timeout);
VORN_API uint32_t VORN_CALL VornExclusive2Close_Osc(int32_t number, int32_t timeout);

/* SetDigOutEnable: sends the record's digitalOutputEnable and stores the
 * device's answer in the shared record. GetDigInput: reads the device's input
 * lines into digitalInputs of the shared record and of *record. SetDigOutput:
 * sends digitalOutputs and stores the answer. Each sets callStatus. Refused
 * while exclusive access is held. Wait for the lock; send. */
VORN_API uint32_t VORN_CALL VornSetDigOutEnable_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornSetDigOutEnable_Osc(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornGetDigInput_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornGetDigInput_Osc(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornSetDigOutput_4848(int32_t number, int32_t timeout, VornDeviceData* record);
VORN_API uint32_t VORN_CALL VornSetDigOutput_Osc(int32_t number, int32_t timeout, VornDeviceData* record);

/* SendCommandEx, ReceiveCommandEx: SendCommand and ReceiveCommand with the
 * command data block's address as an argument instead of the record's 32-bit
 * commandData field, for 64-bit processes (32-bit processes may use either).
 * A null data with a byte count answers VornResultBadRecord. */
VORN_API uint32_t VORN_CALL VornSendCommandEx_4848(int32_t number, int32_t timeout, VornDeviceData* record, void* data);
VORN_API uint32_t VORN_CALL VornSendCommandEx_Osc(int32_t number, int32_t timeout, VornDeviceData* record, void* data);
VORN_API uint32_t VORN_CALL VornReceiveCommandEx_4848(int32_t number, int32_t timeout, VornDeviceData* record,
                                                      void* data);
VORN_API uint32_t VORN_CALL VornReceiveCommandEx_Osc(int32_t number, int32_t timeout, VornDeviceData* record,
                                                     void* data);

/* JournalRead: copies up to cursor->capacity entries of the device's journal,
 * from sequence number cursor->next on, to entries (which may be null when
 * capacity is 0), and sets the cursor's count, next, written and missed. A
 * reader that fell behind by more than the journal holds gets the oldest
 * entries still there, with missed saying how many it lost, never a torn
 * entry. Maps the journal into this process at its first call (released at
 * the process's last Close). Takes no lock and never waits. Answers 0,
 * VornResultBadNumber, VornResultNotOpen, VornResultBadRecord for a null
 * cursor (or null entries with a capacity), VornResultAttachCommandLock (the
 * journal's mapping) or VornResultAttachDataLock (its view). */
VORN_API uint32_t VORN_CALL VornJournalRead_4848(int32_t number, VornJournalCursor* cursor, VornJournalEntry* entries);
VORN_API uint32_t VORN_CALL VornJournalRead_Osc(int32_t number, VornJournalCursor* cursor, VornJournalEntry* entries);

#ifdef __cplusplus
}
#endif

/* The same operations as lists, for code generated from them. */
#include "vorn_operations.h"

#endif /* VORN_VORN_H */
