// The pairing passkey: the setting VORN_PASSKEY, four decimal digits, read
// once. A value of any other form is not used and the default stands. The
// passkey is handed to the platform's pairing call and to nothing else: it is
// never logged, shown or stored.
#pragma once

namespace vorn {

inline constexpr wchar_t kDefaultPasskey[] = L"7193";
inline constexpr int kPasskeyLength = 4;

// Whether a setting's text is a usable passkey: exactly four digits 0..9.
bool IsWellFormedPasskey(const char* text);

// The passkey in use: four wide characters and a terminating 0.
const wchar_t* PairingPasskey();

}  // namespace vorn
