"""Makes the release packages with scripts/package from existing builds and
checks what they hold: the Linux tarball's files and links, that its tree
runs where it is unpacked, the Windows zip's files, the stripped DLL with
its debug information beside it, no Linux-only program in it, and the
64-bit DLL taken in when a win64 build exists (a stand-in build here).

usage: check_package.py SOURCE_DIR LINUX_BUILD WIN32_BUILD OBJDUMP
"""
import os
import subprocess
import sys
import tarfile
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_checks import check, outcome, version_of  # noqa: E402


def package(source, out, linux_build, win32_build, win64_build):
    subprocess.run([os.path.join(source, "scripts/package"), "--no-build", "--out", out, "--linux-build",
                    linux_build, "--win32-build", win32_build, "--win64-build", win64_build], check=True,
                   stdout=subprocess.DEVNULL)


def fake_win64_build(where):
    """A build directory whose install puts a 64-bit DLL under bin/x64."""
    os.makedirs(where)
    for name, text in (("vorn.dll", "MZ x64 stand-in"), ("vorn.lib", "x64 import library stand-in")):
        with open(os.path.join(where, name), "w") as f:
            f.write(text)
    with open(os.path.join(where, "cmake_install.cmake"), "w") as f:
        f.write("file(INSTALL ${CMAKE_CURRENT_LIST_DIR}/vorn.dll DESTINATION ${CMAKE_INSTALL_PREFIX}/bin/x64)\n"
                "file(INSTALL ${CMAKE_CURRENT_LIST_DIR}/vorn.lib DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/x64)\n")


def sections(objdump, path):
    out = subprocess.run([objdump, "-h", path], check=True, capture_output=True, text=True).stdout
    return {line.split()[1] for line in out.splitlines() if line.strip()[:1].isdigit()}


def python_package_files(source, version):
    """The Python package as the install lays it out: its modules, the version file and a dist-info."""
    package = os.path.join(source, "python", "vorn")
    names = {n for n in os.listdir(package) if n.endswith((".py", ".typed")) and n != "_version.py"}
    where = "lib/python3/dist-packages/"
    return ({where + "vorn/" + n for n in names | {"_version.py"}}
            | {where + "vorn-%s.dist-info/%s" % (version, n) for n in ("METADATA", "INSTALLER", "LICENSE")})


def documents(source):
    """docs/other-languages.md and its examples, as the zip holds them."""
    found = {"docs/other-languages.md"}
    for folder, _, files in os.walk(os.path.join(source, "docs", "examples")):
        found |= {os.path.relpath(os.path.join(folder, n), source).replace(os.sep, "/") for n in files}
    return found


def check_linux(path, version, work, source):
    top = "vorn-%s-linux-x86_64/" % version
    expected_files = {"README.md", "CHANGELOG.md", "LICENSE", "share/doc/vorn/copyright", "bin/vornctl", "bin/vorn-devsim", "lib/libvorn.so.%s" % version,
                      "lib/libvornrig.so",
                      "include/vorn/vorn.h", "include/vorn/vorn_operations.h", "include/vorn/vorn_names.h",
                      "lib/cmake/vorn/vornConfig.cmake", "lib/cmake/vorn/vornConfigVersion.cmake",
                      "lib/cmake/vorn/vornTargets.cmake", "lib/cmake/vorn/vornTargets-relwithdebinfo.cmake",
                      "lib/pkgconfig/vorn.pc"} | python_package_files(source, version)
    with tarfile.open(path) as tar:
        members = {m.name[len(top):]: m for m in tar.getmembers() if m.name.startswith(top)}
        files = {name for name, m in members.items() if m.isfile()}
        check(files == expected_files, "tarball files: %s" % sorted(files ^ expected_files))
        links = {name: m.linkname for name, m in members.items() if m.issym()}
        check(links == {"lib/libvorn.so": "libvorn.so.1", "lib/libvorn.so.1": "libvorn.so.%s" % version},
              "tarball links: %s" % links)
        tar.extractall(work)
    tree = os.path.join(work, top)
    readme = open(os.path.join(tree, "README.md")).read()
    check("LD_LIBRARY_PATH" in readme and "-Wl,-rpath" in readme, "the README says how a program finds the library")
    check("libhdf5_serial.so.103" in readme and "glibc 2.34" in readme, "the README says what the tree needs")
    # The unpacked tree runs where it lies, without LD_LIBRARY_PATH.
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    run = subprocess.run([os.path.join(tree, "bin/vornctl"), "--version"], capture_output=True, text=True, env=env)
    library = os.path.realpath(os.path.join(tree, "lib/libvorn.so.%s" % version))
    check(run.returncode == 0 and "library %s, %s\n" % (version, library) in run.stdout,
          "the unpacked vornctl loads the unpacked library: %r" % run.stdout)


