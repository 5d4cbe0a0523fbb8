"""The record's layout and the result codes against the C headers, and finding the library."""
import ctypes
import os

import numpy as np
import pytest

import vorn
from c_headers import c_enum_values, c_record_layout, c_result_names, c_state_names, c_struct_layout, record_fields, \
    struct_fields
from conftest import run_python


@pytest.fixture(scope="module")
def c_layout():
    return c_record_layout()


def test_every_field_of_the_record_is_where_the_c_header_puts_it(c_layout):
    assert c_layout.pop("sizeof") == (2048, 0)
    names = [name for _, name in record_fields()]
    assert [name for name, _ in vorn.DeviceData._fields_] == names
    assert list(vorn.DeviceData.dtype.names) == names
    assert ctypes.sizeof(vorn.DeviceData) == vorn.DeviceData.dtype.itemsize == 2048
    for name, (offset, size) in c_layout.items():
        field = getattr(vorn.DeviceData, name)
        assert (field.offset, field.size) == (offset, size), "ctypes field %s" % name
        dtype, dtype_offset = vorn.DeviceData.dtype.fields[name][:2]
        assert (dtype_offset, dtype.itemsize) == (offset, size), "numpy field %s" % name


@pytest.mark.parametrize("struct, binding", [("VornJournalEntry", "JournalEntry"), ("VornJournalCursor", "JournalCursor")])
def test_every_field_of_the_journal_structures_is_where_the_c_header_puts_it(struct, binding):
    layout = c_struct_layout(struct)
    ours = getattr(vorn.journal, binding)
    assert layout.pop("sizeof") == (ctypes.sizeof(ours), 0)
    assert [name for name, _ in ours._fields_] == [name for _, name in struct_fields(struct)]
    for name, (offset, size) in layout.items():
        field = getattr(ours, name)
        assert (field.offset, field.size) == (offset, size), "ctypes field %s.%s" % (binding, name)


@pytest.mark.parametrize("enum, binding, prefix", [("VornJournalKind", "JournalKind", "VornJournal"),
                                                   ("VornJournalReason", "JournalReason", "VornJournal")])
def test_the_journal_kinds_and_reasons_are_the_c_headers(enum, binding, prefix):
    values = {name[len(prefix):]: value for name, value in c_enum_values(enum).items()}
    assert values == {member.name: int(member) for member in getattr(vorn.journal, binding)}


def test_the_structure_and_the_dtype_read_the_same_bytes():
    record = vorn.DeviceData()
    raw = (ctypes.c_uint8 * 2048).from_buffer(record)
    raw[:] = bytes((i * 37 + 11) % 256 for i in range(2048))
    view = record.as_array()[0]
    for name, _ in vorn.DeviceData._fields_:
        value = getattr(record, name)
        if isinstance(value, ctypes.Array):
            value = list(value)
        elif isinstance(value, vorn.FileTime):
            value = (value.lowDateTime, value.highDateTime)
        theirs = view[name]
        theirs = theirs.tolist() if isinstance(theirs, np.ndarray) else theirs.item()
        if name in ("deviceText", "driverVersionText"):
            # ctypes ends the text at its first zero byte
            assert theirs.startswith(value) and len(value) <= 64, name
        else:
            assert theirs == value, name
    view["adcWritePos"] = 123456
    assert record.adcWritePos == 123456, "the dtype view shares the structure's memory"


def test_every_result_code_has_the_name_the_c_header_gives_it():
    table = c_result_names()
    assert {code: member.name for code, member in ((m.value, m) for m in vorn.Result)} == table
    for code, name in table.items():
        error = vorn.VornError(code, "VornOpen_4848")
        assert (error.code, error.name) == (code, name)
        assert name in str(error) and "VornOpen_4848" in str(error)
        assert vorn.result_name(code) == name


def test_every_state_has_the_name_the_c_header_gives_it():
    assert {s.value: s.name for s in vorn.State} == c_state_names()


@pytest.mark.parametrize("code, name", [(0x705, "ResultControlFailed"), (0x12345, "unknown"), (0x80203, "ResultReplyTimeout")])
def test_codes_outside_the_table_keep_their_number(code, name):
    error = vorn.VornError(code)
    assert (error.code, error.name) == (code, name)


def test_a_missing_library_is_reported_with_every_place_looked_in(tmp_path):
    with pytest.raises(vorn.LibraryNotFound) as given:
        vorn.load(tmp_path / "libvorn.so")
    assert str(tmp_path) in str(given.value)
    script = "import vorn\ntry:\n    vorn.load()\nexcept vorn.LibraryNotFound as e:\n    print(e)\nelse:\n    print('LOADED')\n"
    result = run_python(["-c", script], env={"VORN_LIBRARY": str(tmp_path / "nowhere.so")})
    assert result.returncode == 0, result.stderr
    if "LOADED" in result.stdout:
        pytest.skip("a vorn library is installed on this machine's library path")
    for place in ("VORN_LIBRARY %s: no such file" % (tmp_path / "nowhere.so"), "beside the package",
                  "the install prefix", "the system path", "set VORN_LIBRARY"):
        assert place in result.stdout, result.stdout


def test_the_library_named_by_vorn_library_is_loaded():
    library = vorn.load()
    assert os.path.samefile(library.path, os.environ["VORN_LIBRARY"])
    assert vorn.load() is library
