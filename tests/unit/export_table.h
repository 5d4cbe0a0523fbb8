// Every export of both families as a uniform callable, made from the
// operation list, so one table of cases can run against all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorn/vorn.h"
#include "each_export.h"

namespace vorn::testing {

struct ExportArguments {
  std::int32_t timeout = 20;
  DeviceData* record = nullptr;
  std::int32_t channel = 0;
  void* data = nullptr;
  VornJournalCursor cursor{};  // capacity 0: no entries needed
  VornJournalEntry* entries = nullptr;
};

// The operation selects entries across both families, the full name is for failure messages, and
// osc tells the families apart.
struct ExportEntry {
  std::string operation;  // "GetData"
  std::string name;       // "VornGetData_4848"
  bool osc;
  std::function<std::uint32_t(std::int32_t number, ExportArguments& arguments)> call;
};

namespace detail {
template <typename T>
T Pick(ExportArguments& a);
template <>
inline std::int32_t Pick<std::int32_t>(ExportArguments& a) {
  return a.timeout;
}
template <>
inline DeviceData* Pick<DeviceData*>(ExportArguments& a) {
  return a.record;
}
template <>
inline std::int32_t* Pick<std::int32_t*>(ExportArguments& a) {
  return &a.channel;
}
template <>
inline void* Pick<void*>(ExportArguments& a) {
  return a.data;
}
template <>
inline VornJournalCursor* Pick<VornJournalCursor*>(ExportArguments& a) {
  return &a.cursor;
}
template <>
inline VornJournalEntry* Pick<VornJournalEntry*>(ExportArguments& a) {
  return a.entries;
}

template <typename... Rest>
std::function<std::uint32_t(std::int32_t, ExportArguments&)> Caller(std::uint32_t(VORN_CALL* fn)(std::int32_t,
                                                                                                 Rest...)) {
  // Rest is deduced from the function's own signature and expands to one Pick per parameter:
  // (number, int32, DeviceData*) becomes fn(number, a.timeout, a.record). Two parameters of the
  // same type would receive the same value.
  return [fn](std::int32_t number, ExportArguments& a) { return fn(number, Pick<Rest>(a)...); };
}
}  // namespace detail

inline std::vector<ExportEntry> AllExports() {
  std::vector<ExportEntry> entries;
#define VORN_ENTRY_4848(op, parameters, arguments) \
  entries.push_back({#op, "Vorn" #op "_4848", false, detail::Caller(&Vorn##op##_4848)});
#define VORN_ENTRY_OSC(op, parameters, arguments) \
  entries.push_back({#op, "Vorn" #op "_Osc", true, detail::Caller(&Vorn##op##_Osc)});
  VORN_EACH_EXPORT(VORN_ENTRY_4848, VORN_ENTRY_OSC)
#undef VORN_ENTRY_4848
#undef VORN_ENTRY_OSC
  return entries;
}

}  // namespace vorn::testing
