"""The input channels of a call, as the device and its acquisitions take them."""
from typing import Sequence, Union

import numpy as np

from .record import DeviceData

# The input channels of a call: a list of channel numbers, or a mask as an int.
Channels = Union[int, Sequence[int]]


def check_channels_type(channels: "Channels") -> None:
    """Raises unless ``channels`` is a mask (an int above 0) or a non-empty list of channel numbers (ints)."""
    if isinstance(channels, bool):
        raise TypeError("channels is a list of channel numbers or an int mask, not %r" % (channels,))
    if isinstance(channels, (int, np.integer)):
        if not 0 < int(channels) <= 0xFFFFFFFF:
            raise ValueError("channels=%r: a mask names at least one channel and has 32 bits" % (channels,))
        return
    try:
        items = list(channels)
    except TypeError:
        raise TypeError("channels is a list of channel numbers or an int mask, not %r" % (channels,)) from None
    if not items:
        raise ValueError("channels: no channel given")
    for channel in items:
        if isinstance(channel, bool) or not isinstance(channel, (int, np.integer)):
            raise TypeError("channels: a channel number is an int, not %r" % (channel,))
        if not 0 <= int(channel) < 32:
            raise ValueError("channels: channel %r is not one of 0..31" % (channel,))


def channel_volts_per_step(record: DeviceData, channel: int) -> float:
    """The value of one code step of input ``channel``, in volts."""
    own = float(record.adcChannelResolution[channel]) if 0 <= channel < 32 else 0.0
    return own if own != 0.0 else float(record.adcResolution)
