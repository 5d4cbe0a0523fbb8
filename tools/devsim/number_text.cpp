/*
 * Turns option and control text into integers, answering nullopt unless the whole text is one
 * number in range.
 */
#include "number_text.h"

#include <charconv>
#include <string>

namespace vorn::devsim {

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max) {
  int base = 10;
  // The size test leaves a bare "0x" to base 10, where from_chars stops at the 'x' and the end
  // check refuses it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ParseAddress(std::string_view text) {
  std::string digits;
  // In a 17-character text, i % 3 == 2 skips colons at 2, 5, 8, 11 and 14; one elsewhere is kept
  // and so refused.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Colons only between byte pairs: "00:11:22:33:AA:BB".
    if (text[i] == ':' && text.size() == 17 && i % 3 == 2) continue;
    digits += text[i];
  }
  if (digits.size() != 12) return std::nullopt;
  for (char c : digits) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  std::uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return value;
}

}  // namespace vorn::devsim
