// Prints vornctl's result texts and advice, one line per family, operation
// and code: "family|operation|number|code|text: advice". The Python
// package's test compares its own table with these lines.
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "family_api.h"
#include "results.h"

int main() {
  using namespace vornctl;
  std::vector<std::uint32_t> codes;
  const std::pair<std::uint32_t, std::uint32_t> ranges[] = {
      {0, 8},         {0x100, 0x104}, {0x300, 0x318}, {0x400, 0x401},     {0x500, 0x500},
      {0x700, 0x702}, {0x7FF, 0x800}, {0xD00, 0xD00}, {0x80200, 0x8020A}, {0x12345, 0x12345},
  };
  for (const auto& [first, last] : ranges) {
    for (std::uint32_t code = first; code <= last; ++code) codes.push_back(code);
  }
  const char* const operations[] = {"Open", "GetData", "PutInfo", "BufferSize", "SendCommandEx", "Start (input)"};
  const std::pair<Family, int> devices[] = {{Family::Adc4848, 3}, {Family::Osc, 0}};
  for (const auto& [family, number] : devices) {
    const FamilyApi& api = ApiOf(family);
    for (const char* operation : operations) {
      for (std::uint32_t code : codes) {
        std::printf("%s|%s|%d|%u|%s: %s\n", api.name, operation, number, static_cast<unsigned>(code),
                    ResultText(code, operation).c_str(), ResultAdvice(code, operation, api, number).c_str());
      }
    }
  }
  return 0;
}
