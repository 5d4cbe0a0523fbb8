// CBthSocket: the one RFCOMM stream of a family in this process. It is the
// only place where LinkPackets are written to or read from the link, and it
// keeps the link-level flow control the worker threads rely on: how many
// acknowledged host packets are outstanding, whether the device is streaming,
// and the counts and histories of packets in both directions.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "driver/slot_link.h"
#include "platform/bluetooth.h"
#include "protocol/link_packet.h"

namespace vorn {

namespace link::hooks {
struct LinkSeam;
}  // namespace link::hooks

class CBthSocket final : public SlotLink {
 public:
  static constexpr int kHistoryEntries = 1500;

  CBthSocket() = default;
  ~CBthSocket() override;
  CBthSocket(const CBthSocket&) = delete;
  CBthSocket& operator=(const CBthSocket&) = delete;

  // Connects to the device's 30-byte socket address: 0 (also when the link
  // is connected already), or the socket error. A socket whose connect
  // failed is closed at once. A new connection starts from clean flow
  // control (nothing outstanding, the device not streaming) and a new link
  // generation, whoever makes it.
  int ConnectLink(const std::uint8_t* address);

  // Shuts the stream down and closes it: 0, or the error of the first failed
  // close. Always leaves the object without a socket; the link reads as not
  // connected from the start of the close.
  int CloseLink() override;

  // Closes the link only while it is still the connection of generation
  // `generation`: a link that someone has rebuilt meanwhile stays.
  void CloseLinkOfGeneration(std::uint32_t generation);

  // Writes one 512-byte packet: the byte count written (512), or the socket
  // error code. A packet other than an OutputPacket is then counted as
  // outstanding, after the device's stream (if any) has ended; `stop`, when
  // given, ends that hold early (the packet is then not counted).
  int SendPacket(const std::uint8_t* packet, std::int32_t* stop = nullptr);

  // Writes one packet as SendPacket does, but counts a packet other than an
  // OutputPacket as outstanding at once (before it goes out, so that its
  // answer can never be read before it is counted), also while the device
  // streams: the control thread keeps serving (a Stop must get through)
  // while the device holds the answer for the end of its stream.
  int SendCounted(const std::uint8_t* packet);

  // Reads up to `size` bytes (a multiple of 512): the count, 0 when the peer
  // closed, -1 on a socket error. Each AckPacket read releases one
  // outstanding packet and is followed by a 50 ms pause; any other packet
  // with a non-zero d126 marks the device as streaming. While it streams,
  // the packet that carries the counter after the last SamplePacket's is the
  // next SamplePacket, also when it looks like an AckPacket.
  int ReceivePackets(std::uint8_t* buffer, int size);

  // Reads one whole packet if one is waiting: the ReceivePackets result, or
  // kNothingWaiting. The count and the read are one step against the other
  // readers, so two threads never split a packet between them; the pause
  // after an answer is not part of that step. `answer`, when given, tells
  // whether the packet read was an AckPacket (and was counted as one).
  static constexpr int kNothingWaiting = -2;
  int ReceiveWaiting(std::uint8_t* buffer, bool* answer = nullptr);

  // ReceiveWaiting for the answers of the control thread: only while answers
  // are outstanding and the device does not stream, tested in the same step
  // as the read (a reader that took the last answer meanwhile leaves the
  // samples behind it to the receive thread).
  int ReceiveAnswer(std::uint8_t* buffer);

  // Whether the device has ended the link: it reads as readable with nothing
  // to read (an end of stream, or a reset), or the count fails. One step
  // against the readers, so a packet another thread takes meanwhile never
  // looks like an end.
  bool PeerEnded();

  // The last AckPacket read by any thread: the device's answer to the last
  // acknowledged packet.
  void CopyLastAnswer(std::uint8_t* out);

  // The raw mode of the Osc command channel: a plain write of one packet (no
  // history, counts or flow control; the result as SendPacket's), after
  // which an answer is awaited, and a plain read of one answer.
  int SendRaw(const std::uint8_t* packet);
  int ReceiveRaw(std::uint8_t* buffer);

  // Sets every count, index and flag to 0 and forgets the socket.
  int ResetState();

  // Clears the flow-control state and the counts, as Close and the link
  // supervisor's reconnect do; the socket is kept.
  void ResetFlowControl();

  platform::Socket socket() const { return m_socket.load(); }

  // The link's state as the worker threads and the exports see it. Each
  // operation below loads or stores one or two of the fields whose
  // invariants are written down with them (private, below), in the order
  // written and without a lock.

