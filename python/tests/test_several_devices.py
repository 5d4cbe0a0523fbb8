"""Several devices in one process: each opened on a connection of its own,
configured as its own and acquiring at the same time into its own ring, told
apart by a waveform offset of each device's own; a failed open of one closes
those opened before; closing one leaves the others streaming."""
import numpy as np
import pytest

import vorn
from conftest import AOSC, waveform

# Device k: its own address, name and waveform offset.
OFFSETS = (0, 1000, 2000)
DEVICES = ["family=4848,address=0000000048B%d,name=rig %d,offset=%d" % (k, k, offset)
           for k, offset in enumerate(OFFSETS)]
CHANNELS = ([0], [1, 2], [3, 4, 5])  # each device's own
FRAMES = 6000


def expected(frames, channels, offset):
    return waveform(frames * channels, offset=offset).reshape(frames, channels)


def test_several_devices_acquire_at_once_each_its_own_waveform(devsim, family4848):
    sim = devsim(DEVICES, ["--rate", "400"])
    with family4848.open_several([0, 1, 2]) as devices:
        assert [d.number for d in devices] == [0, 1, 2]
        assert [d.info.text for d in devices] == ["rig 0", "rig 1", "rig 2"]
        acquisitions = [d.acquire(channels=c, samples=FRAMES) for d, c in zip(devices, CHANNELS)]
        for acquisition in acquisitions:
            acquisition.start()
        try:
            data = [a.read() for a in acquisitions]
        finally:
            for acquisition in acquisitions:
                acquisition.close()
        for k, (block, channels) in enumerate(zip(data, CHANNELS)):
            assert block.shape == (FRAMES, len(channels))
            np.testing.assert_array_equal(block, expected(FRAMES, len(channels), OFFSETS[k]), err_msg="device %d" % k)
            mask = sum(1 << c for c in channels)
            assert sim.report(sim.addresses[k])["configuration"]["channel_mask"] == mask
            assert sim.report(sim.addresses[k])["connections"]["accepted"] == 1
        assert all(d.state == vorn.State.StateReady for d in devices)
    assert all(family4848.status()[k] == vorn.State.StateClosed for k in range(3))


def test_devices_acquire_starts_and_stops_them_all(devsim, family4848):
    sim = devsim(DEVICES[:2], ["--rate", "400"])
    with family4848.open_several([1, 0]) as devices:
        with devices.acquire(channels=[0], samples=3000) as acquisitions:
            assert all(a.running for a in acquisitions)
            data = [a.read() for a in acquisitions]
        assert not any(a.running for a in acquisitions)
        np.testing.assert_array_equal(data[0], expected(3000, 1, OFFSETS[1]))
        np.testing.assert_array_equal(data[1], expected(3000, 1, OFFSETS[0]))
        assert not any(sim.report(a)["input_running"] for a in sim.addresses)


def test_closing_one_device_leaves_the_others_streaming(devsim, family4848):
    devsim(DEVICES, ["--rate", "400"])
    with family4848.open_several([0, 1, 2]) as devices:
        with devices.acquire(channels=[0], seconds=30) as acquisitions:
            for a in acquisitions:
                a.read(seconds=0.3)
            acquisitions[1].close()
            devices[1].close()
            assert family4848.status()[1] == vorn.State.StateClosed
            for k in (0, 2):
                more = acquisitions[k].read(seconds=0.5)
                assert more.shape[0] > 0, "device %d stopped with the close of another" % k
                first = acquisitions[k].frames - more.shape[0]
                whole = waveform(acquisitions[k].frames, offset=OFFSETS[k])
                np.testing.assert_array_equal(more[:, 0], whole[first:])
                assert devices[k].state == vorn.State.StateReady


def test_a_failed_open_of_one_closes_those_opened_before(devsim, family4848):
    devsim(DEVICES[:2])
    with pytest.raises(vorn.VornError) as error:
        family4848.open_several([0, 1, 5])  # nothing in slot 5
    assert error.value.name == "ResultNotOpen"
    assert all(family4848.status()[k] == vorn.State.StateClosed for k in (0, 1, 5))
    with pytest.raises(ValueError, match="given twice"):
        family4848.open_several([0, 0])


def test_devices_of_both_families_in_one_group(devsim, family4848):
    # Each device streams its own part of the waveform, so a group that read
    # one ring twice or swapped them would not match.
    devsim([DEVICES[1], AOSC + ",offset=3000"], ["--rate", "400"])
    osc = vorn.Family("osc")
    with vorn.Devices([family4848.open(0), osc.open(0)]) as devices:
        with devices.acquire(channels=[0], samples=2000) as acquisitions:
            data = [a.read() for a in acquisitions]
        np.testing.assert_array_equal(data[0], expected(2000, 1, OFFSETS[1]))
        np.testing.assert_array_equal(data[1], expected(2000, 1, 3000))
    assert family4848.status()[0] == vorn.State.StateClosed and osc.status()[0] == vorn.State.StateClosed


def test_the_command_line_acquires_several_devices_into_one_file(devsim, tmp_path):
    from conftest import run_python
    devsim(DEVICES[:2], ["--rate", "1000"])
    csv = tmp_path / "rig.csv"
    result = run_python(["-m", "vorn", "acquire", "0", "1", "--samples", "2000", "--channels", "0,1", "--out", str(csv)])
    assert result.returncode == 0, result.stdout + result.stderr
    assert "acquired 2000 frames of 4 channels of devices 0,1, 0 packets lost\n" in result.stdout
    with open(csv) as f:
        assert f.readline() == "time_s,dev0_ch0,dev0_ch1,dev1_ch0,dev1_ch1,lost\n"
    data = np.loadtxt(csv, delimiter=",", skiprows=1, dtype=np.int16, usecols=(1, 2, 3, 4))
    np.testing.assert_array_equal(data[:, :2], expected(2000, 2, OFFSETS[0]))
    np.testing.assert_array_equal(data[:, 2:], expected(2000, 2, OFFSETS[1]))
    twice = run_python(["-m", "vorn", "acquire", "0", "0", "--samples", "10", "--out", str(csv)])
    assert twice.returncode == 2 and "given twice" in twice.stderr
