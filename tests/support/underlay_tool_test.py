#!/usr/bin/env python3
"""The underlay tool's capture reader on hand-made pcap files."""

import os
import struct
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing left behind in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import underlay_tool  # noqa: E402


def frame(payload, ihl=5, sport=10500, dport=10500):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + len(udp), 0, 0, 64, 17, 0,
                     bytes([172, 31, 250, 1]), bytes([172, 31, 250, 2]))
    ip += b"\0" * (ihl * 4 - 20)
    return b"\2" * 6 + b"\4" * 6 + b"\x08\x00" + ip + udp


def pcap(magic, records, cut=0):
    data = magic + struct.pack("<HHiIII", 2, 4, 0, 0, 65535, 1)
    for sec, frac, f in records:
        data += struct.pack("<IIII", sec, frac, len(f), len(f)) + f
    return data[:len(data) - cut]


class ReadPcap(unittest.TestCase):
    def read(self, data):
        with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
            f.write(data)
            f.flush()
            return underlay_tool.read_pcap(f.name, 10500)

    def test_time_stamps_in_micro_and_nanoseconds(self):
        for magic, frac in ((b"\xd4\xc3\xb2\xa1", 250000), (b"\x4d\x3c\xb2\xa1", 250000000)):
            got = self.read(pcap(magic, [(100, frac, frame(b"\0" * 8))]))
            self.assertEqual(len(got), 1)
            self.assertAlmostEqual(got[0][0], 100.25, places=6)
            self.assertEqual(got[0][1:], ("172.31.250.1", "172.31.250.2", b"\0" * 8))

    def test_bad_records_are_skipped(self):
        good = frame(b"\1" * 12)
        records = [(1, 0, frame(b"\1" * 12, ihl=2)), (2, 0, good), (3, 0, frame(b"x", sport=1, dport=2))]
        got = self.read(pcap(b"\xd4\xc3\xb2\xa1", records))
        self.assertEqual([t for t, *_ in got], [2.0])

    def test_a_record_cut_short_is_dropped(self):
        got = self.read(pcap(b"\xd4\xc3\xb2\xa1", [(1, 0, frame(b"\1" * 12)), (2, 0, frame(b"\2" * 12))], cut=5))
        self.assertEqual([(t, p) for t, _, _, p in got], [(1.0, b"\1" * 12)])

    def test_not_a_pcap_file(self):
        with self.assertRaises(SystemExit) as e:
            self.read(b"\x0a\x0d\x0d\x0a" + b"\0" * 40)
        self.assertIn("not a classic pcap file", str(e.exception))


if __name__ == "__main__":
    unittest.main()
