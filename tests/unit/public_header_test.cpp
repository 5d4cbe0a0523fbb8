// vorn.h writes every export out by name for readers and header-import tools
// that cannot expand the operation list; the written-out declarations must be
// exactly the list's, no more and no fewer, with the list's parameters.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "expected_exports.h"
#include "vorn/vorn.h"

namespace {

std::string Normalised(const std::string& text) {
  return std::regex_replace(std::regex_replace(text, std::regex(R"(\s+)"), " "), std::regex(R"(\( | \))"), "");
}

std::string HeaderText() {
  std::ifstream in(VORN_PUBLIC_HEADER);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Export name -> its parameter list as vorn.h writes it, "(int32_t number)".
std::map<std::string, std::string> WrittenOutDeclarations(const std::string& header) {
  std::map<std::string, std::string> found;
  const std::regex declaration(R"(VORN_API\s+uint32_t\s+VORN_CALL\s+(Vorn\w+)\s*(\([^)]*\))\s*;)");
  for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it) {
    found[(*it)[1]] = Normalised((*it)[2]);
  }
  return found;
}

// The same, made from the operation list.
std::map<std::string, std::string> ListedDeclarations() {
  std::map<std::string, std::string> listed;
#define VORN_LIST_4848(name, parameters, arguments) listed["Vorn" #name "_4848"] = Normalised(#parameters);
#define VORN_LIST_OSC(name, parameters, arguments) listed["Vorn" #name "_Osc"] = Normalised(#parameters);
  VORN_COMMON_OPERATIONS(VORN_LIST_4848)
  VORN_COMMON_OPERATIONS(VORN_LIST_OSC)
  VORN_OSC_ONLY_OPERATIONS(VORN_LIST_OSC)
  VORN_DATA_ADDRESS_OPERATIONS(VORN_LIST_4848)
  VORN_DATA_ADDRESS_OPERATIONS(VORN_LIST_OSC)
  VORN_JOURNAL_OPERATIONS(VORN_LIST_4848)
  VORN_JOURNAL_OPERATIONS(VORN_LIST_OSC)
#undef VORN_LIST_4848
#undef VORN_LIST_OSC
  return listed;
}

TEST(PublicHeader, WritesOutEveryListedExportWithTheListsParameters) {
  const std::string header = HeaderText();
  ASSERT_FALSE(header.empty()) << VORN_PUBLIC_HEADER;
  const auto written = WrittenOutDeclarations(header);
  const auto listed = ListedDeclarations();
  std::set<std::string> listedNames;
  for (const auto& [name, parameters] : listed) {
    listedNames.insert(name);
    const auto found = written.find(name);
    if (found == written.end()) {
      ADD_FAILURE() << name << " is not written out";
    } else {
      EXPECT_EQ(found->second, parameters) << name;
    }
  }
  for (const auto& [name, parameters] : written) {
    EXPECT_TRUE(listed.contains(name)) << name << " is written out but not listed";
  }
  EXPECT_EQ(listedNames, vorn::testing::ExpectedExportNames());
  EXPECT_EQ(listed.size(), 56u);
}

}  // namespace
