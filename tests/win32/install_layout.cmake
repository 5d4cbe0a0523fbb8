# cmake -P: installs the build into a fresh prefix and checks the Windows
# layout, in which both widths sit side by side in one prefix: the DLL in
# bin/<width>/, its import library, .def and vorn.pc in lib/<width>/, the
# CMake package's targets of the width, the headers; nothing of the width's
# elsewhere in bin/ or lib/.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DWIDTH=x86|x64 -P install_layout.cmake

foreach(variable BUILD_DIR PREFIX WIDTH)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "install_layout.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed: ${status}")
endif()

set(expected
  bin/${WIDTH}/vorn.dll
  lib/${WIDTH}/vorn.lib
  lib/${WIDTH}/vorn.def
  lib/${WIDTH}/pkgconfig/vorn.pc
  lib/cmake/vorn/vornConfig.cmake
  lib/cmake/vorn/vornConfigVersion.cmake
  lib/cmake/vorn/vornTargets-${WIDTH}.cmake
  include/vorn/vorn.h
  include/vorn/vorn_operations.h
  include/vorn/vorn_names.h)
set(failures "")
foreach(file IN LISTS expected)
  if(NOT EXISTS ${PREFIX}/${file})
    string(APPEND failures "  missing: ${file}\n")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
foreach(file IN LISTS installed)
  if(file MATCHES "^(bin|lib)/" AND NOT file MATCHES "^(bin|lib)/${WIDTH}/" AND NOT file MATCHES "^lib/cmake/vorn/")
    string(APPEND failures "  outside the width's directories: ${file}\n")
  endif()
endforeach()
file(READ ${PREFIX}/lib/${WIDTH}/pkgconfig/vorn.pc pc)
if(NOT pc MATCHES "libdir=\\\${prefix}/lib/${WIDTH}\n" OR NOT pc MATCHES "prefix=\\\${pcfiledir}/[.][.]/[.][.]/[.][.]\n")
  string(APPEND failures "  vorn.pc does not lead to the prefix and lib/${WIDTH}:\n${pc}\n")
endif()
file(REMOVE_RECURSE ${PREFIX})
if(failures)
  message(FATAL_ERROR "install layout of ${BUILD_DIR}:\n${failures}")
endif()
message(STATUS "install layout of the ${WIDTH} DLL: as expected")
