/*
 * Fills a table of function pointers from the system's libsystemd, all of them or none. LoadSdBus
 * runs Load on the first call and hands out that result from then on, a failed load included.
 */
#include "platform/bluez/sd_bus_library.h"

#include <dlfcn.h>

namespace vorn::platform::bluez {
namespace {

constexpr char kLibraryName[] = "libsystemd.so.0";

// The cast takes its type from the table's field; dlsym knows names only, so a wrong declaration
// would go unnoticed.
template <typename Function>
bool Bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

bool BindAll(void* library, SdBus& bus) {
  return Bind(library, "sd_bus_open_system", bus.open_system) &&
         Bind(library, "sd_bus_flush_close_unref", bus.flush_close_unref) &&
         Bind(library, "sd_bus_call_method", bus.call_method) &&
         Bind(library, "sd_bus_call_method_async", bus.call_method_async) &&
         Bind(library, "sd_bus_process", bus.process) && Bind(library, "sd_bus_wait", bus.wait) &&
         Bind(library, "sd_bus_add_object", bus.add_object) && Bind(library, "sd_bus_slot_unref", bus.slot_unref) &&
         Bind(library, "sd_bus_message_unref", bus.message_unref) &&
         Bind(library, "sd_bus_message_is_method_call", bus.message_is_method_call) &&
         Bind(library, "sd_bus_message_get_error", bus.message_get_error) &&
         Bind(library, "sd_bus_message_get_sender", bus.message_get_sender) &&
         Bind(library, "sd_bus_message_read", bus.message_read) &&
         Bind(library, "sd_bus_message_enter_container", bus.message_enter_container) &&
         Bind(library, "sd_bus_message_exit_container", bus.message_exit_container) &&
         Bind(library, "sd_bus_message_peek_type", bus.message_peek_type) &&
         Bind(library, "sd_bus_message_skip", bus.message_skip) &&
         Bind(library, "sd_bus_reply_method_return", bus.reply_method_return) &&
         Bind(library, "sd_bus_reply_method_error", bus.reply_method_error) &&
         Bind(library, "sd_bus_error_free", bus.error_free);
}

const SdBus* Load() {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's names from other libraries.
  void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  // Static, since the pointer returned outlives this call.
  static SdBus bus{};
  if (!BindAll(library, bus)) {
    ::dlclose(library);
    return nullptr;
  }
  return &bus;
}

}  // namespace

const SdBus* LoadSdBus() {
  // Initialised once even when several threads arrive here together.
  static const SdBus* const bus = Load();
  return bus;
}

}  // namespace vorn::platform::bluez
