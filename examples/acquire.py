#!/usr/bin/env python3
"""A typical acquisition with the vorn package: open the first 4848 device, acquire channel 0
for a second and look at the samples, which come as numpy arrays over the library's ring.

    vorn-devsim --radio /tmp/radio --device family=4848,address=00A0B0C0D0E1 &
    VORN_BTH_SIM=/tmp/radio python3 acquire.py     # after pip install ./python
"""
import numpy as np

import vorn

with vorn.Family("4848").open(0) as device:
    info = device.info
    print("device: %s, %d input channels, revision %d" % (info.text, info.input_channels, info.revision))
    with device.acquire(channels=[0], seconds=1.0) as acquisition:
        print("ring: %d samples, a numpy array over it without a copy: %s"
              % (acquisition.ring.size, not acquisition.ring.flags.owndata))
        samples = acquisition.read().ravel()  # one array of the whole second (a copy)
    print("acquired %d samples, %d packets lost" % (samples.size, acquisition.lost))
    print("first samples: %s" % " ".join(str(s) for s in samples[:8]))
    print("sample steps: %s" % " ".join(str(s) for s in np.unique(np.diff(samples.astype(np.int64)) % 65536)[:4]))
