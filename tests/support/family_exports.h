// One family's exports as a table made from the operation list, with what the
// tests need to know of the family: its name, its simulator family and its
// class of device. Tests of both families run one body against either table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "driver/family.h"
#include "vorn/vorn.h"

namespace vorn::testing {

struct FamilyExports {
  const char* name;  // "Adc4848", "Osc": the test parameter's name
  FamilyId id;
  const char* devsimFamily;  // the family= key of vorn-devsim and the simulated radio
  std::uint32_t classOfDevice;
  // One member per operation, named as in the list (Open, GetData, ...); the
  // Osc-only ones are null in the 4848 family.
#define VORN_EXPORT_MEMBER(op, parameters, arguments) decltype(&Vorn##op##_Osc) op = nullptr;
  VORN_COMMON_OPERATIONS(VORN_EXPORT_MEMBER)
  VORN_OSC_ONLY_OPERATIONS(VORN_EXPORT_MEMBER)
  VORN_DATA_ADDRESS_OPERATIONS(VORN_EXPORT_MEMBER)
  VORN_JOURNAL_OPERATIONS(VORN_EXPORT_MEMBER)
#undef VORN_EXPORT_MEMBER
};

const FamilyExports& Exports4848();
const FamilyExports& ExportsOsc();
const FamilyExports& ExportsOf(FamilyId id);
// The family whose name is `name` ("Osc"), else the 4848: for child
// processes told their family on the command line.
const FamilyExports& ExportsNamed(const std::string& name);

// Both families' tables, as the parameters of a test of either family.
::testing::internal::ParamGenerator<const FamilyExports*> BothFamilies();
// Names the cases of a test parameterised by family after the family.
std::string FamilyParamName(const ::testing::TestParamInfo<const FamilyExports*>& info);
inline void PrintTo(const FamilyExports* f, std::ostream* out) { *out << f->name; }

// Switches the family's radio on (mode 0xFF: it answers Refused, as nothing
// is opened by it) and assigns the devices found to the slots (mode 1).
::testing::AssertionResult SwitchOn(const FamilyExports& f);
// SwitchOn, then the first open of slot `number` (mode 0).
::testing::AssertionResult SwitchOnAndOpen(const FamilyExports& f, std::int32_t number, std::int32_t linkTimeout,
                                           std::int32_t commandTimeout);

}  // namespace vorn::testing
