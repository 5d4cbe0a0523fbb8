"""Discovery, information, configuration, digital lines, commands and output of both families."""
import time

import numpy as np
import pytest

import vorn
from conftest import A4848, AOSC

EXPECTED = {
    # family: (device text, input channels, output channels, driver text)
    "4848": ("python 4848", 16, 2, "Driver BTH for ADC 4848 version 4.0.11"),
    "osc": ("python osc", 2, 1, "Driver BTH for QLV 705 Osc version 4.0.11"),
}


@pytest.mark.parametrize("name", ["4848", "osc"])
def test_discovery_and_info_of_each_family(devsim, name):
    devsim([A4848, AOSC, "family=4848,address=0000000048A2,name=second 4848,channels=8"])
    family = vorn.Family(name)
    found = family.discover()
    text, inputs, outputs, driver = EXPECTED[name]
    assert found[0].number == 0 and found[0].text == text
    assert (found[0].input_channels, found[0].output_channels) == (inputs, outputs)
    if name == "4848":
        assert [(i.number, i.text, i.input_channels) for i in found[1:]] == [(1, "second 4848", 8)]
    else:
        assert len(found) == 1
    with family.open(0) as device:
        info = device.info
        assert info == found[0]
        assert (info.text, info.input_channels, info.output_channels, info.driver_version) == (text, inputs, outputs, driver)
        assert info.revision == 3 and info.driver_version_number == 0x4000B
        record = device.record()
        assert len(info.volts_per_step) == inputs
        assert info.volts_per_step[0] == pytest.approx(record.adcChannelResolution[0])
        assert family.status()[0] == vorn.State.StateReady
    assert family.status()[0] == vorn.State.StateClosed


def test_a_family_name_that_is_none_is_refused():
    with pytest.raises(ValueError, match="'4848' or 'osc'"):
        vorn.Family("4849")


def test_discovery_without_devices_of_the_family_answers_an_empty_list(devsim):
    assert vorn.Family("osc").discover() == []  # no device in range at all
    devsim([A4848])
    assert vorn.Family("osc").discover() == []


def test_opening_a_number_without_a_device_raises_with_the_code(devsim):
    devsim([A4848])
    with pytest.raises(vorn.VornError) as error:
        vorn.Family("4848").open(3)
    assert error.value.name == "ResultNotOpen" and error.value.code == vorn.Result.ResultNotOpen


def test_configure_sends_the_channels_and_block_count_and_named_fields(devsim):
    sim = devsim([A4848])
    with vorn.Family("4848").open(0) as device:
        record = device.configure(channels=[1, 4, 9], packets_per_block=2, adcRateCode=9600)
        assert (record.adcChannelMask, record.adcEnabledCount, record.adcPacketsPerBlock) == (0x212, 3, 2)
        assert record.enabled_channels == [1, 4, 9]
        sent = sim.report()["configuration"]
        assert (sent["channel_mask"], sent["enabled_inputs"]) == (0x212, 3)
        with pytest.raises(TypeError, match="no field"):
            device.configure(adcChanelMask=1)
        with pytest.raises(ValueError, match="0..15"):
            device.configure(channels=[16])


def test_record_and_put_copy_the_record_back_and_forth(devsim):
    devsim([A4848])
    with vorn.Family("4848").open(0) as device:
        record = device.record()
        record.adcFrequency = 12345.0
        device.put(record)
        assert device.record().adcFrequency == 12345.0


def test_digital_lines_and_raw_commands(devsim):
    sim = devsim([A4848])
    with vorn.Family("4848").open(0) as device:
        sim.control("set inputs=0x81")
        assert device.digital.read() == 0x81
        assert device.digital.enable(0xF0) == 0xF0
        assert device.digital.set(0x30) == 0x30
        assert sim.report()["digital"]["outputs"] == 0x30
        commands = sim.report()["commands"]["count"]
        answer = device.command(bytes.fromhex("0500aabbccdd"))
        # The simulated device echoes a command in its acknowledgement.
        assert len(answer) == 512
        assert answer[4:6] == bytes.fromhex("ccdd") and answer[-4:] == bytes.fromhex("0500aabb")
        recent = sim.report()["commands"]
        assert recent["count"] == commands + 1
        assert recent["recent"][-1]["words"][:3] == [0x0005, 0xBBAA, 0xDDCC]


def test_output_plays_the_samples_with_the_input_side_running(devsim):
    sim = devsim([A4848], ["--rate", "400"])
    wave = (np.arange(252) * 100 - 12650).astype(np.int16)  # no 0: an unfilled ring would not pass
    with vorn.Family("4848").open(0) as device:
        with device.output(wave) as output:
            assert output.playing
            deadline = time.monotonic() + 10
            while sim.report()["output"]["count"] < 30 and time.monotonic() < deadline:
                time.sleep(0.05)
        assert device.record().dacRunning == 0 and device.record().adcRunning == 0
    seen = sim.report()["output"]
    assert seen["count"] >= 30
    last = np.array(seen["last_samples"], dtype=np.uint16).view(np.int16)
    assert last.size > 0
    assert np.isin(last, wave).all(), "the device got the waveform's samples"


def test_output_refuses_to_start_while_an_acquisition_runs(devsim):
    devsim([A4848])
    with vorn.Family("4848").open(0) as device:
        with device.acquire(channels=[0]) as acquisition:
            with pytest.raises(RuntimeError, match="start the output before an acquisition"):
                device.output(np.arange(100, dtype=np.int16))
            assert acquisition.read(0.2).shape[0] > 0, "the acquisition goes on"
        assert device.record().dacRunning == 0
