# Cross build of the Windows DLL with mingw-w64 (posix thread model), shared
# by the two tool-chain files, which set VORN_MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR first:
#
#   cmake --preset win32    toolchain-mingw-i686.cmake, the 32-bit DLL
#   cmake --preset win64    toolchain-mingw-x86_64.cmake, the 64-bit DLL
#
# The GCC runtime (libgcc, libstdc++) and winpthread are linked statically into
# every DLL and executable, so vorn.dll needs nothing but system DLLs. Tests of
# the cross build run under Wine through scripts/wine-run.

set(CMAKE_SYSTEM_NAME Windows)

find_program(VORN_MINGW_CC ${VORN_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(VORN_MINGW_CXX ${VORN_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(VORN_MINGW_WINDRES ${VORN_MINGW_TRIPLET}-windres REQUIRED)
find_program(VORN_MINGW_DLLTOOL ${VORN_MINGW_TRIPLET}-dlltool REQUIRED)

set(CMAKE_C_COMPILER ${VORN_MINGW_CC})
set(CMAKE_CXX_COMPILER ${VORN_MINGW_CXX})
set(CMAKE_RC_COMPILER ${VORN_MINGW_WINDRES})
set(CMAKE_DLLTOOL ${VORN_MINGW_DLLTOOL})

# The target's headers and libraries sit beside the compiler's prefix
# (<prefix>/bin/<triplet>-gcc, <prefix>/<triplet>/{include,lib}).
get_filename_component(VORN_MINGW_BIN_DIR ${VORN_MINGW_CXX} DIRECTORY)
get_filename_component(VORN_MINGW_ROOT ${VORN_MINGW_BIN_DIR}/../${VORN_MINGW_TRIPLET} ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${VORN_MINGW_ROOT})

# Programs (wine, objdump, the shell) come from the build machine; headers,
# libraries and packages only from the target's root.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: -static also makes the link take libwinpthread.a rather than
# its import library.
set(VORN_STATIC_RUNTIME_FLAGS "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VORN_STATIC_RUNTIME_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VORN_STATIC_RUNTIME_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VORN_STATIC_RUNTIME_FLAGS}")

# add_test() of a Windows executable runs it through this wrapper: under Wine,
# in a fresh prefix of its own (of the build's width: a 64-bit prefix runs
# 32-bit programs too) copied from a template kept in the build directory,
# bounded by a time-out.
get_filename_component(VORN_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VORN_WINE_RUN} --arch ${VORN_WINE_ARCH}
    --template ${CMAKE_BINARY_DIR}/wine-template)
