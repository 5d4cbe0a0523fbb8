/*
 * vorn: driver library for the 4848 family (16-channel ADC) and the Osc
 * family (two-channel oscilloscope) of Bluetooth measuring instruments.
 *
 * Every operation exists once per family, exported as Vorn<Operation>_4848 and
 * Vorn<Operation>_Osc. Every export takes 32-bit arguments, uses the standard
 * calling convention on 32-bit Windows (VORN_CALL), returns a 32-bit result
 * code and never throws, prints or ends the process.
 *
 * This header compiles as C11 and as C++.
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
#define VORN_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define VORN_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* ---- result codes ---------------------------------------------------------- */

enum VornResult {
  ResultOk = 0,
  ResultNoSockets = 1,            /* starting the socket library failed */
  ResultNoRadio = 2,              /* no Bluetooth radio is present */
  ResultSearchFailed = 4,         /* starting the device search failed */
  ResultNoDevice = 5,             /* the search found no device of the family */
  ResultBadNumber = 0x100,        /* no slot for the device number */
  ResultRefused = 0x101,          /* family switched off; switch modes; Start refused */
  ResultBadBufferSize = 0x102,    /* ring size does not suit the block size */
  ResultBadRecord = 0x103,        /* a null record, or a null command data block with a byte count */
  ResultThreadsAlive = 0x300,     /* worker threads had not stopped */
  ResultAttachCommandLock = 0x301,
  ResultAttachDataLock = 0x302,
  ResultAttachThreadSignal = 0x303,
  ResultNotPublished = 0x304,
  ResultAttachCommandMapping = 0x305,
  ResultAttachCommandView = 0x306,
  ResultCreateCommandLock = 0x307,
  ResultCreateDataLock = 0x308,
  ResultCreateThreadSignal = 0x309,
  ResultCreateCommandMapping = 0x30A,
  ResultCreateCommandView = 0x30B,
  ResultNoReceiveBuffer = 0x30C,
  ResultNoOutputBuffer = 0x30D,
  ResultStartControl = 0x30E,
  ResultCreateAdcMapping = 0x30F,
  ResultCreateAdcView = 0x310,
  ResultCreateDacMapping = 0x311,
  ResultCreateDacView = 0x312,
  ResultStartReceive = 0x313,
  ResultStartOutput = 0x314,
  ResultStartSupervisor = 0x315,
  ResultNotReady = 0x316,
  ResultOtherWidth = 0x317,       /* Open: the slot's device is open in processes of the other width
                                     (32-bit and 64-bit vorn.dll keep separate tables) */
  ResultBadChannel = 0x400,
  ResultConnectFailed = 0x401,
  ResultNoCommandChannel = 0x500,
  ResultControlFailed = 0x700,    /* combined by OR with the slot's link status */
  ResultNotOpen = 0x800,
  ResultExclusiveHeld = 0xD00,
  ResultRecordLockTimeout = 0x80200,
  ResultLinkLockTimeout = 0x80201,
  ResultThreadTimeout = 0x80202,
  ResultReplyTimeout = 0x80203,
  ResultReplyTimeoutSending = 0x80204,   /* Osc SendCommand: the control thread was still sending */
  ResultReplyTimeoutServing = 0x80205,   /* Osc SendCommand: the control thread was serving a request */
  ResultReplyTimeoutNotTaken = 0x80206   /* Osc SendCommand: the request was still posted */
};

/* Readiness states answered by GetReady and GetReadyExt. */
enum VornState {
  StateReady = 0,
  StateClosed = 1,
  StateCreating = 2,
  StateStarting = 3,
  StateLinkDown = 4,
  StateReceiveNotReady = 5,
  StateOutputNotReady = 6,
  StateSendFailed = 7
};

/* Device numbers map to slots 0..9; the number recorded by the last discovery
 * (the alias) always means slot 0. */
