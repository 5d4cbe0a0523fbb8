"""The checks of the test scripts that run the project's tools: each failed check is printed as it happens and
counted, and the script's exit status says whether any failed."""
import os

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def version_of(source):
    """The project's version, as the top CMakeLists.txt declares it."""
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(vorn VERSION "):
                return line.split()[2]
    raise SystemExit("no project version")


def outcome(passed):
    """The exit status: 1 after a failed check, else 0 with `passed` printed."""
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print(passed)
    return 0
