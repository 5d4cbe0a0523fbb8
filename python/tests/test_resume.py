"""An acquisition that survives its link dropping, against real vorn-devsim processes of both families: the
device is started again as soon as the link is back, every packet sent while the link was up is in the blocks,
the gap is marked with its cause and duration, and the acquisition still runs at the end."""
import time

import numpy as np
import pytest

import vorn
from conftest import A4848, AOSC, SAMPLES_PER_PACKET, waveform


@pytest.mark.parametrize("address", [A4848, AOSC], ids=["4848", "osc"])
@pytest.mark.parametrize("fault, in_flight", [
    # The device closes the link: every packet it sent reaches the host.
    ("drop", 0),
    # The device resets the link: what was on its way is gone with it (the host's socket discards it).
    ("reset", 64),
])
def test_a_drop_is_a_marked_gap_and_the_acquisition_goes_on(devsim, address, fault, in_flight):
    sim = devsim([address], ["--rate", "532", "--send-log", "100000"])
    family = vorn.Family(address.split(",")[0].split("=")[1])
    parts, gaps = [], []
    with family.open(0) as device:
        with device.acquire(channels=[0], seconds=7) as acquisition:
            started = time.monotonic()
            faulted = False
            for block in acquisition.blocks(timeout=10):
                parts.append(np.array(block[:, 0]))
                gaps.extend(block.gaps)
                if not faulted and time.monotonic() - started > 0.5:
                    assert sim.control("fault " + fault) == "ok"
                    faulted = True
            assert acquisition.running, "still acquiring at the end"
            assert acquisition.lost == 0
    sent = [counter for counter, _, _ in sim.report()["send_log"]["packets"]]
    first_run = next(k for k in range(1, len(sent)) if sent[k] < sent[k - 1])
    data = np.concatenate(parts)
    assert [g.cause for g in gaps] == ["link down"]
    gap = gaps[0]
    # Every packet the device sent before the drop is in the blocks (but for a reset's packets on their way),
    # then the new run's from its start.
    assert (first_run - in_flight) * SAMPLES_PER_PACKET <= gap.frame <= first_run * SAMPLES_PER_PACKET
    assert gap.frame % SAMPLES_PER_PACKET == 0
    assert 1.0 < gap.seconds < 10.0 and gap.packets > 0
    np.testing.assert_array_equal(data[:gap.frame], waveform(gap.frame))
    np.testing.assert_array_equal(data[gap.frame:], waveform(data.size - gap.frame))
    assert data.size - gap.frame > 532 * SAMPLES_PER_PACKET // 2


def test_a_link_that_stays_down_past_the_resume_limit_ends_the_acquisition(devsim, family4848):
    sim = devsim([A4848], ["--rate", "532"])
    taken, gone = 0, False
    with family4848.open(0) as device:
        with device.acquire(channels=[0], seconds=30, resume_limit=2.0) as acquisition:
            with pytest.raises(ConnectionError, match="stayed down for .* s \\(resume_limit\\)"):
                for block in acquisition.blocks(timeout=10):
                    taken += block.shape[0]
                    if taken >= 532 * SAMPLES_PER_PACKET // 4 and not gone:
                        # The device goes away and takes no connection any more.
                        assert sim.control("fault offline") == "ok"
                        assert sim.control("fault drop") == "ok"
                        gone = True
            assert not acquisition.running and acquisition.gaps == []
            assert [vorn.JournalKind(e.kind).name for e in acquisition.events][-1] == "LinkDown"
