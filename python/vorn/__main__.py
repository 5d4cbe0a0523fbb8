"""``python -m vorn``: discover devices, show one, acquire into a CSV or .npy file.

    python -m vorn discover [--family 4848|osc]
    python -m vorn info N [--family 4848|osc]
    python -m vorn acquire N [N...] (--seconds S | --samples F) --out FILE.csv|FILE.npy
                             [--channels LIST|0xMASK] [--volts] [--family 4848|osc]

``--channels`` reads as vornctl's: a list of channels (``0,1,5``, ``0-3``; a
bare ``3`` is channel 3) or a mask written in hex with ``0x`` (``0x23``).

The CSV is vornctl's: a header ``time_s,ch<k>,...,lost`` and one row per frame
(the frame's time in seconds from the first, from the stream clock fitted to
the library journal's arrival times; int16 codes or volts with ``--volts``;
1 in ``lost`` where the journal says the frame holds samples filled in for
lost packets); the .npy holds the samples' array of shape (frames, channels),
with ``FILE.times.npy`` (int64 ns per frame, the host's monotonic clock) and
``FILE.lost.npy`` (bool per frame) beside it. The time column of several
devices is the first device's. Several device numbers acquire those devices at once into one
file: each device's columns side by side (headed ``dev<n>_ch<k>``), frame i
of each device counted from its own start, up to the frames of the device
that has the fewest.
"""
import argparse
import os
import sys

import numpy as np

from . import DeviceBusy, DeviceInUse, Family, LibraryNotFound, RingOverrun, VornError, __version__


def parse_channels(text: str) -> "list[int]":
    """The channels of a ``--channels`` text, as vornctl reads it: a list (``0,1,5``, ``0-3``; a bare ``3``
    is channel 3) or a mask written in hex with ``0x`` (``0x23``). Raises ``ValueError`` with the reason."""
    text = text.strip()
    if text[:2].lower() == "0x":
        try:
            mask = int(text[2:], 16) if text[2:] and all(c in "0123456789abcdefABCDEF" for c in text[2:]) else -1
        except ValueError:
            mask = -1
        if not 0 <= mask <= 0xFFFFFFFF:
            raise ValueError("--channels: a mask is 0x and up to 8 hex digits (32-bit), not '%s'" % text)
        if mask == 0:
            raise ValueError("--channels needs at least one channel (a mask other than 0x0)")
        return [k for k in range(32) if mask >> k & 1]
    channels = set()
    items = text.split(",")
    if items and items[-1] == "":
        items.pop()  # "5," names channel 5 alone
    for item in items:
        if item == "":
            raise ValueError("--channels: an empty item in '%s'" % text)
        first, dash, last = item.partition("-")
        ends = []
        for part in (first, last) if dash else (first,):
            if not part.isdigit() or int(part) > 31:
                raise ValueError("--channels: '%s' in '%s' is not a channel number (0 to 31); a mask is written in "
                                 "hex with 0x, e.g. 0x23" % (part, text))
            ends.append(int(part))
        if ends[-1] < ends[0]:
            raise ValueError("--channels: the range '%s' runs backwards" % item)
        channels.update(range(ends[0], ends[-1] + 1))
    if not channels:
        raise ValueError("--channels needs at least one channel")
    return sorted(channels)


def _channels_argument(text):
    try:
        return parse_channels(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)[len("--channels: "):] if str(error).startswith("--channels: ")
                                         else str(error)) from None


def _parser():
    parser = argparse.ArgumentParser(prog="python -m vorn", description="Measuring devices of the vorn library.")
    parser.add_argument("--version", action="version", version="vorn %s" % __version__,
                        help="the package's version (the project's) and exit")
    family = argparse.ArgumentParser(add_help=False)
    family.add_argument("--family", default="4848", choices=["4848", "osc"], help="device family (4848)")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("discover", parents=[family], help="search for devices and list them")
    info = commands.add_parser("info", parents=[family], help="show a device")
    info.add_argument("number", type=int)
    acquire = commands.add_parser("acquire", parents=[family], help="acquire into a CSV or .npy file")
    acquire.add_argument("numbers", type=int, nargs="+", metavar="number")
    limit = acquire.add_mutually_exclusive_group(required=True)
    limit.add_argument("--seconds", type=float, help="how long to acquire")
    limit.add_argument("--samples", type=int, help="how many frames (samples per channel) to acquire")
    acquire.add_argument("--out", required=True, help="FILE.csv or FILE.npy")
    acquire.add_argument("--channels", type=_channels_argument,
                         help="input channels: a list (0,1,5 or 0-3; 3 is channel 3) or a hex mask (0x23); "
                              "default: as configured")
    acquire.add_argument("--volts", action="store_true", help="write volts instead of codes")
    return parser


