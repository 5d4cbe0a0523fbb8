// The view's access token: 128 random bits from the OS's random source, as
// 32 hex digits in the URL vornctl prints. Every request must carry it; the
// comparison takes the same time wherever the texts differ.
#pragma once

#include <string>
#include <string_view>

namespace vornctl::view {

// Throws std::runtime_error when the OS gives no random bytes.
std::string NewAccessToken();

bool SameToken(std::string_view expected, std::string_view given);

}  // namespace vornctl::view
