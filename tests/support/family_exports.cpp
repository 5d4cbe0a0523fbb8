/*
 * Fills one table of function pointers per device family by running the operation lists through a
 * local macro, so that one test body can drive either family. The tables are built on first
 * request and live until the process ends, so references and pointers to them stay valid. The two
 * switch-on helpers drive a table through Open in a fixed order, mode 0xFF, mode 1, then mode 0,
 * and stop at the first unexpected answer.
 */
#include "family_exports.h"

namespace vorn::testing {
namespace {

FamilyExports Make4848() {
  FamilyExports f{"Adc4848", FamilyId::Adc4848, "4848", 0x882000};
// For GetData this expands to f.GetData = &VornGetData_4848. The Osc-only list is not run here, so
// those members keep their nullptr and must not be called through this table.
#define VORN_EXPORT_4848(op, parameters, arguments) f.op = &Vorn##op##_4848;
  VORN_COMMON_OPERATIONS(VORN_EXPORT_4848)
  VORN_DATA_ADDRESS_OPERATIONS(VORN_EXPORT_4848)
  VORN_JOURNAL_OPERATIONS(VORN_EXPORT_4848)
#undef VORN_EXPORT_4848
  return f;
}

FamilyExports MakeOsc() {
  FamilyExports f{"Osc", FamilyId::Osc, "osc", 0x884000};
#define VORN_EXPORT_OSC(op, parameters, arguments) f.op = &Vorn##op##_Osc;
  VORN_COMMON_OPERATIONS(VORN_EXPORT_OSC)
  VORN_OSC_ONLY_OPERATIONS(VORN_EXPORT_OSC)
  VORN_DATA_ADDRESS_OPERATIONS(VORN_EXPORT_OSC)
  VORN_JOURNAL_OPERATIONS(VORN_EXPORT_OSC)
#undef VORN_EXPORT_OSC
  return f;
}

::testing::AssertionResult Answered(const char* step, std::uint32_t got, std::uint32_t expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << step << " answered " << got << ", expected " << expected;
}

}  // namespace

const FamilyExports& Exports4848() {
  static const FamilyExports exports = Make4848();
  return exports;
}

const FamilyExports& ExportsOsc() {
  static const FamilyExports exports = MakeOsc();
  return exports;
}

const FamilyExports& ExportsOf(FamilyId id) { return id == FamilyId::Osc ? ExportsOsc() : Exports4848(); }

const FamilyExports& ExportsNamed(const std::string& name) {
  // A name that is not Osc's is no error: a misspelt one runs the 4848 tests.
  return name == ExportsOsc().name ? ExportsOsc() : Exports4848();
}

::testing::internal::ParamGenerator<const FamilyExports*> BothFamilies() {
  return ::testing::Values(&Exports4848(), &ExportsOsc());
}

std::string FamilyParamName(const ::testing::TestParamInfo<const FamilyExports*>& info) { return info.param->name; }

::testing::AssertionResult SwitchOn(const FamilyExports& f) {
  // Any other answer, ResultOk included, ends the helper before mode 1 is tried.
  if (auto on = Answered("Open mode 0xFF (switch on)", f.Open(0, 0, 0, 0xFF), ResultRefused); !on) return on;
  return Answered("Open mode 1 (discovery)", f.Open(0, 0, 0, 1), ResultOk);
}

::testing::AssertionResult SwitchOnAndOpen(const FamilyExports& f, std::int32_t number, std::int32_t linkTimeout,
                                           std::int32_t commandTimeout) {
  if (auto on = SwitchOn(f); !on) return on;
  return Answered("Open mode 0", f.Open(number, linkTimeout, commandTimeout, 0), ResultOk);
}

}  // namespace vorn::testing