def check_windows(path, version, objdump, work, with_x64, source):
    top = "vorn-%s-windows/" % version
    python = {name.replace("lib/python3/dist-packages/", "python/") for name in python_package_files(source, version)
              if "dist-info" not in name}
    expected = documents(source) | python | {"README.txt", "CHANGELOG.txt", "LICENSE.txt", "bin/x86/vorn.dll", "bin/x86/vorn.dll.debug", "bin/x86/vornctl.exe",
                "lib/x86/vorn.lib", "lib/x86/vorn.def", "include/vorn/vorn.h", "include/vorn/vorn_operations.h",
                "include/vorn/vorn_names.h", "lib/cmake/vorn/vornConfig.cmake",
                "lib/cmake/vorn/vornConfigVersion.cmake", "lib/cmake/vorn/vornTargets-x86.cmake",
                "lib/cmake/vorn/vornTargets-x86-relwithdebinfo.cmake", "lib/x86/pkgconfig/vorn.pc"}
    if with_x64:
        expected |= {"bin/x64/vorn.dll", "lib/x64/vorn.lib"}
    with zipfile.ZipFile(path) as z:
        names = {n[len(top):] for n in z.namelist() if n.startswith(top) and not n.endswith("/")}
        check(names == expected, "zip files (x64: %s): %s" % (with_x64, sorted(names ^ expected)))
        check(not any("devsim" in n for n in names), "no vorn-devsim in the zip")
        z.extractall(work)
    tree = os.path.join(work, top)
    readme = open(os.path.join(tree, "README.txt"), newline="").read()
    check("vorn-devsim" in readme and "Linux only" in readme, "the README says vorn-devsim is Linux only")
    check("\r\n" in readme, "the Windows README has Windows line ends")
    written = open(os.path.join(tree, "python/vorn/_version.py")).read()
    check('VERSION = "%s"' % version in written, "the zip's Python package has the project's version: %r" % written)
    guide = open(os.path.join(tree, "docs/other-languages.md")).read()
    check("bin/x86/vorn.dll" in guide and "bin/x64/vorn.dll" in guide and "LD_LIBRARY_PATH" in guide,
          "the languages guide names both widths' DLLs and the Mono run's LD_LIBRARY_PATH")
    dll = sections(objdump, os.path.join(tree, "bin/x86/vorn.dll"))
    check(not any(s.startswith(".debug") for s in dll) and ".gnu_debuglink" in dll,
          "vorn.dll is stripped and links its debug file: %s" % sorted(dll))
    debug = sections(objdump, os.path.join(tree, "bin/x86/vorn.dll.debug"))
    check(".debug_info" in debug, "vorn.dll.debug holds the debug information")
    exe = sections(objdump, os.path.join(tree, "bin/x86/vornctl.exe"))
    check(not any(s.startswith(".debug") for s in exe), "vornctl.exe is stripped")


def main():
    source, linux_build, win32_build, objdump = sys.argv[1:5]
    version = version_of(source)
    with tempfile.TemporaryDirectory() as work:
        plain = os.path.join(work, "plain")
        package(source, plain, linux_build, win32_build, os.path.join(work, "no-win64-build"))
        check_linux(os.path.join(plain, "vorn-%s-linux-x86_64.tar.gz" % version), version,
                    os.path.join(work, "linux"), source)
        check_windows(os.path.join(plain, "vorn-%s-windows.zip" % version), version, objdump,
                      os.path.join(work, "windows"), False, source)
        fake = os.path.join(work, "win64-build")
        fake_win64_build(fake)
        both = os.path.join(work, "both")
        package(source, both, linux_build, win32_build, fake)
        check_windows(os.path.join(both, "vorn-%s-windows.zip" % version), version, objdump,
                      os.path.join(work, "windows-x64"), True, source)
    return outcome("package contents: all checks passed")


if __name__ == "__main__":
    sys.exit(main())