def _print_info(info):
    print("%s device %d" % (info.family, info.number))
    print("  device text      %s" % (info.text or "(none)"))
    print("  input channels   %d" % info.input_channels)
    print("  output channels  %d" % info.output_channels)
    print("  volts per step   %s" % " ".join("%d:%.6g" % item for item in enumerate(info.volts_per_step)))
    print("  revision         %d" % info.revision)
    print("  driver           %s (0x%X)" % (info.driver_version, info.driver_version_number))


def _discover(args):
    found = Family(args.family).discover()
    print("discovery of the %s family:" % args.family)
    for info in found:
        print("  slot %d: %s, %d input and %d output channels, revision %d"
              % (info.number, info.text or "(no device text)", info.input_channels, info.output_channels,
                 info.revision))
    print("%d device%s" % (len(found), "" if len(found) == 1 else "s"))
    return 0


def _info(args):
    with Family(args.family).open(args.number) as device:
        _print_info(device.info)
    return 0


def _write(path, data, columns, lost, times):
    """The .npy holds the array alone, with ``FILE.times.npy`` (int64 ns of each frame, the host's monotonic
    clock) and ``FILE.lost.npy`` (bool per frame) beside it; the CSV, as vornctl's, a time column (seconds from
    the first frame, from the stream clock fitted to the packets' arrivals), a column per channel and a
    ``lost`` column (1 where the journal says the frame holds samples filled in for lost packets)."""
    frames = data.shape[0]
    marks = np.zeros(frames, dtype=bool) if lost is None else np.asarray(lost[:frames], dtype=bool)
    times = np.zeros(frames, dtype=np.int64) if times is None else np.asarray(times[:frames], dtype=np.int64)
    if path.lower().endswith(".npy"):
        np.save(path, data)
        stem = path[:-4]
        np.save(stem + ".times.npy", times)
        np.save(stem + ".lost.npy", marks)
        return
    seconds = (times - times[0]) / 1e9 if frames else np.zeros(0)
    values = "%.9g" if data.dtype.kind == "f" else "%d"
    table = np.column_stack([seconds, data.astype(np.float64), marks.astype(np.int64)])
    np.savetxt(path, table, fmt=["%.9f"] + [values] * data.shape[1] + ["%d"], delimiter=",",
               header=",".join(["time_s"] + list(columns) + ["lost"]), comments="")


def _acquire(args):
    if not args.out.lower().endswith((".csv", ".npy")):
        print("python -m vorn: --out names a .csv or .npy file", file=sys.stderr)
        return 2
    channels = args.channels
    if len(set(args.numbers)) != len(args.numbers):
        print("python -m vorn: a device number is given twice", file=sys.stderr)
        return 2
    if len(args.numbers) > 1:
        return _acquire_several(args, channels)
    with Family(args.family).open(args.numbers[0]) as device:
        with device.acquire(channels=channels, seconds=args.seconds, samples=args.samples) as acquisition:
            data = acquisition.read(volts=args.volts)
            acquisition.stop()
            lost = acquisition.lost
        print("acquired %d frames of %d channel%s (%s), %d packets lost"
              % (data.shape[0], data.shape[1], "" if data.shape[1] == 1 else "s",
                 ",".join(str(k) for k in acquisition.channels), lost))
    _write(args.out, np.asarray(data), ["ch%d" % k for k in acquisition.channels], data.lost, data.times)
    print("wrote %s" % os.path.abspath(args.out))
    return 0


def _acquire_several(args, channels):
    with Family(args.family).open_several(args.numbers) as devices:
        with devices.acquire(channels=channels, seconds=args.seconds, samples=args.samples) as acquisitions:
            parts = [a.read(volts=args.volts) for a in acquisitions]
            for acquisition in acquisitions:
                acquisition.stop()
            lost = sum(a.lost for a in acquisitions)
    frames = min(part.shape[0] for part in parts)
    data = np.hstack([np.asarray(part)[:frames] for part in parts])
    columns = ["dev%d_ch%d" % (n, k) for n, a in zip(args.numbers, acquisitions) for k in a.channels]
    print("acquired %d frames of %d channels of devices %s, %d packets lost"
          % (frames, data.shape[1], ",".join(str(n) for n in args.numbers), lost))
    marks = np.zeros(frames, dtype=bool)
    for part in parts:
        if part.lost is not None:
            marks |= np.asarray(part.lost[:frames], dtype=bool)
    _write(args.out, data, columns, marks, parts[0].times)
    print("wrote %s" % os.path.abspath(args.out))
    return 0


def main(argv=None):
    args = _parser().parse_args(argv)
    run = {"discover": _discover, "info": _info, "acquire": _acquire}[args.command]
    try:
        return run(args)
    except (VornError, LibraryNotFound, RingOverrun, DeviceBusy, DeviceInUse, TimeoutError, ValueError,
            TypeError) as error:
        print("python -m vorn: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
