"""What the blocks say of their frames, from the library's acquisition journal, against real vorn-devsim
processes: lost marks only where packets were lost (a signal of exact zeros is data), a jump beyond what the
library fills or drained after a stray packet as one marked gap with its length, every frame's time against
the simulator's send times, and an EndPacket inside the stream that does not end the run."""
import time

import numpy as np
import pytest

import vorn
from conftest import A4848, SAMPLES_PER_PACKET, waveform

SEND_LOG = ["--send-log", "100000"]


def take(acquisition, **options):
    blocks = []
    for block in acquisition.blocks(**options):
        blocks.append((np.array(block), block.lost.copy(), block.times.copy(), list(block.gaps), block.start))
    data = np.concatenate([b[0] for b in blocks])
    return data, np.concatenate([b[1] for b in blocks]), np.concatenate([b[2] for b in blocks]), \
        [g for b in blocks for g in b[3]]


def sent_times(sim, address=None):
    """{counter: send ns} of the report's send log (one run: counters from 1)."""
    return {counter: ns for counter, ns, _ in sim.report(address)["send_log"]["packets"]}


def test_a_constant_zero_signal_for_10_s_has_no_frame_marked_lost(devsim, family4848):
    devsim([A4848 + ",waveform=constant:0"], ["--rate", "532"])
    with family4848.open(0) as device:
        with device.acquire(channels=[0, 3], seconds=10) as acquisition:
            data, lost, _, gaps = take(acquisition)
            assert acquisition.lost == 0
    assert data.shape[0] > 9 * 532 * SAMPLES_PER_PACKET // 2
    assert not data.any()
    assert lost.sum() == 0 and gaps == []


