# The Python package installs beside the library (Linux): the pure-Python
# `vorn` folder into lib/python3/dist-packages, where Debian's python3 finds
# it under /usr, with the project's version in vorn/_version.py and a
# dist-info, so that `import vorn`, `vorn.__version__` and pip's listing see
# it as the wheel installs it.
set(VORN_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
    "where the Python package installs, relative to the prefix")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/vorn DESTINATION ${VORN_PYTHON_INSTALL_DIR}
  PATTERN __pycache__ EXCLUDE
  PATTERN _version.py EXCLUDE
  PATTERN .gitignore EXCLUDE)
set(vorn_python_generated ${PROJECT_BINARY_DIR}/python-package)
file(WRITE ${vorn_python_generated}/_version.py
     "# Written by the package build: the project's version.\nVERSION = \"${PROJECT_VERSION}\"\n")
file(WRITE ${vorn_python_generated}/METADATA
     "Metadata-Version: 2.1\nName: vorn\nVersion: ${PROJECT_VERSION}\n"
     "Summary: Measuring devices of the 4848 and Osc families through the vorn library, with numpy\n"
     "License: MIT\nRequires-Python: >=3.8\nRequires-Dist: numpy\n")
file(WRITE ${vorn_python_generated}/INSTALLER "vorn\n")
install(FILES ${vorn_python_generated}/_version.py DESTINATION ${VORN_PYTHON_INSTALL_DIR}/vorn)
install(FILES ${vorn_python_generated}/METADATA ${vorn_python_generated}/INSTALLER ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${VORN_PYTHON_INSTALL_DIR}/vorn-${PROJECT_VERSION}.dist-info)
