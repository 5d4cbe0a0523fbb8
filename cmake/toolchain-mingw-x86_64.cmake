# The 64-bit Windows DLL: cmake --preset win64. Everything but the target is
# in mingw-w64-toolchain.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VORN_MINGW_TRIPLET x86_64-w64-mingw32)
set(VORN_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-toolchain.cmake)
