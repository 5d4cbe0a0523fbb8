"""Python's messages say what vornctl's say (the same table of result texts and advice), and the public API
has type hints, a py.typed marker and docstrings that help() shows."""
import inspect
import os
import subprocess

import pytest

import vorn
import vorn.advice
from conftest import BUILD_DIR, PACKAGE_DIR, run_python

ADVICE_TABLE = os.environ.get("VORN_ADVICE_TABLE") or os.path.join(BUILD_DIR, "tests", "vornctl",
                                                                   "vornctl_advice_table")


@pytest.mark.parametrize("radio", ["set", "unset"])
def test_the_advice_for_every_code_is_vornctls(monkeypatch, radio):
    if radio == "unset":
        monkeypatch.delenv("VORN_BTH_SIM")
    lines = subprocess.run([ADVICE_TABLE], capture_output=True, text=True, check=True,
                           env=dict(os.environ)).stdout.splitlines()
    assert len(lines) > 500
    different = []
    for line in lines:
        family, operation, number, code, expected = line.split("|", 4)
        code, number = int(code), int(number)
        ours = "%s: %s" % (vorn.advice.result_text(code, operation),
                           vorn.advice.advice(code, operation, family, number))
        if ours != expected:
            different.append((line, ours))
    assert different == []


def test_a_failed_call_names_the_result_and_what_to_do(tmp_path):
    missing = str(tmp_path / "no-radio")
    result = run_python(["-m", "vorn", "info", "0"], env={"VORN_BTH_SIM": missing})
    assert result.returncode == 1
    assert ("VornOpen_4848 of 4848 device 0 answered ResultNoRadio (0x2): the simulated radio %s (VORN_BTH_SIM) "
            "does not exist: start vorn-devsim --radio %s --device ... first" % (missing, missing)) in result.stderr


def test_an_error_of_an_open_names_the_slot_and_the_way_to_list_devices(devsim):
    devsim(["family=4848,address=0000000048A1"])
    with pytest.raises(vorn.VornError) as error:
        vorn.Family("4848").open(3)
    assert error.value.name == "ResultNotOpen" and (error.value.family, error.value.number) == ("4848", 3)
    assert "slot 3 holds no device: vornctl discover --family 4848 lists the devices in range" in str(error.value)


def test_a_state_prints_its_name(devsim):
    devsim(["family=4848,address=0000000048A1"])
    with vorn.Family("4848").open(0) as device:
        assert str(device.state) == "StateReady" and "%s" % device.state == "StateReady"
    assert str(vorn.Result.ResultNotOpen) == "ResultNotOpen"


PUBLIC_CLASSES = [vorn.Family, vorn.Device, vorn.Devices, vorn.Acquisition, vorn.Digital, vorn.Output, vorn.Library,
                  vorn.DeviceData]


def _public_functions():
    for cls in PUBLIC_CLASSES:
        for name, member in vars(cls).items():
            if name.startswith("_") and name != "__init__":
                continue
            function = member.fget if isinstance(member, property) else getattr(member, "__func__", member)
            if inspect.isfunction(function):
                yield "%s.%s" % (cls.__name__, name), function
    for name in ("load", "result_name"):
        yield name, getattr(vorn, name)


def test_the_public_api_is_typed_and_documented():
    assert os.path.exists(os.path.join(PACKAGE_DIR, "vorn", "py.typed"))
    unhinted = [name for name, f in _public_functions() if "return" not in f.__annotations__]
    assert unhinted == []
    undocumented = [name for name, f in _public_functions() if not (f.__doc__ or "").strip()]
    assert undocumented == []
    text = subprocess.run([os.sys.executable, "-c", "import vorn; help(vorn.Device.__init__); help(vorn.Family)"],
                          capture_output=True, text=True, env=dict(os.environ, PAGER="cat")).stdout
    assert "Made by ``Family.open``" in text and "Initialize self" not in text
    assert "read_only: bool = False" in text
