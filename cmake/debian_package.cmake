# The Debian package (CPack's DEB generator; scripts/package makes it): the
# library, its headers, the CMake package and vorn.pc, vornctl, vorn-devsim,
# the Python package and the licence, installed under /usr, with the
# packages they need declared.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the vorn developers")
set(CPACK_PACKAGE_CONTACT "the vorn developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "driver library and tools for the 4848 and Osc families of Bluetooth measuring instruments")
set(CPACK_PACKAGE_DESCRIPTION
    "libvorn with its C headers, CMake package and pkg-config file; vornctl, the recorder; vorn-devsim, the device simulator; and the Python package vorn.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The shared libraries the programs link (dpkg-shlibdeps finds their
# packages: libc6, libstdc++6, libgcc-s1, libhdf5) and what the Python
# package imports.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.8), python3-numpy")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-h5py, python3-matplotlib")
# The licence, where Debian keeps it.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
include(CPack)
