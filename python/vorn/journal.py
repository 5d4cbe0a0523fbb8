"""The acquisition journal: what became of every packet the library's receive thread took, and the stream's events.

The library keeps beside each device's input ring a journal of the last 16384
entries (about 30 s at 532 packets/s); ``VornJournalRead_4848`` /
``VornJournalRead_Osc`` copy them out without a lock. ``JournalReader``
follows it for one device and raises ``JournalOverrun`` when the reader fell
a whole journal behind (entries it never saw are gone).
"""
import ctypes
import enum
from typing import List

from .results import RingOverrun

__all__ = ["JournalCursor", "JournalEntry", "JournalKind", "JournalOverrun", "JournalReason", "JournalReader",
           "JOURNAL_ENTRIES"]

JOURNAL_ENTRIES = 16384


class JournalKind(enum.IntEnum):
    """What became of a packet (``Stored`` .. ``Dropped``), or the event an entry marks (``Start`` on)."""

    Stored = 1
    Filled = 2
    Skipped = 3
    Dropped = 4
    Start = 16
    Stop = 17
    StreamEnd = 18
    LinkDown = 19
    LinkUp = 20
    RingWrap = 21


class JournalReason(enum.IntEnum):
    """Why a packet was dropped (``JournalKind.Dropped``)."""

    NoReason = 0
    Drained = 1
    Stray = 2
    RestOfRead = 3
    ShortRead = 4
    Answer = 5


class JournalEntry(ctypes.Structure):
    """``VornJournalEntry``: 64 bytes, fields at the offsets vorn.h gives."""

    _fields_ = [
        ("sequence", ctypes.c_uint64),
        ("counter", ctypes.c_uint64),
        ("monotonicNs", ctypes.c_int64),
        ("utcNs", ctypes.c_int64),
        ("ringPosition", ctypes.c_uint32),
        ("zeroSamples", ctypes.c_uint32),
        ("samples", ctypes.c_uint32),
        ("lostPackets", ctypes.c_uint32),
        ("ringLength", ctypes.c_uint32),
        ("linkGeneration", ctypes.c_uint32),
        ("kind", ctypes.c_uint16),
        ("reason", ctypes.c_uint16),
        ("reserved60", ctypes.c_uint32),
    ]

    def __repr__(self):
        try:
            kind = JournalKind(self.kind).name
        except ValueError:
            kind = str(self.kind)
        return "<JournalEntry %d %s counter %d at %d+%d zeros %d lost %d link %d t %d>" % (
            self.sequence, kind, self.counter, self.ringPosition, self.samples, self.zeroSamples, self.lostPackets,
            self.linkGeneration, self.monotonicNs)


class JournalCursor(ctypes.Structure):
    """``VornJournalCursor``: the reader's place in the journal."""

    _fields_ = [
        ("next", ctypes.c_uint64),
        ("written", ctypes.c_uint64),
        ("missed", ctypes.c_uint64),
        ("capacity", ctypes.c_uint32),
        ("count", ctypes.c_uint32),
    ]


class JournalOverrun(RingOverrun):
    """The reader fell a whole journal behind: entries it had not read are overwritten (``missed`` of them)."""

    def __init__(self, missed: int) -> None:
        """``missed``: the entries lost to the reader."""
        self.missed = missed
        super().__init__("the acquisition journal overran: %d entries were overwritten before they were read; "
                         "read more often" % missed)


class JournalReader:
    """Follows one device's journal from sequence number ``next`` (0: the oldest held)."""

    _BATCH = 4096

    def __init__(self, device, next_sequence: int = 0) -> None:
        """``device``: an open ``Device``."""
        self.device = device
        self.next = next_sequence
        self.written = 0
        self._entries = (JournalEntry * self._BATCH)()

    def newest(self) -> int:
        """The sequence number of the newest entry written (0: none)."""
        cursor = JournalCursor(next=0, capacity=0)
        self.device.call("JournalRead", ctypes.byref(cursor), None)
        self.written = int(cursor.written)
        return self.written

    def read(self) -> List[JournalEntry]:
        """Every entry from ``next`` on, copied; raises ``JournalOverrun`` when some were missed."""
        taken = []
        while True:
            cursor = JournalCursor(next=self.next, capacity=self._BATCH)
            self.device.call("JournalRead", ctypes.byref(cursor), self._entries)
            if cursor.missed and self.next != 0:
                self.next = int(cursor.next)
                raise JournalOverrun(int(cursor.missed))
            count = int(cursor.count)
            taken.extend(JournalEntry.from_buffer_copy(self._entries[k]) for k in range(count))
            self.next, self.written = int(cursor.next), int(cursor.written)
            if count < self._BATCH:
                return taken
