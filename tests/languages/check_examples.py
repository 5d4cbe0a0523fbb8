"""The C# example of docs/other-languages.md: its DeviceData against the
header, and the example itself.

1. Compiles docs/examples/csharp/Vorn.cs with a layout dump and compares the
   marshaller's offset and size of every field with the VORN_ASSERT_FIELD
   lines the library is built with (which hold vorn.h's record); the
   fields must follow each other without a gap up to 2048 bytes, the
   record's size.
2. Compiles the example as the document says (-platform:x86).
   Also the offsets the Python and Delphi examples use, against vorn.h.
3. Compiles it for this machine and runs it under Mono against libvorn.so
   and vorn-devsim in a radio and namespace of its own: it must print the
   simulator's first samples.

Prints "SKIPPED: ..." and exits 0 when mcs or mono is missing.

usage: check_csharp.py SOURCE_DIR DEVSIM LIBRARY_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_checks import check, failures, outcome  # noqa: E402


def header_fields(source):
    text = open(os.path.join(source, "src/record/device_data_layout.cpp")).read()
    return {m.group(1): (int(m.group(2)), int(m.group(3)))
            for m in re.finditer(r"^VORN_ASSERT_FIELD\((\w+), (\d+), (\d+)\);", text, re.M)}


def compile_cs(out, sources, *flags):
    run = subprocess.run(["mcs", "-nologo", "-warnaserror+", "-out:" + out, *flags, *sources], capture_output=True,
                         text=True)
    check(run.returncode == 0, "mcs %s: %s%s" % (" ".join(flags), run.stdout, run.stderr))
    return run.returncode == 0


def check_layout(source, work):
    exe = os.path.join(work, "layout.exe")
    if not compile_cs(exe, [os.path.join(source, "docs/examples/csharp/Vorn.cs"),
                            os.path.join(source, "tests/languages/LayoutDump.cs")]):
        return
    out = subprocess.run(["mono", exe], capture_output=True, text=True, check=True).stdout.split("\n")
    check(out[0] == "size 2048", "the C# record is 2048 bytes: %s" % out[0])
    csharp = {}
    for line in out[1:]:
        if line.strip():
            name, offset, size = line.split()
            csharp[name] = (int(offset), int(size))
    expected = header_fields(source)
    check(len(expected) > 80, "the header's field list was read")
    missing = sorted(set(expected) - set(csharp))
    check(not missing, "fields of vorn.h missing in C#: %s" % missing)
    extra = sorted(name for name in set(csharp) - set(expected) if not name.startswith("reserved"))
    check(not extra, "C# fields vorn.h does not have: %s" % extra)
    # Field after field without a gap or an overlap, up to 2048 bytes.
    end = 0
    for name, (offset, size) in sorted(csharp.items(), key=lambda item: item[1][0]):
        check(offset == end, "%s at %d, the field before ends at %d" % (name, offset, end))
        end = offset + size
    check(end == 2048, "the fields end at %d" % end)
    for name, place in expected.items():
        if name in csharp:
            check(csharp[name] == place, "%s: C# (offset, size) %s, vorn.h %s" % (name, csharp[name], place))


# The Python example's offset constants and the fields they name.
PYTHON_FIELDS = {"IO_SELECT": "ioSelect", "CHANNEL_MASK": "adcChannelMask", "BUFFER_VIEW": "adcBufferView",
                 "BUFFER_SIZE": "adcBufferSize", "WRITE_POS": "adcWritePos", "RESOLUTION": "adcResolution",
                 "PACKET_COUNT": "adcPacketCount", "DEVICE_TEXT": "deviceText",
                 "PACKETS_PER_BLOCK": "adcPacketsPerBlock"}

PASCAL_SIZES = {"Word": 2, "Cardinal": 4, "Double": 8, "UInt64": 8, "Byte": 1, "AnsiChar": 1}


def check_python_and_delphi(source):
    """The offsets the Python and Delphi examples use, against vorn.h."""
    expected = header_fields(source)
    text = open(os.path.join(source, "docs/examples/python/acquire_windll.py")).read()
    names, values = [], []
    for m in re.finditer(r"^([A-Z_, ]+) = ([0-9, ]+)$", text, re.M):
        names += [n.strip() for n in m.group(1).split(",")]
        values += [int(v) for v in m.group(2).split(",")]
    check(set(PYTHON_FIELDS) <= set(names), "the Python example's offsets: %s" % names)
    for name, value in zip(names, values):
        if name in PYTHON_FIELDS:
            field = PYTHON_FIELDS[name]
            check(expected[field][0] == value, "Python %s = %d, vorn.h %s at %d" % (name, value, field,
                                                                                 expected[field][0]))
    record = open(os.path.join(source, "docs/examples/delphi/Acquire.dpr")).read()
    record = record[record.index("packed record"):record.index("end;")]
    offset = 0
    for m in re.finditer(r"^\s*(\w+): (?:array\[(\d+)\.\.(\d+)\] of )?(\w+);", record, re.M):
        name, first, last, kind = m.groups()
        count = int(last) - int(first) + 1 if first is not None else 1
        if name.startswith("filler"):
            check(int(first) == offset, "Delphi %s starts at %s, the field before ends at %d" % (name, first, offset))
        else:
            check(name in expected and expected[name] == (offset, count * PASCAL_SIZES[kind]),
                  "Delphi %s at %d, %d bytes; vorn.h %s" % (name, offset, count * PASCAL_SIZES[kind],
                                                           expected.get(name)))
        offset += count * PASCAL_SIZES[kind]
    check(offset == 2048, "the Delphi record is %d bytes" % offset)
    document = open(os.path.join(source, "docs/other-languages.md")).read()
    for example in ("docs/examples/delphi/Acquire.dpr", "docs/examples/python/acquire_windll.py"):
        check(open(os.path.join(source, example)).read() in document, "docs/other-languages.md shows %s whole" % example)


def run_example(source, devsim, library_dir, work):
    example = [os.path.join(source, "docs/examples/csharp", name) for name in ("Acquire.cs", "Vorn.cs")]
    compile_cs(os.path.join(work, "acquire-x86.exe"), example, "-platform:x86")
    exe = os.path.join(work, "acquire.exe")
    if not compile_cs(exe, example):
        return
    radio = os.path.join(work, "radio")
    sim = subprocess.Popen([devsim, "--radio", radio, "--rate", "1000", "--device",
                            "family=4848,address=00A0B0C0D0E1,name=csharp bench"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(os.path.join(radio, "00A0B0C0D0E1.device")):
                break
            time.sleep(0.05)
        env = dict(os.environ, VORN_BTH_SIM=radio, VORN_NAMESPACE="csharp-%d-" % os.getpid(),
                   LD_LIBRARY_PATH=library_dir)
        run = subprocess.run(["mono", exe], capture_output=True, text=True, env=env, timeout=60)
        check(run.returncode == 0, "the example ran: %s%s" % (run.stdout, run.stderr))
        # The simulator's first samples: ((252 + k) * 7) for packet 1.
        for k in range(5):
            code = (252 + k) * 7
            check("sample %d: %d = " % (k, code) in run.stdout, "sample %d in: %s" % (k, run.stdout))
        check("device: csharp bench\n" in run.stdout, "the device text: %s" % run.stdout)
    finally:
        sim.terminate()
        sim.wait()


def main():
    source, devsim, library_dir = sys.argv[1:4]
    check_python_and_delphi(source)
    missing = [tool for tool in ("mcs", "mono") if shutil.which(tool) is None]
    if missing:
        print("SKIPPED: %s missing (Debian's mono-mcs)" % " and ".join(missing))
        return 1 if failures else 0
    with tempfile.TemporaryDirectory() as work:
        check_layout(source, work)
        run_example(source, devsim, library_dir, work)
    return outcome("other languages: all checks passed")


if __name__ == "__main__":
    sys.exit(main())
