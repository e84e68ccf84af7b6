#!/usr/bin/env python3
"""The underlay tool's capture reader on hand-made pcap files."""

import os
import socket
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


class SpoofedI1(unittest.TestCase):
    HIT_A = "2001:2:aa:bb::1"
    HIT_B = "2001:2:cc:dd::2"

    def test_an_i1_as_the_daemon_reads_one(self):
        p = underlay_tool.hip_i1(self.HIT_A, self.HIT_B)
        self.assertEqual(len(p), 44)
        self.assertEqual(underlay_tool.kind_of(p), "I1")
        # Marker; next header 59, length 4, type 1, version 1 and the fixed
        # bit; zero checksum and controls.
        self.assertEqual(p[:12].hex(), "00000000" "3b040111" "00000000")
        self.assertEqual(p[12:28], socket.inet_pton(socket.AF_INET6, self.HIT_A))
        self.assertEqual(p[28:44], socket.inet_pton(socket.AF_INET6, self.HIT_B))

    def test_the_datagram_and_its_udp_checksum(self):
        payload = underlay_tool.hip_i1(self.HIT_A, self.HIT_B)
        d = underlay_tool.ipv4_udp("172.31.250.77", "172.31.250.2", 40000, 10500, payload)
        self.assertEqual(len(d), 20 + 8 + 44)
        self.assertEqual(socket.inet_ntoa(d[12:16]), "172.31.250.77")
        self.assertEqual(socket.inet_ntoa(d[16:20]), "172.31.250.2")
        self.assertEqual(struct.unpack("!HHH", d[20:26]), (40000, 10500, 52))
        self.assertEqual(d[28:], payload)
        # Summed with its pseudo header, a correct checksum gives zero.
        pseudo = d[12:20] + struct.pack("!BBH", 0, 17, 52)
        self.assertEqual(underlay_tool.checksum16(pseudo + d[20:]), 0)
        self.assertNotEqual(d[26:28], b"\0\0")

    def test_the_sources_are_the_free_host_addresses(self):
        got = underlay_tool.spoofed_sources("10.9.8.1/29", ["10.9.8.1", "10.9.8.6"])
        self.assertEqual(got, ["10.9.8.2", "10.9.8.3", "10.9.8.4", "10.9.8.5"])
        with self.assertRaises(SystemExit):
            underlay_tool.spoofed_sources("10.9.8.0/30", ["10.9.8.1", "10.9.8.2"])

    def test_only_a_namespace_ip_netns_made(self):
        with tempfile.TemporaryDirectory() as registry:
            self.assertFalse(underlay_tool.in_own_namespace(registry))
            # The host's own, where a daemon registered it, does not count.
            os.symlink("/proc/self/ns/net", os.path.join(registry, "default"))
            self.assertFalse(underlay_tool.in_own_namespace(registry))
            os.symlink("/proc/self/ns/net", os.path.join(registry, "ovl1x"))
            self.assertTrue(underlay_tool.in_own_namespace(registry))
        self.assertFalse(underlay_tool.in_own_namespace("/nonexistent-registry"))

    def test_refused_in_the_hosts_namespace(self):
        saved = underlay_tool.in_own_namespace
        underlay_tool.in_own_namespace = lambda: False
        try:
            sys.argv = ["underlay_tool.py", "i1-flood", "--to", "172.31.250.2", "--net", "172.31.250.0/24",
                        "--sender-hit", self.HIT_A, "--receiver-hit", self.HIT_B]
            self.assertEqual(underlay_tool.main(), 2)
        finally:
            underlay_tool.in_own_namespace = saved


class FakeClock:
    """Time that moves only when the paced loop sends or sleeps."""

    def __init__(self, per_send):
        self.now = 100.0
        self.per_send = per_send
        self.sent_at = []

    def clock(self):
        return self.now

    def sleep(self, s):
        self.now += max(s, 1e-6)

    def send(self, i):
        self.sent_at.append(self.now)
        self.now += self.per_send


class PacedCount(unittest.TestCase):
    def test_the_rate_asked_and_no_more(self):
        c = FakeClock(per_send=1e-6)
        n, took = underlay_tool.paced_count(20000, 2, c.send, c.clock, c.sleep)
        self.assertEqual(n, 40000)
        self.assertLessEqual(took, 2.001)
        # Never ahead of the schedule: the i-th goes out no earlier than i / rate.
        self.assertTrue(all(t - 100.0 >= i / 20000 - 1e-9 for i, t in enumerate(c.sent_at)))

    def test_a_slow_sender_stops_at_the_time_with_what_it_reached(self):
        c = FakeClock(per_send=1e-4)  # 10,000 a second at most
        n, took = underlay_tool.paced_count(20000, 3, c.send, c.clock, c.sleep)
        self.assertGreaterEqual(took, 3)
        self.assertLess(took, 3.01)
        self.assertAlmostEqual(n / took, 10000, delta=10)


if __name__ == "__main__":
    unittest.main()
