// Moments of the link that no outside event can hit, for the tests: right
// after a counted packet has gone out, while a close of one generation has
// found it current, and in the pause after an answer was read; and states of
// the link the tests put it in at a moment of their choosing. The library
// itself never sets or calls them.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/bth_socket.h"

namespace vorn::link::hooks {

// Called by SendCounted, when set, once its packet has been written and
// before the call returns.
inline std::atomic<void (*)()> afterCountedSend{nullptr};

// Called by CloseLinkOfGeneration, when set, once it has found the link to be
// of the generation it closes and before it takes the socket.
inline std::atomic<void (*)()> onGenerationFound{nullptr};

// Called, when set, by the reader of an AckPacket at the start of the pause
// that follows it.
inline std::atomic<void (*)()> duringAnswerPause{nullptr};

// States of a link in use that its own operations reach only at moments a
// test cannot choose.
struct LinkSeam {
  // The link reads as down with its socket still in place, as it does from
  // the start of a close until the socket goes.
  static void MarkDown(CBthSocket& link) { link.m_bConnected = 0; }
  // Puts `socket` in the link's place; answers the one it replaced.
  static platform::Socket SwapSocket(CBthSocket& link, platform::Socket socket) {
    return link.m_socket.exchange(socket);
  }
  // A command on its way out (`sending`) with `outstanding` answers to come,
  // without a packet sent.
  static void HoldCommand(CBthSocket& link, bool sending, std::int32_t outstanding) {
    link.m_bSending = sending ? 1 : 0;
    link.m_nUnacked = outstanding;
  }
};

}  // namespace vorn::link::hooks
