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
  // with a non-zero d126 marks the device as streaming.
  int ReceivePackets(std::uint8_t* buffer, int size);

  // Reads one whole packet if one is waiting: the ReceivePackets result, or
  // kNothingWaiting. The count and the read are one step against the other
  // readers, so two threads never split a packet between them; the pause
  // after an answer is not part of that step.
  static constexpr int kNothingWaiting = -2;
  int ReceiveWaiting(std::uint8_t* buffer);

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

  // Flow control, shared by the worker threads.
  std::atomic<std::int32_t> m_nSentTotal{0};
  std::atomic<std::int32_t> m_nUnacked{0};
  std::atomic<std::uint8_t> m_bAwaitingAck{0};
  std::atomic<std::uint8_t> m_bPeerStreaming{0};
  std::atomic<std::uint8_t> m_bSending{0};

  // Histories: copies of the packets sent and of the first 512 bytes of each
  // read; written, never read back by the driver. Zero-filled storage the
  // allocator hands over untouched, so a page costs memory only once a
  // packet is recorded in it (null when there was no memory: nothing is
  // recorded then).
  using HistoryEntry = std::uint8_t[kLinkPacketBytes];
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
  // Counts the connections made: a thread that sees it change knows that the
  // link it used has gone and another one has taken its place.
  std::atomic<std::uint32_t> m_nLinkGeneration{0};
  // 1 while the link supervisor closes and connects the link again: the
  // control thread then waits for the new link instead of making its own.
  std::atomic<std::uint8_t> m_bReconnecting{0};
  // The link generation whose parameter exchange the control thread has
  // completed last: a link the supervisor connected serves requests once
  // this has reached it.
  std::atomic<std::uint32_t> m_nExchangedGeneration{0};

 private:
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
