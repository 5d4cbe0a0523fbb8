# The 32-bit Windows DLL: cmake --preset win32. Everything but the target is
# in mingw-w64-toolchain.cmake.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VORN_MINGW_TRIPLET i686-w64-mingw32)
set(VORN_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-toolchain.cmake)