#define VORN_SLOT_COUNT 10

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
typedef struct DeviceData {
  uint16_t leadWord;              /*    0 */
  uint16_t ioSelect;              /*    2 0 input side, else output side */
  uint16_t deviceInfoWord;        /*    4 */
  uint16_t dacPresent;            /*    6 */
  uint16_t deviceFlags;           /*    8 */
  uint16_t adcRunning;            /*   10 */
  uint32_t adcChannelMask;        /*   12 */
  uint32_t adcChannelMask2;       /*   16 */
  uint32_t adcChannelMask3;       /*   20 */
  uint16_t adcEnabledCount;       /*   24 */
  uint16_t dacEnabledCount;       /*   26 */
  uint16_t adcCodeA[32];          /*   28 */
  uint16_t fixed92;               /*   92 */
  uint8_t reserved94[2];          /*   94 */
  double adcFactorA[32];          /*   96 */
  uint16_t adcCodeB[32];          /*  352 */
  double adcFactorB[32];          /*  416 */
  uint16_t dacCode[4];            /*  672 */
  double dacFactor[4];            /*  680 */
  uint16_t deviceSetting712;      /*  712 */
  uint16_t deviceSetting714;      /*  714 */
  uint16_t deviceSetting716;      /*  716 */
  uint8_t reserved718[2];         /*  718 */
  uint16_t accessWord;            /*  720 low byte device value, high byte exclusive flags */
  uint8_t reserved722[6];         /*  722 */
  double adcFrequency;            /*  728 */
  double adcClock;                /*  736 */
  double baseClock;               /*  744 */
  uint32_t adcRateCode;           /*  752 */
  uint32_t adcBlockSize;          /*  756 */
  uint32_t adcBufferOrigin;       /*  760 */
  uint32_t dacBufferOrigin;       /*  764 */
  uint32_t adcBufferView;         /*  768 */
  uint32_t dacBufferView;         /*  772 */
  uint32_t adcBufferSize;         /*  776 ring length in samples */
  uint32_t dacBufferSize;         /*  780 */
  uint32_t adcWritePos;           /*  784 in samples */
  uint32_t dacReadPos;            /*  788 */
  uint32_t reserved792;           /*  792 */
  uint16_t fixed796;              /*  796 */
  uint16_t fixed798;              /*  798 */
  uint16_t fixed800;              /*  800 */
  uint16_t fixed802;              /*  802 */
  uint16_t fixed804;              /*  804 */
  uint8_t reserved806[2];         /*  806 */
  double adcResolution;           /*  808 */
  double dacResolution;           /*  816 */
  double adcFrequencyMax;         /*  824 */
  uint16_t adcChannelTotal;       /*  832 */
  uint16_t dacChannelTotal;       /*  834 */
  uint8_t reserved836[4];         /*  836 */
  uint64_t adcPacketCount;        /*  840 */
  VornFileTime timeStamp;         /*  848 */
  uint8_t reserved856[16];        /*  856 */
  uint64_t timeStampRate;         /*  872 10000000 */
  uint32_t callStatus;            /*  880 */
  uint16_t updateCount;           /*  884 */
  uint8_t reserved886[2];         /*  886 */
  uint32_t diagValueB;            /*  888 */
  uint32_t commandData;           /*  892 address of the caller's command data block (32-bit
                                           processes; a 64-bit process passes the address to
                                           VornSendCommandEx_* / VornReceiveCommandEx_* instead) */
  uint32_t commandBytes;          /*  896 */
  uint32_t diagValueA;            /*  900 */
  uint16_t deviceInfo904;         /*  904 */
  uint16_t deviceInfo906;         /*  906 */
  uint16_t deviceInfo908;         /*  908 */
  uint16_t deviceInfo910;         /*  910 */
  uint16_t deviceRevision;        /*  912 */
  uint8_t reserved914[2];         /*  914 */
  char deviceText[64];            /*  916 */
  char driverVersionText[64];     /*  980 its last four bytes are the diagnostic marker */
  uint32_t dacBlockSize;          /* 1044 */
  uint32_t dacRunning;            /* 1048 */
  uint32_t adcBlockSizeMax;       /* 1052 */
  uint32_t dacBlockSizeMax;       /* 1056 */
  uint32_t dacChannelMask;        /* 1060 */
  uint32_t deviceSetting1064;     /* 1064 */
  uint32_t deviceSetting1068;     /* 1068 */
  double dacFrequency;            /* 1072 */
  double dacClock;                /* 1080 */
  double dacFrequencyMax;         /* 1088 */
  uint32_t dacRateCode;           /* 1096 */
  uint32_t digitalInputs;         /* 1100 */
  uint32_t digitalOutputs;        /* 1104 */
  uint8_t reserved1108[4];        /* 1108 */
  uint32_t driverVersion;         /* 1112 0x4000B */
  uint32_t deviceSetting1116;     /* 1116 */
  uint32_t digitalOutputEnable;   /* 1120 */
  uint16_t adcSamplesPerPacket;   /* 1124 */
  uint16_t dacSamplesPerPacket;   /* 1126 */
  uint16_t adcSamplesPerPacketMax; /* 1128 */
  uint16_t dacSamplesPerPacketMax; /* 1130 */
  uint16_t adcPacketsPerBlock;    /* 1132 */
  uint16_t dacPacketsPerBlock;    /* 1134 */
  uint16_t adcPacketsPerBlockMax; /* 1136 */
  uint16_t dacPacketsPerBlockMax; /* 1138 */
  uint8_t reserved1140[32];       /* 1140 */
  float adcChannelResolution[32]; /* 1172 */
  float dacChannelResolution[4];  /* 1300 */
  uint32_t deviceBufferLength;    /* 1316 */
  uint32_t deviceBufferLengthMax; /* 1320 */
  uint8_t reserved1324[724];      /* 1324 */
} DeviceData;
#pragma pack(pop)

