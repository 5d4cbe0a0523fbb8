"""The package's version: the project's, from one place.

The version is the project's (``project(vorn VERSION ...)`` in CMakeLists.txt).
A wheel, a source archive and an installed package carry it in
``vorn/_version.py``, which their builds write; run from the source tree, the
package reads it from the project's CMakeLists.txt.
"""
import os
import re

_PROJECT = re.compile(r"project\(\s*vorn\s+VERSION\s+([0-9][0-9A-Za-z.]*)")


def version_in_cmake(path: str) -> "str | None":
    """The version ``project(vorn VERSION ...)`` names in the CMakeLists.txt at ``path``; None without one."""
    try:
        with open(path, encoding="utf-8") as f:
            found = _PROJECT.search(f.read())
    except OSError:
        return None
    return found.group(1) if found else None


def version() -> str:
    """The package's version; "0+unknown" where neither place holds one."""
    try:
        from ._version import VERSION  # written by the wheel's and the install's build
        return VERSION
    except ImportError:
        pass
    here = os.path.dirname(os.path.abspath(__file__))
    return version_in_cmake(os.path.join(here, "..", "..", "CMakeLists.txt")) or "0+unknown"
