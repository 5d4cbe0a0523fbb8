# The Linux backend of kernel.h: named objects are files in a private per-user
# directory under /dev/shm, their lifetime counted by flock, events are futexes.
# Of bluetooth.h: BlueZ over D-Bus (sd-bus loaded at run time, so nothing
# new is linked), the OS stream sockets both Bluetooth backends' links are
# made of (BlueZ's RFCOMM, the simulated radio's loopback TCP), and the
# simulated radio's directory, on plain system calls.
find_package(Threads REQUIRED)

set(VORN_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/object_names_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object_directory_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/named_object_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mapping_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_table_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/time_thread_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_errors_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_streams_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bluez/sd_bus_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bluez/bluez_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bluez/pairing_agent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bluez/serial_profile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bluez/bluetooth_bluez.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../sim/radio_host_posix.cpp
)

set(VORN_PLATFORM_LIBS Threads::Threads)