/* Bytes 1040..1043 (the end of driverVersionText) select the diagnostic form
 * of GetData when they hold these values. */
#define VORN_DIAGNOSTIC_MARKER_OFFSET 1040

#define VORN_ASSERT_FIELD(field, offset, size)                                   \
  VORN_STATIC_ASSERT(offsetof(DeviceData, field) == (offset), #field " offset"); \
  VORN_STATIC_ASSERT(sizeof(((DeviceData*)0)->field) == (size), #field " size")

VORN_ASSERT_FIELD(leadWord, 0, 2);
VORN_ASSERT_FIELD(ioSelect, 2, 2);
VORN_ASSERT_FIELD(deviceInfoWord, 4, 2);
VORN_ASSERT_FIELD(dacPresent, 6, 2);
VORN_ASSERT_FIELD(deviceFlags, 8, 2);
VORN_ASSERT_FIELD(adcRunning, 10, 2);
VORN_ASSERT_FIELD(adcChannelMask, 12, 4);
VORN_ASSERT_FIELD(adcChannelMask2, 16, 4);
VORN_ASSERT_FIELD(adcChannelMask3, 20, 4);
VORN_ASSERT_FIELD(adcEnabledCount, 24, 2);
VORN_ASSERT_FIELD(dacEnabledCount, 26, 2);
VORN_ASSERT_FIELD(adcCodeA, 28, 64);
VORN_ASSERT_FIELD(fixed92, 92, 2);
VORN_ASSERT_FIELD(adcFactorA, 96, 256);
VORN_ASSERT_FIELD(adcCodeB, 352, 64);
VORN_ASSERT_FIELD(adcFactorB, 416, 256);
VORN_ASSERT_FIELD(dacCode, 672, 8);
VORN_ASSERT_FIELD(dacFactor, 680, 32);
VORN_ASSERT_FIELD(deviceSetting712, 712, 2);
VORN_ASSERT_FIELD(deviceSetting714, 714, 2);
VORN_ASSERT_FIELD(deviceSetting716, 716, 2);
VORN_ASSERT_FIELD(accessWord, 720, 2);
VORN_ASSERT_FIELD(adcFrequency, 728, 8);
VORN_ASSERT_FIELD(adcClock, 736, 8);
VORN_ASSERT_FIELD(baseClock, 744, 8);
VORN_ASSERT_FIELD(adcRateCode, 752, 4);
VORN_ASSERT_FIELD(adcBlockSize, 756, 4);
VORN_ASSERT_FIELD(adcBufferOrigin, 760, 4);
VORN_ASSERT_FIELD(dacBufferOrigin, 764, 4);
VORN_ASSERT_FIELD(adcBufferView, 768, 4);
VORN_ASSERT_FIELD(dacBufferView, 772, 4);
VORN_ASSERT_FIELD(adcBufferSize, 776, 4);
VORN_ASSERT_FIELD(dacBufferSize, 780, 4);
VORN_ASSERT_FIELD(adcWritePos, 784, 4);
VORN_ASSERT_FIELD(dacReadPos, 788, 4);
VORN_ASSERT_FIELD(reserved792, 792, 4);
VORN_ASSERT_FIELD(fixed796, 796, 2);
VORN_ASSERT_FIELD(fixed798, 798, 2);
VORN_ASSERT_FIELD(fixed800, 800, 2);
VORN_ASSERT_FIELD(fixed802, 802, 2);
VORN_ASSERT_FIELD(fixed804, 804, 2);
VORN_ASSERT_FIELD(adcResolution, 808, 8);
VORN_ASSERT_FIELD(dacResolution, 816, 8);
VORN_ASSERT_FIELD(adcFrequencyMax, 824, 8);
VORN_ASSERT_FIELD(adcChannelTotal, 832, 2);
VORN_ASSERT_FIELD(dacChannelTotal, 834, 2);
VORN_ASSERT_FIELD(adcPacketCount, 840, 8);
VORN_ASSERT_FIELD(timeStamp, 848, 8);
VORN_ASSERT_FIELD(timeStampRate, 872, 8);
VORN_ASSERT_FIELD(callStatus, 880, 4);
VORN_ASSERT_FIELD(updateCount, 884, 2);
VORN_ASSERT_FIELD(diagValueB, 888, 4);
VORN_ASSERT_FIELD(commandData, 892, 4);
VORN_ASSERT_FIELD(commandBytes, 896, 4);
VORN_ASSERT_FIELD(diagValueA, 900, 4);
VORN_ASSERT_FIELD(deviceInfo904, 904, 2);
VORN_ASSERT_FIELD(deviceInfo906, 906, 2);
VORN_ASSERT_FIELD(deviceInfo908, 908, 2);
VORN_ASSERT_FIELD(deviceInfo910, 910, 2);
VORN_ASSERT_FIELD(deviceRevision, 912, 2);
VORN_ASSERT_FIELD(deviceText, 916, 64);
VORN_ASSERT_FIELD(driverVersionText, 980, 64);
VORN_ASSERT_FIELD(dacBlockSize, 1044, 4);
VORN_ASSERT_FIELD(dacRunning, 1048, 4);
VORN_ASSERT_FIELD(adcBlockSizeMax, 1052, 4);
VORN_ASSERT_FIELD(dacBlockSizeMax, 1056, 4);
VORN_ASSERT_FIELD(dacChannelMask, 1060, 4);
VORN_ASSERT_FIELD(deviceSetting1064, 1064, 4);
VORN_ASSERT_FIELD(deviceSetting1068, 1068, 4);
VORN_ASSERT_FIELD(dacFrequency, 1072, 8);
VORN_ASSERT_FIELD(dacClock, 1080, 8);
VORN_ASSERT_FIELD(dacFrequencyMax, 1088, 8);
VORN_ASSERT_FIELD(dacRateCode, 1096, 4);
VORN_ASSERT_FIELD(digitalInputs, 1100, 4);
VORN_ASSERT_FIELD(digitalOutputs, 1104, 4);
VORN_ASSERT_FIELD(driverVersion, 1112, 4);
VORN_ASSERT_FIELD(deviceSetting1116, 1116, 4);
VORN_ASSERT_FIELD(digitalOutputEnable, 1120, 4);
VORN_ASSERT_FIELD(adcSamplesPerPacket, 1124, 2);
VORN_ASSERT_FIELD(dacSamplesPerPacket, 1126, 2);
VORN_ASSERT_FIELD(adcSamplesPerPacketMax, 1128, 2);
VORN_ASSERT_FIELD(dacSamplesPerPacketMax, 1130, 2);
VORN_ASSERT_FIELD(adcPacketsPerBlock, 1132, 2);
VORN_ASSERT_FIELD(dacPacketsPerBlock, 1134, 2);
VORN_ASSERT_FIELD(adcPacketsPerBlockMax, 1136, 2);
VORN_ASSERT_FIELD(dacPacketsPerBlockMax, 1138, 2);
VORN_ASSERT_FIELD(adcChannelResolution, 1172, 128);
VORN_ASSERT_FIELD(dacChannelResolution, 1300, 16);
VORN_ASSERT_FIELD(deviceBufferLength, 1316, 4);
VORN_ASSERT_FIELD(deviceBufferLengthMax, 1320, 4);
VORN_ASSERT_FIELD(reserved1324, 1324, 724);
VORN_STATIC_ASSERT(sizeof(DeviceData) == 2048, "DeviceData is 2048 bytes");

/* ---- the exports --------------------------------------------------------------
 * The list, with the arguments of every operation, is in vorn_operations.h.
 * Device numbers, time-outs (milliseconds; below 1 means the family's command
 * time-out) and the record pointer are the caller's; results are VornResult
 * codes, or VornState values for GetReady and GetReadyExt. */
#include "vorn_operations.h"

#define VORN_DECLARE_4848(name, parameters, arguments) \
  VORN_API uint32_t VORN_CALL Vorn##name##_4848 parameters;
#define VORN_DECLARE_OSC(name, parameters, arguments) \
  VORN_API uint32_t VORN_CALL Vorn##name##_Osc parameters;

VORN_COMMON_OPERATIONS(VORN_DECLARE_4848)
VORN_COMMON_OPERATIONS(VORN_DECLARE_OSC)
VORN_OSC_ONLY_OPERATIONS(VORN_DECLARE_OSC)
VORN_DATA_ADDRESS_OPERATIONS(VORN_DECLARE_4848)
VORN_DATA_ADDRESS_OPERATIONS(VORN_DECLARE_OSC)

#undef VORN_DECLARE_4848
#undef VORN_DECLARE_OSC

#ifdef __cplusplus
}
#endif

#endif /* VORN_VORN_H */
