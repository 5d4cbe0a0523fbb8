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
// none could be made.
bool UseOwnRadio();

}  // namespace vorn::testing
