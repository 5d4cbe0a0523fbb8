// The export names the operation list makes for both families: 24 for the
// 4848, 26 for the Osc, the two data-address twins and the journal read of
// each. Both lanes'
// export-table tests compare the built libraries with it.
#pragma once

#include <set>
#include <string>

#include "vorn/vorn.h"
#include "each_export.h"

namespace vorn::testing {

inline std::set<std::string> ExpectedExportNames() {
  std::set<std::string> names;
#define VORN_EXPECT_4848(name, parameters, arguments) names.insert("Vorn" #name "_4848");
#define VORN_EXPECT_OSC(name, parameters, arguments) names.insert("Vorn" #name "_Osc");
  VORN_EACH_EXPORT(VORN_EXPECT_4848, VORN_EXPECT_OSC)
#undef VORN_EXPECT_4848
#undef VORN_EXPECT_OSC
  return names;
}

}  // namespace vorn::testing
