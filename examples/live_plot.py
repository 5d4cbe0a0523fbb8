#!/usr/bin/env python3
"""Plots a live acquisition with matplotlib and saves the last picture as a PNG.

    python3 live_plot.py [--number 0] [--family 4848|osc] [--channels 0,1] [--seconds 3] [--out live.png]

With an interactive matplotlib backend the window follows the acquisition as
it runs; with a non-interactive one (MPLBACKEND=Agg, no display) only the PNG
is made. The plot shows the last --window frames of each channel in volts.
"""
import argparse

import matplotlib
import matplotlib.pyplot as plt
import numpy as np

import vorn


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=0)
    parser.add_argument("--family", default="4848", choices=["4848", "osc"])
    parser.add_argument("--channels", default="0,1")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--window", type=int, default=5000, help="frames shown")
    parser.add_argument("--out", default="live.png")
    args = parser.parse_args()
    channels = [int(k) for k in args.channels.split(",")]
    live = matplotlib.get_backend() in matplotlib.rcsetup.interactive_bk

    history = np.zeros((args.window, len(channels)), dtype=np.float32)
    figure, axes = plt.subplots(figsize=(10, 4))
    lines = axes.plot(history, linewidth=0.8)
    axes.legend(lines, ["channel %d" % k for k in channels], loc="upper right")
    axes.set_xlabel("frame")
    axes.set_ylabel("V")
    frames = 0
    with vorn.Family(args.family).open(args.number) as device:
        axes.set_title(device.info.text)
        with device.acquire(channels=channels, seconds=args.seconds) as acquisition:
            for block in acquisition.blocks(volts=True):
                n = min(block.shape[0], args.window)
                history[:-n] = history[n:]
                history[-n:] = block[-n:]
                frames += block.shape[0]
                if live:
                    for k, line in enumerate(lines):
                        line.set_ydata(history[:, k])
                    axes.relim()
                    axes.autoscale_view()
                    plt.pause(0.001)
            lost = acquisition.lost
    for k, line in enumerate(lines):
        line.set_ydata(history[:, k])
        line.set_xdata(np.arange(frames - args.window, frames))
    axes.relim()
    axes.autoscale_view()
    figure.savefig(args.out, dpi=100)
    print("%d frames of channels %s, %d packets lost; plot: %s" % (frames, args.channels, lost, args.out))


if __name__ == "__main__":
    main()
