# The Windows backend behind kernel.h and bluetooth.h (Winsock 2.2 and the
# Bluetooth API, which is loaded at run time), the OS stream sockets of the
# simulated radio's loopback TCP, and the simulated radio's directory on the
# Win32 API.
set(VORN_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/object_names_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mapping_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/time_thread_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/low_views_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_table_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winsock_calls_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_streams_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bluetooth_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../sim/radio_host_win32.cpp
)
# kernel32 is linked by default; bthprops.cpl is loaded at run time.
set(VORN_PLATFORM_LIBS ws2_32)
