# vorn.dll: the shipped Windows library, 32-bit or 64-bit after the tool
# chain. Included by src/CMakeLists.txt for the `vorn` target on Windows.
#
# - The file is vorn.dll (no "lib" prefix), beside it the import library
#   vorn.lib, both at the top of the build directory.
# - The export table holds exactly the plain names of vorn.def.
# - The GCC runtime and winpthread are linked statically, so the DLL imports
#   system DLLs only.
#
# 32-bit: the objects export their stdcall symbols decorated
# (_VornOpen_4848@16); --kill-at drops the decoration from the exported names.
# The linker's own import library would carry the plain names as symbols,
# which a stdcall caller (who references _VornOpen_4848@16) cannot link
# against; it is replaced by one made with dlltool from the decorated names,
# which binds each _Name@N to the plain export Name.
#
# 64-bit: there is one calling convention and no decoration. The .def is
# vorn.def without its "= Name@N" bindings, and the linker's import library
# serves as it is.

set(VORN_SOURCE_DEF_FILE ${PROJECT_SOURCE_DIR}/src/exports/vorn.def)
file(READ ${VORN_SOURCE_DEF_FILE} vorn_def_text)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORN_SOURCE_DEF_FILE})

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  string(REGEX REPLACE "([A-Za-z0-9_]+)[ \t]*=[ \t]*[A-Za-z0-9_]+@[0-9]+" "\\1" vorn_plain_def_text
         "${vorn_def_text}")
  string(REGEX REPLACE "(^|\n);[^\n]*" "" vorn_plain_def_text "${vorn_plain_def_text}")
  string(STRIP "${vorn_plain_def_text}" vorn_plain_def_text)
  set(VORN_DEF_FILE ${CMAKE_CURRENT_BINARY_DIR}/vorn.def)
  file(WRITE ${VORN_DEF_FILE}.in
       "; Exports of the 64-bit vorn.dll: every operation of both families under its\n"
       "; plain name (x86-64 has one calling convention and no decoration).\n"
       "${vorn_plain_def_text}\n")
  configure_file(${VORN_DEF_FILE}.in ${VORN_DEF_FILE} COPYONLY)
else()
  set(VORN_DEF_FILE ${VORN_SOURCE_DEF_FILE})
endif()

set_target_properties(vorn PROPERTIES
  OUTPUT_NAME vorn
  PREFIX ""
  IMPORT_PREFIX ""
  IMPORT_SUFFIX ".lib"
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  LINK_DEPENDS ${VORN_DEF_FILE})
target_sources(vorn PRIVATE ${VORN_DEF_FILE})
# The static runtime is asked for here too, so the DLL does not depend on the
# toolchain file's default flags.
target_link_options(vorn PRIVATE -static -static-libgcc -static-libstdc++)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  return()
endif()

target_link_options(vorn PRIVATE -Wl,--kill-at)

# The import library's definitions: "VornOpen_4848 = VornOpen_4848@16" becomes
# "VornOpen_4848@16", which dlltool -k turns into the symbol _VornOpen_4848@16
# importing the plain name VornOpen_4848.
string(REGEX REPLACE "([A-Za-z0-9_]+)[ \t]*=[ \t]*([A-Za-z0-9_]+@[0-9]+)" "\\2" vorn_implib_def_text
       "${vorn_def_text}")
set(VORN_IMPLIB_DEF_FILE ${CMAKE_CURRENT_BINARY_DIR}/vorn_implib.def)
file(GENERATE OUTPUT ${VORN_IMPLIB_DEF_FILE} CONTENT "${vorn_implib_def_text}")

if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "dlltool of the mingw-w64 toolchain not found (CMAKE_DLLTOOL)")
endif()
add_custom_command(TARGET vorn POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${VORN_IMPLIB_DEF_FILE}
          --dllname $<TARGET_FILE_NAME:vorn> --output-lib $<TARGET_LINKER_FILE:vorn>
  COMMENT "Import library with the stdcall symbols of vorn.dll"
  VERBATIM)
