// Preloaded into vornctl by the tests (LD_PRELOAD): notes each ring, run and
// close call vornctl makes on the 4848 family, one name a line, in the file
// VORNCTL_TEST_CALL_LOG names, and passes the call on to the library.
#include <dlfcn.h>
#include <vorn/vorn.h>

#include <cstdio>
#include <cstdlib>

namespace {

void Note(const char* name) {
  const char* path = std::getenv("VORNCTL_TEST_CALL_LOG");
  if (path == nullptr) return;
  if (std::FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%s\n", name);
    std::fclose(log);
  }
}

template <typename Function>
Function Next(Function, const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

#define VORNCTL_LOGGED_RECORD_CALL(operation)                                                                     \
  extern "C" uint32_t VORN_CALL Vorn##operation##_4848(int32_t number, int32_t timeout, VornDeviceData* record) { \
    Note(#operation);                                                                                             \
    static const auto next = Next(&Vorn##operation##_4848, "Vorn" #operation "_4848");                            \
    return next(number, timeout, record);                                                                         \
  }

VORNCTL_LOGGED_RECORD_CALL(Buffer)
VORNCTL_LOGGED_RECORD_CALL(RemBuffer)
VORNCTL_LOGGED_RECORD_CALL(Start)
VORNCTL_LOGGED_RECORD_CALL(Stop)

extern "C" uint32_t VORN_CALL VornClose_4848(int32_t number, int32_t timeout) {
  Note("Close");
  static const auto next = Next(&VornClose_4848, "VornClose_4848");
  return next(number, timeout);
}
