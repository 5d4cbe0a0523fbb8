/*
 * Spells 16 bytes from the kernel's random source as lowercase hex, and compares two tokens by
 * collecting the differences of all their characters before deciding.
 */
#include "access_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace vornctl::view {

std::string NewAccessToken() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    // A signal only causes a retry, and a short read continues at `got`; a return of 0 counts as
    // failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the system gave no random bytes for the access token");
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (std::uint8_t b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool SameToken(std::string_view expected, std::string_view given) {
  // The length is no secret (it is always 32); the content is compared
  // whole, without an early exit.
  if (expected.size() != given.size() || expected.empty()) return false;
  // Bits once set stay set: '3' against '1' leaves 2, whatever follows.
  unsigned difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(given[i]);
  }
  return difference == 0;
}

}  // namespace vornctl::view
