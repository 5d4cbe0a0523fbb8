// Parsing of the numbers given on the command line and the control channel:
// decimal, or hexadecimal with 0x, nothing else around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::devsim {

// An unsigned number no greater than `max`, decimal or with a 0x prefix.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

// A 48-bit device address: 12 hex digits, optionally with ':' between the
// six bytes.
std::optional<std::uint64_t> ParseAddress(std::string_view text);

}  // namespace vorn::devsim
