"""Builds the pure-Python wheel (and the source archive) of the vorn package.

The build hooks pip calls, on the standard library alone: the package is a
folder of .py files, so a wheel is a zip of them with its metadata.
"""
import base64
import hashlib
import io
import os
import tarfile
import zipfile

NAME = "vorn"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAG = "py3-none-any"


def _project_version():
    """The project's version: from its CMakeLists.txt in the source tree, else (a source archive) the
    vorn/_version.py that the archive's build wrote."""
    with open(os.path.join(HERE, NAME, "_about.py"), encoding="utf-8") as f:
        about = {}
        exec(compile(f.read(), "_about.py", "exec"), about)
    found = about["version_in_cmake"](os.path.join(HERE, "..", "CMakeLists.txt"))
    if found:
        return found
    written = {}
    with open(os.path.join(HERE, NAME, "_version.py"), encoding="utf-8") as f:
        exec(f.read(), written)
    return written["VERSION"]


VERSION = _project_version()
VERSION_FILE = '# Written by the package build: the project\'s version.\nVERSION = "%s"\n' % VERSION

METADATA = """Metadata-Version: 2.1
Name: {name}
Version: {version}
Summary: Measuring devices of the 4848 and Osc families through the vorn library, with numpy
License: MIT
License-File: LICENSE
Classifier: License :: OSI Approved :: MIT License
Requires-Python: >=3.8
Requires-Dist: numpy
Provides-Extra: plot
Requires-Dist: matplotlib; extra == "plot"
Description-Content-Type: text/markdown

""".format(name=NAME, version=VERSION)

WHEEL = """Wheel-Version: 1.0
Generator: vorn_wheel
Root-Is-Purelib: true
Tag: {tag}
""".format(tag=TAG)


def _package_files():
    package = os.path.join(HERE, NAME)
    for folder, folders, files in os.walk(package):
        folders[:] = sorted(f for f in folders if f != "__pycache__")
        for name in sorted(files):
            if name == "_version.py":
                continue  # written afresh from VERSION
            if name.endswith((".py", ".so", ".dll", ".typed")):
                path = os.path.join(folder, name)
                yield path, os.path.relpath(path, HERE).replace(os.sep, "/")


def _license():
    # The project's LICENSE; a source archive holds its own copy.
    for path in (os.path.join(HERE, "..", "LICENSE"), os.path.join(HERE, "LICENSE")):
        if os.path.exists(path):
            with open(path, "rb") as f:
                return f.read()
    raise FileNotFoundError("LICENSE: neither the project's nor the archive's copy is there")


def _readme():
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        return f.read()


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _dist_info():
    return "%s-%s.dist-info" % (NAME, VERSION)


def _write_metadata(directory):
    info = os.path.join(directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(METADATA + _readme())
    with open(os.path.join(info, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(WHEEL)
    with open(os.path.join(info, "LICENSE"), "wb") as f:
        f.write(_license())
    return os.path.basename(info)


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    wheel_name = "%s-%s-%s.whl" % (NAME, VERSION, TAG)
    entries = []
    for path, archive_name in _package_files():
        with open(path, "rb") as f:
            entries.append((archive_name, f.read()))
    entries.append((NAME + "/_version.py", VERSION_FILE.encode("utf-8")))
    info = _dist_info()
    entries.append((info + "/METADATA", (METADATA + _readme()).encode("utf-8")))
    entries.append((info + "/LICENSE", _license()))
    entries.append((info + "/WHEEL", WHEEL.encode("utf-8")))
    record = "".join("%s,%s,%d\n" % (name, _digest(data), len(data)) for name, data in entries)
    record += info + "/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in entries:
            wheel.writestr(name, data)
        wheel.writestr(info + "/RECORD", record)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, VERSION)
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as archive:
        for item in ("pyproject.toml", "README.md", "build_backend/vorn_wheel.py"):
            archive.add(os.path.join(HERE, item), arcname=base + "/" + item)
        for path, archive_name in _package_files():
            archive.add(path, arcname=base + "/" + archive_name)
        for member, data in (("PKG-INFO", (METADATA + _readme()).encode("utf-8")), ("LICENSE", _license()),
                             (NAME + "/_version.py", VERSION_FILE.encode("utf-8"))):
            info = tarfile.TarInfo(base + "/" + member)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return name
