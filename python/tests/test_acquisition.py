"""Acquisitions against a real vorn-devsim: the blocks hold the simulator's
waveform sample for sample across the ring's wraps, an overrun raises, lost
packets show, and a second acquisition in the same open gets samples."""
import threading
import time

import numpy as np
import pytest

import vorn
from conftest import A4848, SAMPLES_PER_PACKET, waveform

SHORT_RING = 8064  # the shortest ring the library takes: 32 packets
# A rate at which the short ring holds 320 ms: Start itself takes about 50 ms
# (the device streams from its acknowledgement on), and a loaded machine
# must not make the reader fall a ring behind.
SHORT_RING_RATE = ["--rate", "100"]


class Taken:
    """What a block said when it came: its samples copied, its frame index and lost mask."""

    def __init__(self, block):
        self.data, self.start, self.lost, self.shape = np.array(block), block.start, block.lost, block.shape


def collect(acquisition, **options):
    # A block is a view of the ring, valid until the next one is asked for.
    blocks = [Taken(block) for block in acquisition.blocks(**options)]
    return blocks, np.concatenate([b.data for b in blocks])


@pytest.mark.parametrize("channels", [[5], [0, 7, 15], list(range(16))], ids=["1", "3", "16"])
def test_blocks_hold_the_waveform_sample_for_sample_across_two_wraps(devsim, family4848, channels):
    devsim([A4848], SHORT_RING_RATE)
    frames = (2 * SHORT_RING + 3 * SAMPLES_PER_PACKET) // len(channels) + 1  # past two wraps
    with family4848.open(0) as device:
        with device.acquire(channels=channels, samples=frames, ring_samples=SHORT_RING) as acquisition:
            assert acquisition.channels == channels
            blocks, data = collect(acquisition)
            assert acquisition.lost == 0
    assert data.shape == (frames, len(channels))
    assert data.dtype == np.int16
    np.testing.assert_array_equal(data.ravel(), waveform(frames * len(channels)))
    assert sum(b.start == 0 for b in blocks) == 1
    assert all(not b.lost.any() for b in blocks)
    assert [b.start for b in blocks] == list(np.cumsum([0] + [b.shape[0] for b in blocks[:-1]]))


def test_blocks_are_views_of_the_ring_where_they_do_not_cross_its_end(devsim, family4848):
    devsim([A4848], SHORT_RING_RATE)
    with family4848.open(0) as device:
        # 3 channels: a frame crosses the end of a 8064 + 1 sample ring
        with device.acquire(channels=[0, 1, 2], samples=6000, ring_samples=SHORT_RING + 1) as acquisition:
            ring = acquisition.ring
            assert ring.dtype == np.int16 and ring.size == SHORT_RING + 1 and not ring.flags.owndata
            views = copies = 0
            for block in acquisition.blocks():
                if np.shares_memory(block, ring):
                    views += 1
                    offset = (block.__array_interface__["data"][0] - ring.__array_interface__["data"][0]) // 2
                    assert offset == (block.start * 3) % ring.size
                else:
                    assert block.shape[0] == 1, "only a frame across the ring's end is copied"
                    copies += 1
            assert views > 2 and copies >= 1


def test_volts_are_the_codes_times_each_channels_step(devsim, family4848):
    devsim([A4848], ["--rate", "2000"])
    with family4848.open(0) as device:
        steps = device.info.volts_per_step
        with device.acquire(channels=[1, 3], samples=600) as acquisition:
            volts = acquisition.read(volts=True)
    assert volts.dtype == np.float32 and volts.shape == (600, 2)
    codes = waveform(1200).reshape(600, 2)
    np.testing.assert_allclose(volts, codes * np.array([steps[1], steps[3]], dtype=np.float32), rtol=1e-6)


def test_a_reader_a_whole_ring_behind_gets_an_exception_not_overwritten_samples(devsim, family4848):
    devsim([A4848], SHORT_RING_RATE)
    taken = []
    with family4848.open(0) as device:
        # Bounded, so that a reader that never notices ends (and fails) instead of hanging.
        with device.acquire(channels=[0], ring_samples=SHORT_RING, samples=40 * SHORT_RING) as acquisition:
            with pytest.raises(vorn.RingOverrun, match="overran"):
                for block in acquisition.blocks():
                    taken.append(np.array(block))
                    if len(taken) == 3:
                        time.sleep(1.0)  # 100 packets/s write the short ring three times over
        data = np.concatenate(taken).ravel()
        np.testing.assert_array_equal(data, waveform(data.size))
        assert device.record().adcRunning == 0, "the overrun stopped the acquisition"