  // Whether a connection is up: a connect succeeded and no close began since.
  bool Connected() const { return m_bConnected.load() == 1; }
  // The connection's generation; a thread keeps the one it serves.
  std::uint32_t Generation() const { return m_nLinkGeneration.load(); }
  // Whether the link of `generation` has been closed, or another connection
  // has taken its place.
  bool GoneSince(std::uint32_t generation) const {
    return m_bConnected.load() == 0 || m_nLinkGeneration.load() != generation;
  }

  // The control thread's parameter exchange is done on `generation`.
  void NoteExchanged(std::uint32_t generation) { m_nExchangedGeneration = generation; }
  std::uint32_t ExchangedGeneration() const { return m_nExchangedGeneration.load(); }
  // Whether the exchange is done on the connection as it is now.
  bool ExchangedOnCurrentLink() const { return m_nExchangedGeneration.load() == m_nLinkGeneration.load(); }

  // The link supervisor closes and connects the link again between these.
  void BeginReconnect() { m_bReconnecting = 1; }
  void EndReconnect() { m_bReconnecting = 0; }
  bool Reconnecting() const { return m_bReconnecting.load() == 1; }

  // Whether the device streams: its samples (and with them any answer to a
  // packet sent meanwhile) are the receive thread's to read.
  bool PeerStreams() const { return m_bPeerStreaming.load() == 1; }
  // The receive thread has seen the stream end (its EndPacket, the end of a
  // drain, a stop, or the end of the link).
  void MarkStreamEnded() {
    m_nNextSampleCounter = 0;
    m_bPeerStreaming = 0;
  }
  // Whether the receive thread may look at the socket now: no packet awaits
  // its answer, or the device streams.
  bool SampleReadsAllowed() const { return m_bAwaitingAck.load() == 0 || m_bPeerStreaming.load() == 1; }

  // Whether answers are outstanding: acknowledged packets counted and not
  // yet answered.
  bool AnswersOutstanding() const { return m_nUnacked.load() > 0; }
  // The answers read so far, by any reader; `AnsweredSince` a count taken
  // earlier tells whether one came since.
  std::int32_t AnswerCount() const { return m_nAckCount.load(); }
  bool AnsweredSince(std::int32_t count) const { return m_nAckCount.load() != count; }

  // The control thread is about to send a command; the send clears it.
  void MarkSending() { m_bSending = 1; }
  bool CommandBeingSent() const { return m_bSending.load() == 1; }

  // Every count, index and flag at one moment each (a link in use may change
  // between two of them): for diagnostics and the tests.
  struct Counts {
    std::int32_t sentTotal, unacked;
    std::uint8_t awaitingAck, peerStreaming, sending;
    std::int32_t rxSlot, txSlot;
    std::uint32_t txCount, rxCount;
    std::int32_t txAckable, ackCount, connected, wsaStarted;
    std::uint32_t generation;
  };
  Counts CountsNow() const;

  // The histories: copies of the packets sent and of the first 512 bytes of
  // each read, entry = count modulo kHistoryEntries. Written, never read back
  // by the driver. Zero-filled storage the allocator hands over untouched, so
  // a page costs memory only once a packet is recorded in it (null when there
  // was no memory: nothing is recorded then).
  using HistoryEntry = std::uint8_t[kLinkPacketBytes];
  const HistoryEntry* SentHistory() const { return m_txHistory; }
  const HistoryEntry* ReadHistory() const { return m_rxHistory; }

 private:
  friend struct link::hooks::LinkSeam;

