/*
 * Settles the pairing passkey on first use and returns the same buffer from then on.
 */
#include "link/passkey.h"

#include <cstdlib>

namespace vorn {

namespace {

struct Passkey {
  wchar_t text[kPasskeyLength + 1];
};

Passkey ReadPasskeySetting() {
  Passkey passkey{};
  const char* setting = std::getenv("VORN_PASSKEY");
  for (int i = 0; i < kPasskeyLength; ++i) {
    passkey.text[i] = IsWellFormedPasskey(setting) ? static_cast<wchar_t>(setting[i]) : kDefaultPasskey[i];
  }
  return passkey;
}

}  // namespace

bool IsWellFormedPasskey(const char* text) {
  if (text == nullptr) return false;
  for (int i = 0; i < kPasskeyLength; ++i) {
    // A terminator is below '0', so a short text such as "12" fails at index 2 and nothing past
    // its end is read.
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return text[kPasskeyLength] == '\0';
}

const wchar_t* PairingPasskey() {
  static const Passkey passkey = ReadPasskeySetting();
  return passkey.text;
}

}  // namespace vorn
