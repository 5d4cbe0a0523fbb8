"""Makes the Debian package with scripts/package from an existing Linux build and uses it as a Debian user
would, installed into a clean prefix of its own (dpkg -x into a temporary root, no system directory touched):
its declared dependencies, the files it holds, `vornctl --version`, `import vorn` with the package's version,
and a C program built with pkg-config from the installed files that acquires from a simulated device.

usage: check_deb.py SOURCE_DIR LINUX_BUILD
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_checks import check, outcome, version_of  # noqa: E402


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def check_control(deb, version):
    check(field(deb, "Package") == "vorn" and field(deb, "Version") == version,
          "the package is vorn %s: %s %s" % (version, field(deb, "Package"), field(deb, "Version")))
    depends = [d.strip().split(" ")[0] for d in field(deb, "Depends").split(",")]
    for needed in ("libc6", "libstdc++6", "libhdf5-103-1", "python3", "python3-numpy"):
        check(needed in depends, "Depends names %s: %s" % (needed, depends))


def check_files(deb, root, version):
    listed = run(["dpkg-deb", "-c", deb]).stdout
    for path in ("usr/lib/libvorn.so.%s" % version, "usr/include/vorn/vorn.h", "usr/lib/pkgconfig/vorn.pc",
                 "usr/lib/cmake/vorn/vornConfig.cmake", "usr/bin/vornctl", "usr/bin/vorn-devsim",
                 "usr/lib/python3/dist-packages/vorn/__init__.py", "usr/lib/python3/dist-packages/vorn/_version.py",
                 "usr/lib/python3/dist-packages/vorn/py.typed", "usr/share/doc/vorn/copyright"):
        check("./" + path in listed, "the package holds /%s" % path)
        check(os.path.exists(os.path.join(root, path)), "dpkg -x put /%s in the prefix" % path)
    check("root/root" in listed, "the files belong to root")


def check_programs(root, version, work, source):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH", "VORN_LIBRARY")}
    usr = os.path.join(root, "usr")
    tool = run([os.path.join(usr, "bin/vornctl"), "--version"], env=env)
    library = os.path.realpath(os.path.join(usr, "lib/libvorn.so.%s" % version))
    check(tool.returncode == 0 and "vornctl %s\n" % version in tool.stdout
          and "library %s, %s\n" % (version, library) in tool.stdout,
          "the installed vornctl runs on the installed library: %r %r" % (tool.stdout, tool.stderr))
    sim = run([os.path.join(usr, "bin/vorn-devsim"), "--version"], env=env)
    check(sim.stdout == "vorn-devsim %s\n" % version, "the installed vorn-devsim: %r" % sim.stdout)
    python = dict(env, PYTHONPATH=os.path.join(usr, "lib/python3/dist-packages"), PYTHONDONTWRITEBYTECODE="1")
    imported = run(["/usr/bin/python3", "-c", "import vorn; print(vorn.__version__, vorn.__file__)"], env=python)
    check(imported.returncode == 0 and imported.stdout.startswith(version + " " + usr),
          "python3 imports the installed package: %r %r" % (imported.stdout, imported.stderr))
    metadata = run(["/usr/bin/python3", "-c", "import importlib.metadata as m; d = m.distribution('vorn'); "
                    "print(d.version, d.metadata['License'])"], env=python)
    check(metadata.stdout == "%s MIT\n" % version, "the installed package's metadata: %r" % metadata.stdout)

    # A C program built from the installed files with pkg-config, run on a simulated device.
    pc = dict(env, PKG_CONFIG_PATH=os.path.join(usr, "lib/pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "vorn"], env=pc)
    check(flags.returncode == 0 and usr in flags.stdout, "pkg-config answers the prefix: %r" % flags.stdout)
    program = os.path.join(work, "acquire")
    built = run([os.environ.get("CC", "cc"), os.path.join(source, "examples/acquire.c"), "-o", program]
                + flags.stdout.split(), env=pc)
    check(built.returncode == 0, "the example builds with pkg-config: %s" % built.stderr)
    if built.returncode != 0:
        return
    radio = os.path.join(work, "radio")
    os.mkdir(radio)
    device = dict(env, VORN_BTH_SIM=radio, VORN_NAMESPACE="deb%d-" % os.getpid(),
                  LD_LIBRARY_PATH=os.path.join(usr, "lib"))
    simulator = subprocess.Popen([os.path.join(usr, "bin/vorn-devsim"), "--radio", radio, "--device",
                                  "family=4848,address=00A0B0C0D0E1"], stdout=subprocess.DEVNULL, env=device)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(radio, "00A0B0C0D0E1.device")) and time.monotonic() < deadline:
            time.sleep(0.01)
        acquired = run([program], env=device)
        check(acquired.returncode == 0, "the example acquires on the installed library: %s %s"
              % (acquired.stdout[-500:], acquired.stderr[-500:]))
    finally:
        simulator.send_signal(signal.SIGTERM)
        simulator.wait(10)


def main():
    source, linux_build = sys.argv[1:3]
    for tool in ("dpkg-deb", "pkg-config"):
        if shutil.which(tool) is None:
            print("SKIPPED: %s missing" % tool)
            return 0
    version = version_of(source)
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "dist")
        made = run([os.path.join(source, "scripts/package"), "--no-build", "--linux-only", "--out", out,
                    "--linux-build", linux_build])
        check(made.returncode == 0, "scripts/package --linux-only: %s" % made.stderr)
        deb = os.path.join(out, "vorn_%s_amd64.deb" % version)
        if not os.path.exists(deb):
            check(False, "no %s" % deb)
        else:
            root = os.path.join(work, "root")
            check(run(["dpkg-deb", "-x", deb, root]).returncode == 0, "dpkg -x")
            check_control(deb, version)
            check_files(deb, root, version)
            check_programs(root, version, work, source)
    return outcome("debian package: all checks passed")


if __name__ == "__main__":
    sys.exit(main())
