"""``python -m vorn``: discover devices, show one, acquire into a CSV or .npy file.

    python -m vorn discover [--family 4848|osc]
    python -m vorn info N [--family 4848|osc]
    python -m vorn acquire N (--seconds S | --samples F) --out FILE.csv|FILE.npy
                             [--channels 0,1,...] [--volts] [--family 4848|osc]

The CSV has a header ``ch<k>,...`` and one row per frame (int16 codes, or
volts with ``--volts``); the .npy holds the same array of shape (frames,
channels).
"""
import argparse
import os
import sys

import numpy as np

from . import Family, LibraryNotFound, RingOverrun, VornError


def _parser():
    parser = argparse.ArgumentParser(prog="python -m vorn", description="Measuring devices of the vorn library.")
    family = argparse.ArgumentParser(add_help=False)
    family.add_argument("--family", default="4848", choices=["4848", "osc"], help="device family (4848)")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("discover", parents=[family], help="search for devices and list them")
    info = commands.add_parser("info", parents=[family], help="show a device")
    info.add_argument("number", type=int)
    acquire = commands.add_parser("acquire", parents=[family], help="acquire into a CSV or .npy file")
    acquire.add_argument("number", type=int)
    limit = acquire.add_mutually_exclusive_group(required=True)
    limit.add_argument("--seconds", type=float, help="how long to acquire")
    limit.add_argument("--samples", type=int, help="how many frames (samples per channel) to acquire")
    acquire.add_argument("--out", required=True, help="FILE.csv or FILE.npy")
    acquire.add_argument("--channels", help="comma-separated input channels (default: as configured)")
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


def _write(path, data, channels):
    if path.lower().endswith(".npy"):
        np.save(path, data)
    else:
        header = ",".join("ch%d" % k for k in channels)
        fmt = "%.9g" if data.dtype.kind == "f" else "%d"
        np.savetxt(path, data, fmt=fmt, delimiter=",", header=header, comments="")


def _acquire(args):
    if not args.out.lower().endswith((".csv", ".npy")):
        print("python -m vorn: --out names a .csv or .npy file", file=sys.stderr)
        return 2
    channels = None
    if args.channels:
        channels = [int(k) for k in args.channels.split(",")]
    with Family(args.family).open(args.number) as device:
        with device.acquire(channels=channels, seconds=args.seconds, samples=args.samples) as acquisition:
            data = acquisition.read(volts=args.volts)
            acquisition.stop()
            lost = acquisition.lost
        print("acquired %d frames of %d channel%s (%s), %d packets lost"
              % (data.shape[0], data.shape[1], "" if data.shape[1] == 1 else "s",
                 ",".join(str(k) for k in acquisition.channels), lost))
    _write(args.out, np.asarray(data), acquisition.channels)
    print("wrote %s" % os.path.abspath(args.out))
    return 0


def main(argv=None):
    args = _parser().parse_args(argv)
    run = {"discover": _discover, "info": _info, "acquire": _acquire}[args.command]
    try:
        return run(args)
    except (VornError, LibraryNotFound, RingOverrun, TimeoutError, ValueError) as error:
        print("python -m vorn: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
