# The Windows backend behind kernel.h.
set(VORN_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/object_names_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_table_win32.cpp
)
# kernel32 is linked by default.
set(VORN_PLATFORM_LIBS)
