"""The public C headers as the compiler sees them: a small C program prints
the record's field offsets and the result codes with their names."""
import os
import re
import shutil
import subprocess
import tempfile

from conftest import INCLUDE_DIR


def compiler():
    found = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not found:
        raise RuntimeError("no C compiler (set CC)")
    return found


def run_c(source):
    """Compiles `source` against the public headers, runs it, answers its output lines."""
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "probe")
        path = program + ".c"
        with open(path, "w") as f:
            f.write(source)
        subprocess.run([compiler(), "-std=c11", "-I", INCLUDE_DIR, path, "-o", program], check=True)
        return subprocess.run([program], check=True, capture_output=True, text=True).stdout.splitlines()


def header(name):
    with open(os.path.join(INCLUDE_DIR, "vorn", name)) as f:
        return f.read()


def record_fields():
    """The fields of VornDeviceData in vorn.h, in order: (C type, name)."""
    body = re.search(r"typedef struct VornDeviceData \{(.*?)\} VornDeviceData;", header("vorn.h"), re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    return re.findall(r"^\s*(\w+)\s+(\w+)(?:\[\d+\])?;", body, re.M)


def c_record_layout():
    """{field: (offset, size)} as the C compiler lays DeviceData out."""
    lines = "".join('  printf("%%s %%zu %%zu\\n", "%s", offsetof(DeviceData, %s), sizeof(((DeviceData*)0)->%s));\n'
                    % (name, name, name) for _, name in record_fields())
    source = "#include <stdio.h>\n#include <vorn/vorn.h>\nint main(void) {\n%s  printf(\"sizeof %%zu 0\\n\", sizeof(DeviceData));\n  return 0;\n}\n" % lines
    layout = {}
    for line in run_c(source):
        name, offset, size = line.split()
        layout[name] = (int(offset), int(size))
    return layout


def c_result_names():
    """{code: name}: every code of the VornResult enum in vorn.h with the name vorn_names.h gives it."""
    body = re.search(r"enum VornResult \{(.*?)\};", header("vorn.h"), re.S).group(1)
    names = re.findall(r"^\s*(Result\w+)\s*=", body, re.M)
    assert names, "no result codes found in vorn.h"
    lines = "".join('  printf("%%u %%s %%s\\n", (unsigned)%s, "%s", vorn_result_name(%s));\n' % (c, c, c) for c in names)
    source = "#include <stdio.h>\n#include <vorn/vorn_names.h>\nint main(void) {\n%s  return 0;\n}\n" % lines
    table = {}
    for line in run_c(source):
        code, enumerator, name = line.split()
        assert enumerator == name, "vorn_names.h names %s as %s" % (enumerator, name)
        table[int(code)] = name
    return table


def c_state_names():
    names = re.findall(r'case (VornState\w+): return "(\w+)";', header("vorn_names.h"))
    lines = "".join('  printf("%%u %%s\\n", (unsigned)%s, vorn_state_name(%s));\n' % (c, c) for c, _ in names)
    source = "#include <stdio.h>\n#include <vorn/vorn_names.h>\nint main(void) {\n%s  return 0;\n}\n" % lines
    return {int(code): name for code, name in (line.split() for line in run_c(source))}


def struct_fields(struct):
    """The fields of `struct` (a typedef'd struct of vorn.h), in order: (C type, name)."""
    body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (struct, struct), header("vorn.h"), re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    return re.findall(r"^\s*(\w+)\s+(\w+)(?:\[\d+\])?;", body, re.M)


def c_struct_layout(struct):
    """{field: (offset, size)} of `struct` as the C compiler lays it out, with "sizeof": (size, 0)."""
    lines = "".join('  printf("%%s %%zu %%zu\\n", "%s", offsetof(%s, %s), sizeof(((%s*)0)->%s));\n'
                    % (name, struct, name, struct, name) for _, name in struct_fields(struct))
    source = ("#include <stddef.h>\n#include <stdio.h>\n#include <vorn/vorn.h>\nint main(void) {\n%s"
              "  printf(\"sizeof %%zu 0\\n\", sizeof(%s));\n  return 0;\n}\n" % (lines, struct))
    return {name: (int(offset), int(size)) for name, offset, size in (line.split() for line in run_c(source))}


def c_enum_values(enum):
    """{name: value} of the enumerators of `enum` in vorn.h, as the compiler gives them."""
    body = re.search(r"enum %s \{(.*?)\};" % enum, header("vorn.h"), re.S).group(1)
    names = re.findall(r"^\s*(Vorn\w+)\s*=", body, re.M)
    lines = "".join('  printf("%%s %%d\\n", "%s", (int)%s);\n' % (n, n) for n in names)
    source = "#include <stdio.h>\n#include <vorn/vorn.h>\nint main(void) {\n%s  return 0;\n}\n" % lines
    return {name: int(value) for name, value in (line.split() for line in run_c(source))}
