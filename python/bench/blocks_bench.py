#!/usr/bin/env python3
"""How fast Acquisition.blocks() takes 16 channels from a vorn-devsim streaming fast (--rate, 200000
packets/s unless given; max: as fast as the host reads), against what the library's receive thread ingests in
the same run.

    python3 python/bench/blocks_bench.py [--seconds 5] [--channels 16] [--rate N|max] [--touch]

blocks() takes every packet's entry of the acquisition journal (its lost
marks and times come from there), about 2.5 us of Python a packet: at max
(some 650000 packets/s on a fast host) the journal's 16384 entries last
25 ms, and the reader falls a whole journal behind (reported as an overrun).

VORN_LIBRARY and VORN_DEVSIM name the library and the simulator (default: the
linux preset's build tree). The run has a namespace and radio of its own.
The library's ingest is its packet counter times the samples per packet over
the run; blocks() is the samples it handed out over the same time. The
simulator starts at 400 packets per second and goes to --rate once blocks()
runs: at max the 8388608-sample ring holds about 20 ms of samples, less than
Start itself takes (it waits for the device's acknowledgement while the
device already streams), so a run started at max overruns before the first
look. An overrun later is reported, with the figures up to it. --touch
sums every block (so the samples are read, not only framed). Also counts the
blocks that are views of the ring and those that are copies.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--channels", type=int, default=16)
    parser.add_argument("--rate", default="200000")
    parser.add_argument("--touch", action="store_true")
    args = parser.parse_args()

    os.environ["VORN_NAMESPACE"] = "bench%d-" % os.getpid()
    radio = tempfile.mkdtemp(prefix="vorn-bench-radio-")
    os.environ["VORN_BTH_SIM"] = radio
    import numpy as np
    import conftest  # the test support: paths and the simulator process
    import vorn

    sim = conftest.Devsim(["family=4848,address=0000000048B0"], ["--rate", "400"])
    try:
        with vorn.Family("4848").open(0) as device:
            with device.acquire(channels=list(range(args.channels))) as acquisition:
                ring = acquisition.ring
                samples = views = copies = 0
                checksum = 0
                first = None
                switched = None
                overrun = None
                try:
                    for block in acquisition.blocks():
                        samples += block.size
                        if np.shares_memory(block, ring):
                            views += 1
                        else:
                            copies += 1
                        if args.touch:
                            checksum += int(block.sum(dtype=np.int64))
                        now = time.perf_counter()
                        if switched is None:
                            sim.control("set rate=%s" % args.rate)
                            switched = now
                        elif first is None and now - switched > 0.2:
                            first = (now, samples, int(device.record().adcPacketCount))
                        elif first is not None and now - first[0] >= args.seconds:
                            break
                except vorn.RingOverrun as error:
                    overrun = error
                end = time.perf_counter()
                record = device.record()
                per_packet = int(record.adcSamplesPerPacket)
                packets = int(record.adcPacketCount) - first[2] if first is not None else 0
                lost = acquisition.lost
                # A stop while the device streams at max often ends in a
                # reply time-out (the device's acknowledgement drowns in the
                # stream): back to the slow rate first.
                sim.control("set rate=400")
                time.sleep(0.5)
    finally:
        sim.stop()
        shutil.rmtree(radio, True)

    if overrun is not None:
        print("OVERRUN after %.2f s: %s" % (end - (first or (switched,))[0], overrun))
    if first is None:
        return 1
    span = end - first[0]
    python_rate = (samples - first[1]) / span
    library_rate = packets * per_packet / span
    print("channels %d, %.1f s at --rate %s, %d packets lost" % (args.channels, span, args.rate, lost))
    print("library ingest   %12.0f samples/s (%.0f packets/s)" % (library_rate, packets / span))
    print("blocks()         %12.0f samples/s%s" % (python_rate, " (each block summed)" if args.touch else ""))
    print("ratio            %12.3f" % (python_rate / library_rate))
    print("blocks: %d views of the ring, %d copies" % (views, copies))
    return 1 if overrun else 0


if __name__ == "__main__":
    sys.exit(main())