  // The invariants between the fields, which keep the protocol's names. Only
  // this class writes them (and, for the tests, link::hooks::LinkSeam); every
  // access is sequentially consistent.
  //
  // Flow control:
  // - m_nUnacked: acknowledged-kind packets (all but OutputPackets) counted
  //   as outstanding and not yet answered. SendCounted counts its packet
  //   before the write (and takes the count back when the write fails);
  //   SendPacket counts once the device's stream has ended. Every AckPacket
  //   read, by whichever reader, takes one off; it goes below 0 when an
  //   answer is read before SendPacket counted its packet.
  // - m_bAwaitingAck: 1 from each count of an outstanding packet (and from
  //   the raw mode's send) until an AckPacket is read (or the raw mode's
  //   read, or a failed write takes the last count back). While it is 1 and
  //   the device does not stream the receive thread leaves the socket alone:
  //   the answer is the control thread's.
  // - m_bPeerStreaming: set by any reader that reads a packet other than an
  //   AckPacket with a non-zero d126; cleared by the receive thread alone
  //   (MarkStreamEnded) and by the resets. While it is 1 SendPacket holds
  //   back its count and the control thread reads no answers.
  // - m_nNextSampleCounter: the counter after that of the last SamplePacket
  //   read, the one the stream's next SamplePacket carries; 0 from the end
  //   of the stream (MarkStreamEnded) and the resets on. A packet that
  //   carries it is that SamplePacket, also when it looks like an AckPacket.
  // - m_bSending: set by the control thread just before it sends a command,
  //   cleared by every send once the socket call returns (and the resets).
  //   The output thread holds its packets while it is 1, then until no
  //   answer is outstanding.
  // Connection:
  // - m_bConnected and m_socket change together under connectLock_: the link
  //   reads as connected only with a socket, and as down from the start of a
  //   close. m_bWsaStarted: this object started the socket services.
  // - m_nLinkGeneration: one more for each connection made, before it reads
  //   as connected. A thread that sees it change knows that the link it used
  //   has gone and another one has taken its place; CloseLinkOfGeneration
  //   closes only the link of the generation it is given.
  // - m_nExchangedGeneration: the generation whose parameter exchange the
  //   control thread has completed last (NoteExchanged); a link the
  //   supervisor connected serves requests and streams once it has reached
  //   the current generation.
  // - m_bReconnecting: 1 while the link supervisor closes and connects the
  //   link again; the control thread then waits for that link instead of
  //   making its own.
  // Counts and histories: m_nTxCount, m_nTxSlot, m_nSentTotal and
  // m_nTxAckable move under sendLock_, m_nRxCount and m_nRxSlot under
  // receiveLock_, m_nAckCount with each AckPacket read. A history entry is
  // written after its count moved (the first packet goes to entry 1).
  std::atomic<std::int32_t> m_nSentTotal{0};
  std::atomic<std::int32_t> m_nUnacked{0};
  std::atomic<std::uint8_t> m_bAwaitingAck{0};
  std::atomic<std::uint8_t> m_bPeerStreaming{0};
  std::atomic<std::uint8_t> m_bSending{0};
  HistoryEntry* const m_txHistory = NewHistory();
  HistoryEntry* const m_rxHistory = NewHistory();
  std::atomic<std::int32_t> m_nRxSlot{0};
  std::atomic<std::int32_t> m_nTxSlot{0};
  std::atomic<std::uint32_t> m_nTxCount{0};
  std::atomic<std::uint32_t> m_nRxCount{0};
  std::atomic<std::int32_t> m_nTxAckable{0};
  std::atomic<std::int32_t> m_nAckCount{0};
  std::atomic<std::int32_t> m_bConnected{0};
  std::atomic<std::int32_t> m_bWsaStarted{0};
  std::atomic<platform::Socket> m_socket{platform::kInvalidSocket};
  std::atomic<std::uint32_t> m_nLinkGeneration{0};
  std::atomic<std::uint8_t> m_bReconnecting{0};
  std::atomic<std::uint32_t> m_nExchangedGeneration{0};
  std::atomic<std::uint64_t> m_nNextSampleCounter{0};

  static HistoryEntry* NewHistory();
  void RecordSent(const std::uint8_t* packet);
  void ClearFlowControl();
  // Marks the link down and takes its socket; under connectLock_.
  platform::Socket TakeSocket();
  // Shuts a taken socket down and closes it (nothing for no socket): 0, or
  // the error of the first failed close.
  static int CloseSocket(platform::Socket socket);
  // The reads below set `answered` when the last packet they took was an
  // AckPacket: its pause is then still to come.
  int ReadWholePacket(std::uint8_t* buffer, bool& answered);
  // Records and counts a read of `received` bytes (or -1) into `buffer`.
  int TakeReceived(std::uint8_t* buffer, int received, bool& answered);
  void RecordReceived(const std::uint8_t* buffer);
  bool CountReceived(const std::uint8_t* buffer, int bytes);
  static void PauseAfterAnswer();
  bool WaitForStreamEnd(std::int32_t* stop);
  void CountOutstanding();
  void UncountOutstanding();

  // Keeps each 512-byte write whole on the stream and the send counts
  // consistent when two threads send at once.
  std::mutex sendLock_;
  // Makes the connect of one thread whole against another's.
  std::mutex connectLock_;
  // Serialises readers' history bookkeeping (the control and receive threads
  // may both read).
  std::mutex receiveLock_;
  // Makes the count of waiting bytes and the read that follows it one step.
  std::mutex readLock_;
  std::mutex answerLock_;
  std::uint8_t lastAnswer_[kLinkPacketBytes] = {};
};

}  // namespace vorn
