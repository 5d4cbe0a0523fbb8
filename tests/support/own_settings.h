// A process's own VORN_NAMESPACE and simulated-radio directory (VORN_BTH_SIM),
// set before the library is first used (it reads both once), so test and
// benchmark processes running side by side never meet. A value the process
// inherited (a parent test's, for its children) is kept.
#pragma once

#include <string>

namespace vorn::testing {

// A namespace made of `prefix`, the pid and the time.
void UseOwnNamespace(const std::string& prefix);

// A fresh temp directory as the radio, removed again at exit; false when
// none could be made. `variable` names it: the library's VORN_BTH_SIM, or
// VORN_TEST_RADIO for the devices of a test whose library does not use the
// simulated radio.
bool UseOwnRadio(const char* variable = "VORN_BTH_SIM");

}  // namespace vorn::testing
