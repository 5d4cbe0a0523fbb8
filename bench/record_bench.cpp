// GetData and PutData of a full record on an open slot, uncontended.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "own_settings.h"
#include "test_seam.h"

namespace {

// The static initializer runs once per process, so both benchmarks share slot 0 and the open stays
// outside their timed loops.
void OpenSlot() {
  static const bool opened = [] {
    // Must come before the open: the library reads this setting once, at its first use.
    vorn::testing::UseOwnNamespace("bench");
    return vorn::testing::SeamFirstOpen(vorn::FamilyId::Adc4848, 0);
  }();
  if (!opened) abort();
}

void BM_GetDataFullRecord(benchmark::State& state) {
  OpenSlot();
  DeviceData record{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(VornGetData_4848(0, 1000, &record));
    // Makes the compiler assume the filled record is read, so its stores are kept.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GetDataFullRecord);

void BM_PutDataFullRecord(benchmark::State& state) {
  OpenSlot();
  DeviceData record{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(VornPutData_4848(0, 1000, &record));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PutDataFullRecord);

}  // namespace

BENCHMARK_MAIN();