@pytest.mark.parametrize("signal", ["constant:0", "sawtooth", "sine:1000:20000"])
def test_exactly_the_lost_packets_frames_are_marked(devsim, family4848, signal):
    # Counters 25, 40-41 and 90 never come: packet slots 24, 39-40 and 89 (0-based, each run starts at
    # counter 1) are zeros. Five channels: the zeros begin and end inside frames, which count as lost too.
    devsim([A4848 + ",waveform=" + signal], ["--rate", "2000", "--fault", "lose=25,40-41,90"])
    width = 5
    frames = 100 * SAMPLES_PER_PACKET // width
    with family4848.open(0) as device:
        with device.acquire(channels=list(range(width)), samples=frames) as acquisition:
            data, lost, _, gaps = take(acquisition)
            assert acquisition.lost == 4
    expected = np.zeros(frames, dtype=bool)
    for first, last in ((24, 24), (39, 40), (89, 89)):
        expected[first * SAMPLES_PER_PACKET // width:-(-(last + 1) * SAMPLES_PER_PACKET // width)] = True
    np.testing.assert_array_equal(np.flatnonzero(lost), np.flatnonzero(expected))
    assert gaps == []
    if signal == "sawtooth":
        samples = waveform(frames * width)
        for first, last in ((24, 24), (39, 40), (89, 89)):
            samples[first * SAMPLES_PER_PACKET:(last + 1) * SAMPLES_PER_PACKET] = 0
        np.testing.assert_array_equal(data.ravel(), samples)


@pytest.mark.parametrize("fault, stored_before, packets, cause", [
    # Counters 20-260 lost (241 packets): beyond the 200 the library fills, so counter 261 is dropped as well
    # and the stream goes on from counter 262.
    ("lose=20-260", 19, 242, "skipped"),
    # A packet of no known kind after counter 30: the library drains what follows it, then skips to the
    # stream's counter; one gap for both.
    ("stray-at=30", 30, 320, "drained"),
], ids=["skipped", "drained"])
def test_packets_missing_altogether_are_one_marked_gap_with_its_length(devsim, family4848, fault, stored_before,
                                                                        packets, cause):
    devsim([A4848], ["--rate", "2000", "--fault", fault])
    frames = (stored_before + 40) * SAMPLES_PER_PACKET
    with family4848.open(0) as device:
        with device.acquire(channels=[2], samples=frames) as acquisition:
            data, lost, _, gaps = take(acquisition)
            assert acquisition.lost == packets
            assert acquisition.gaps == gaps
    at = stored_before * SAMPLES_PER_PACKET
    assert [(g.frame, g.packets, g.cause) for g in gaps] == [(at, packets, cause)]
    assert lost.sum() == 0
    np.testing.assert_array_equal(data[:at, 0], waveform(at))
    np.testing.assert_array_equal(data[at:, 0], waveform(frames - at, first_counter=stored_before + packets + 1))


def packet_errors(times, sent, width):
    """ns of each stored packet's first frame minus its send time, by counter (one run without losses)."""
    firsts = np.arange(0, times.size * width, SAMPLES_PER_PACKET) // width
    return np.array([times[f] - sent[k + 1] for k, f in enumerate(firsts) if k + 1 in sent], dtype=np.int64)


def test_every_frame_is_timed_within_2_ms_of_its_send_time_for_one_and_two_devices(devsim):
    second = "family=4848,address=0000000048A2,name=python 4848 b"
    sim = devsim([A4848, second], ["--rate", "532"] + SEND_LOG)
    family = vorn.Family("4848")
    with family.open_several([0, 1]) as devices:
        # Rings that hold the 1 s before the second device starts.
        first_run = devices[0].acquire(channels=[0], seconds=3, ring_samples=1 << 20)
        later_run = devices[1].acquire(channels=[0, 1], seconds=2, ring_samples=1 << 20)
        with first_run:
            time.sleep(1.0)
            with later_run:
                first = take(first_run)
                later = take(later_run)
    errors = [packet_errors(first[2], sent_times(sim, sim.addresses[0]), 1),
              packet_errors(later[2], sent_times(sim, sim.addresses[1]), 2)]
    assert all(e.size > 500 for e in errors)
    # One time axis: one offset (the link's least delay) for both devices.
    offset = np.median(np.concatenate(errors))
    for e in errors:
        assert np.percentile(np.abs(e - offset), 99) < 2e6


def test_an_end_packet_inside_the_stream_that_does_not_end_it_leaves_the_run_going(devsim, family4848):
    # The device sends an EndPacket after counter 50 and streams on: the run has not ended, nothing is
    # resumed, and a short resume_limit is never reached.
    devsim([A4848], ["--rate", "532", "--fault", "end-at=50"])
    with family4848.open(0) as device:
        with device.acquire(channels=[0], seconds=2.5, resume_limit=0.5) as acquisition:
            data, lost, _, gaps = take(acquisition)
            assert acquisition.running
            kinds = [vorn.JournalKind(e.kind) for e in acquisition.events]
    assert vorn.JournalKind.StreamEnd in kinds
    assert data.shape[0] > 532 * SAMPLES_PER_PACKET
    marked = np.flatnonzero(lost)
    # What the library lost at the EndPacket is marked, as filled packets, and nothing is a gap.
    assert gaps == [] and acquisition.lost * SAMPLES_PER_PACKET == marked.size


def test_a_reader_a_whole_journal_behind_gets_an_exception_not_guessed_marks(devsim, family4848):
    # 5000 packets/s: the journal's 16384 entries last 3.3 s, the longest ring 6.7 s; the reader sleeps between.
    devsim([A4848], ["--rate", "5000"])
    taken = []
    with family4848.open(0) as device:
        with device.acquire(channels=[0], ring_samples=8388608, seconds=30) as acquisition:
            with pytest.raises(vorn.JournalOverrun, match="journal overran"):
                for block in acquisition.blocks():
                    taken.append(np.array(block))
                    if len(taken) == 3:
                        time.sleep(4.5)
            assert not acquisition.running
        assert device.record().adcRunning == 0, "the overrun stopped the acquisition"
    data = np.concatenate(taken).ravel()
    np.testing.assert_array_equal(data, waveform(data.size))