def test_lost_packets_are_counted_and_marked_in_the_blocks(devsim, family4848):
    # Counters 40 and 41 never come: the library fills packet slots 39 and 40
    # (0-based) with zeros. Five channels, so that the zeros begin and end
    # inside frames: those frames count as filled too.
    devsim([A4848], ["--rate", "2000", "--fault", "lose=40-41"])
    width = 5
    frames = 100 * SAMPLES_PER_PACKET // width
    with family4848.open(0) as device:
        with device.acquire(channels=list(range(width)), samples=frames) as acquisition:
            blocks, data = collect(acquisition)
            assert acquisition.lost == 2
    expected = waveform(frames * width)
    first, end = 39 * SAMPLES_PER_PACKET, 41 * SAMPLES_PER_PACKET
    expected[first:end] = 0
    np.testing.assert_array_equal(data.ravel(), expected)
    marked = np.flatnonzero(np.concatenate([b.lost for b in blocks]))
    np.testing.assert_array_equal(marked, np.arange(first // width, -(-end // width)))


def test_two_acquisitions_in_one_open_both_get_the_waveform(devsim, family4848):
    devsim([A4848], ["--rate", "2000"])
    with family4848.open(0) as device:
        for channels in ([0], [2, 3]):
            with device.acquire(channels=channels, samples=3000) as acquisition:
                data = acquisition.read(timeout=5.0)
            np.testing.assert_array_equal(data.ravel(), waveform(3000 * len(channels)))


def test_read_for_seconds_after_stop_hands_out_what_was_published(devsim, family4848):
    devsim([A4848], ["--rate", "1000"])
    with family4848.open(0) as device:
        with device.acquire(channels=[4]) as acquisition:
            first = acquisition.read(0.3)
            acquisition.stop()
            rest = acquisition.read()
            assert acquisition.frames == first.shape[0] + rest.shape[0]
    data = np.concatenate([first, rest]).ravel()
    assert data.size > 0 and data.size % SAMPLES_PER_PACKET == 0
    np.testing.assert_array_equal(data, waveform(data.size))


class Boom(Exception):
    pass


def lock_taken_within(device, seconds):
    # LockCommands waits without end: a thread of its own, so that a lock
    # never given back fails the test instead of hanging it.
    taken = threading.Event()

    def take():
        with device.lock():
            taken.set()

    threading.Thread(target=take, daemon=True).start()
    return taken.wait(seconds)


def test_the_context_managers_leave_nothing_open_when_the_body_raises(devsim, family4848):
    devsim([A4848], ["--rate", "2000"])
    with pytest.raises(Boom):
        with family4848.open(0) as device:
            with pytest.raises(Boom):
                with device.acquire(channels=[0]) as acquisition:
                    next(acquisition.blocks())
                    raise Boom()
            assert acquisition.ring is None and not acquisition.running
            assert device.record().adcRunning == 0
            with pytest.raises(Boom):
                with device.lock():
                    raise Boom()
            assert lock_taken_within(device, seconds=10), "the lock was given back"
            with pytest.raises(Boom):
                with device.exclusive():
                    assert device.record().accessWord & 0xFF00
                    raise Boom()
            assert device.record().accessWord & 0xFF00 == 0
            raise Boom()
    assert not device.is_open
    assert family4848.status()[0] == vorn.State.StateClosed
    with pytest.raises(vorn.VornError) as error:
        device.record()
    assert error.value.name == "ResultNotOpen"


def test_an_acquisition_left_running_is_stopped_by_closing_the_device(devsim, family4848):
    devsim([A4848], ["--rate", "2000"])
    device = family4848.open(0)
    acquisition = device.acquire(channels=[0])
    acquisition.start()
    next(acquisition.blocks())
    device.close()
    assert not acquisition.running and acquisition.ring is None
    assert family4848.status()[0] == vorn.State.StateClosed


def test_slicing_a_block_keeps_its_frames_lost_mask_and_start():
    from vorn.acquisition import _block
    block = _block(np.arange(20, dtype=np.int16).reshape(10, 2), np.arange(10) % 3 == 0, 100)
    tail = block[-4:]
    assert tail.start == 106 and tail.lost.tolist() == [True, False, False, True]
    column = block[2:5, 1]
    assert column.start == 102 and column.lost.tolist() == [False, True, False]
    assert block[:, 0].lost is block.lost and block[3].lost is None
    assert block[block.lost].lost.all()
    flat = block.ravel()  # no longer frames: no mask, no start
    assert (flat.lost, flat.start) == (None, None) and np.diff(flat).lost is None
    assert (block * 2).lost is block.lost


def test_a_ring_length_outside_the_library_limits_is_refused_before_any_call(devsim, family4848):
    devsim([A4848])
    with family4848.open(0) as device:
        with pytest.raises(ValueError, match="8064..8388608"):
            with device.acquire(channels=[0], ring_samples=8063):
                pass
        assert device.record().adcRunning == 0
