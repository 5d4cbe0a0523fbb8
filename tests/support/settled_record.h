// The shared record once the start of an open's threads is all counted.
// Open answers when its threads report ready, and the output thread counts
// its first pass in updateCount just after that; a test that compares the
// record before and after a call waits for the count to stay put first.
#pragma once

#include <chrono>
#include <thread>

#include "vorn/vorn.h"

namespace vorn::testing {

// `read` answers the record (GetData). Bounded: 25 looks 200 ms apart.
template <typename Read>
VornDeviceData SettledRecord(Read read) {
  VornDeviceData record = read();
  for (int look = 0; look < 25; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const VornDeviceData again = read();
    if (again.updateCount == record.updateCount) return again;
    record = again;
  }
  return record;
}

}  // namespace vorn::testing
