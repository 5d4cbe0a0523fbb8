// The few calls of sd-bus (libsystemd.so.0) the BlueZ backend makes, loaded
// at run time: the library links against nothing new, and a machine without
// libsystemd simply has no radio. The declarations are the library's stable
// C interface, written here so that building needs no development package.
#pragma once

#include <cstdint>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

struct sd_bus_error {
  const char* name;
  const char* message;
  int _need_free;
};

namespace vorn::platform::bluez {

using MessageHandler = int (*)(sd_bus_message* message, void* context, sd_bus_error* error);

struct SdBus {
  int (*open_system)(sd_bus** bus);
  sd_bus* (*flush_close_unref)(sd_bus* bus);
  int (*call_method)(sd_bus* bus, const char* destination, const char* path, const char* interface, const char* member,
                     sd_bus_error* error, sd_bus_message** reply, const char* types, ...);
  int (*call_method_async)(sd_bus* bus, sd_bus_slot** slot, const char* destination, const char* path,
                           const char* interface, const char* member, MessageHandler callback, void* context,
                           const char* types, ...);
  int (*process)(sd_bus* bus, sd_bus_message** message);
  int (*wait)(sd_bus* bus, std::uint64_t timeoutUs);
  int (*add_object)(sd_bus* bus, sd_bus_slot** slot, const char* path, MessageHandler callback, void* context);
  sd_bus_slot* (*slot_unref)(sd_bus_slot* slot);
  sd_bus_message* (*message_unref)(sd_bus_message* message);
  int (*message_is_method_call)(sd_bus_message* message, const char* interface, const char* member);
  const sd_bus_error* (*message_get_error)(sd_bus_message* message);
  const char* (*message_get_sender)(sd_bus_message* message);
  int (*message_read)(sd_bus_message* message, const char* types, ...);
  int (*message_enter_container)(sd_bus_message* message, char type, const char* contents);
  int (*message_exit_container)(sd_bus_message* message);
  int (*message_peek_type)(sd_bus_message* message, char* type, const char** contents);
  int (*message_skip)(sd_bus_message* message, const char* types);
  int (*reply_method_return)(sd_bus_message* call, const char* types, ...);
  int (*reply_method_error)(sd_bus_message* call, const sd_bus_error* error);
  void (*error_free)(sd_bus_error* error);
};

// The loaded library, or null when libsystemd.so.0 (or one of these calls in
// it) is missing. Loaded once per process and never unloaded.
const SdBus* LoadSdBus();

}  // namespace vorn::platform::bluez
