#!/usr/bin/env python3
"""Packets for the overlay's end-to-end tests, sent from a stranger's place
on the underlay, and a counted UDP stream for the hosts behind the daemons.

  summary PCAP                 the captured payloads of the HIP port, one a line
  flood PCAP --to A[,B]        junk made from the captured packets, at a rate
  replay PCAP --kind K         the captured packets of a kind, sent again
  udp-send --to A              a counted stream of numbered datagrams
  udp-recv --bind A            counts them: received, distinct, duplicates

The capture is a classic pcap of Ethernet frames (tshark -F pcap). The HIP
port carries three kinds of UDP payload, told apart by the first 32-bit
word: 0 a HIP control packet (the HIP packet from byte 4), 0xffffffff an
encapsulated ICMP error, anything else the SPI of an ESP packet.
"""

import argparse
import os
import random
import socket
import struct
import sys
import time

HIP_TYPES = {1: "I1", 2: "R1", 3: "I2", 4: "R2", 16: "UPDATE", 17: "NOTIFY", 18: "CLOSE", 19: "CLOSE_ACK"}


def read_pcap(path, port):
    """(time, src, dst, payload) of each IPv4 UDP datagram to or from `port`."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        raise SystemExit(f"{path}: not a classic pcap file")
    # The second magic has nanoseconds in the time stamps' fraction.
    per_second = 1e9 if magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e6
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    out = []
    at = 24
    while at + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        if at + 16 + caplen > len(data):
            break  # a record cut short where the capture ended
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if linktype == 1:  # Ethernet
            if len(frame) < 14 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
        elif linktype == 113:  # Linux cooked capture
            if len(frame) < 16 or frame[14:16] != b"\x08\x00":
                continue
            ip = frame[16:]
        else:
            continue
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        ihl = (ip[0] & 15) * 4
        if ihl < 20:
            continue
        total = struct.unpack("!H", ip[2:4])[0]
        if struct.unpack("!H", ip[6:8])[0] & 0x3FFF:
            continue  # a fragment
        udp = ip[ihl:total]
        if len(udp) < 8:
            continue
        sport, dport, ulen = struct.unpack("!HHH", udp[:6])
        if port not in (sport, dport):
            continue
        out.append((sec + frac / per_second, socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20]), bytes(udp[8:ulen])))
    return out


def kind_of(payload):
    if len(payload) < 8:
        return "runt"
    word = struct.unpack("!I", payload[:4])[0]
    if word == 0:
        return HIP_TYPES.get(payload[6] & 0x7F, "HIP?%d" % payload[6]) if len(payload) >= 44 else "HIP?"
    if word == 0xFFFFFFFF:
        return "ICMP"
    return "ESP"


def cmd_summary(args):
    for t, src, dst, p in read_pcap(args.pcap, args.port):
        extra = " spi=0x%08x" % struct.unpack("!I", p[:4]) if kind_of(p) == "ESP" else ""
        print(f"{t:.6f} {src} -> {dst} {kind_of(p)} len={len(p)}{extra}")


def flip_bits(payload, first, rng):
    """A copy with 1 to 8 bits flipped at or after byte `first`."""
    b = bytearray(payload)
    if len(b) <= first:
        return bytes(b)
    for _ in range(rng.randint(1, 8)):
        i = rng.randrange(first, len(b))
        b[i] ^= 1 << rng.randrange(8)
    return bytes(b)


class Junk:
    """Makes junk payloads from captured HIP and ESP packets, by turns:
    random bytes, random bytes behind the HIP marker, truncated and
    bit-flipped HIP packets, truncated and bit-flipped ESP packets (their
    SPI kept, so they reach the SA and fail its checks)."""

    KINDS = ("random", "random_hip", "hip_truncated", "hip_flipped", "esp_truncated", "esp_flipped")

    def __init__(self, packets, seed):
        self.rng = random.Random(seed)
        self.hip = [p for p in packets if kind_of(p) in HIP_TYPES.values()]
        self.esp = [p for p in packets if kind_of(p) == "ESP"]
        self.kinds = [k for k in self.KINDS
                      if (not k.startswith("hip") or self.hip) and (not k.startswith("esp") or self.esp)]
        self.made = {k: 0 for k in self.kinds}

    def next(self):
        rng = self.rng
        kind = self.kinds[rng.randrange(len(self.kinds))]
        self.made[kind] += 1
        if kind == "random":
            return rng.randbytes(rng.randint(0, 1400))
        if kind == "random_hip":
            return b"\0\0\0\0" + rng.randbytes(rng.randint(0, 600))
        if kind == "hip_truncated":
            p = rng.choice(self.hip)
            return p[:rng.randrange(len(p))]
        if kind == "hip_flipped":
            return flip_bits(rng.choice(self.hip), 4, rng)
        if kind == "esp_truncated":
            p = rng.choice(self.esp)
            return p[:rng.randrange(len(p))]
        return flip_bits(rng.choice(self.esp), 4, rng)


def targets(text, port):
    return [(a, port) for a in text.split(",") if a]


def paced_send(sock, items, rate, seconds=None):
    """Sends (payload, address) items at `rate` a second, for at most
    `seconds`; returns how many went out per address."""
    sent = {}
    start = time.monotonic()
    n = 0
    for payload, to in items:
        if seconds is not None and time.monotonic() - start >= seconds:
            break
        due = start + n / rate
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        try:
            sock.sendto(payload, to)
            sent[to[0]] = sent.get(to[0], 0) + 1
        except OSError as e:  # a full socket buffer or an ICMP error reported back
            sent.setdefault("errors", 0)
            sent["errors"] += 1
            if e.errno not in (11, 111, 105):
                raise
        n += 1
    return sent


def cmd_flood(args):
    packets = [p for _, _, _, p in read_pcap(args.pcap, args.port)]
    junk = Junk(packets, args.seed)
    to = targets(args.to, args.port)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)

    def items():
        i = 0
        while True:
            yield junk.next(), to[i % len(to)]
            i += 1

    sent = paced_send(sock, items(), args.rate, args.seconds)
    for addr, n in sorted(sent.items()):
        print(f"sent {addr} {n}")
    for kind, n in junk.made.items():
        print(f"made {kind} {n}")


def cmd_replay(args):
    chosen = []
    for t, src, dst, p in read_pcap(args.pcap, args.port):
        if kind_of(p) != args.kind:
            continue
        if args.dst and dst != args.dst:
            continue
        if args.after is not None and t < args.after:
            continue
        chosen.append((p, dst))
    if not chosen:
        print(f"no {args.kind} packets to {args.dst or 'anyone'} in the capture", file=sys.stderr)
        return 1
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    # Without --to, each packet goes where it went when captured.
    to = targets(args.to, args.port) if args.to else None
    items = [(p, t) for _ in range(args.times) for p, dst in chosen for t in (to or [(dst, args.port)])]
    sent = paced_send(sock, items, args.rate)
    print(f"replayed {args.kind} {len(chosen)} distinct, {sum(v for k, v in sent.items() if k != 'errors')} sent")
    return 0


def cmd_udp_send(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    pad = b"x" * max(0, args.size - 12)
    items = ((struct.pack("!4sQ", b"CNT1", i) + pad, (args.to, args.udp_port)) for i in range(args.count))
    sent = paced_send(sock, items, args.rate)
    print(f"sent {sent.get(args.to, 0)}")


def cmd_udp_recv(args):
    """Counts numbered datagrams until `seconds` pass or `idle` seconds go by
    without one after the first; prints received, distinct and duplicates."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    sock.bind((args.bind, args.udp_port))
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("ready\n")
    seen = {}
    received = 0
    deadline = time.monotonic() + args.seconds
    last = None
    while True:
        now = time.monotonic()
        left = deadline - now
        if last is not None:
            left = min(left, last + args.idle - now)
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data = sock.recv(65535)
        except socket.timeout:
            break
        last = time.monotonic()
        if len(data) < 12 or data[:4] != b"CNT1":
            continue
        received += 1
        seq = struct.unpack("!Q", data[4:12])[0]
        seen[seq] = seen.get(seq, 0) + 1
    dups = sum(n - 1 for n in seen.values())
    print(f"received={received} distinct={len(seen)} duplicates={dups}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=10500, help="the HIP port")
    sub = ap.add_subparsers(dest="cmd", required=True)

    p = sub.add_parser("summary")
    p.add_argument("pcap")
    p.set_defaults(func=cmd_summary)

    p = sub.add_parser("flood")
    p.add_argument("pcap")
    p.add_argument("--to", required=True)
    p.add_argument("--rate", type=float, default=10000)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--seed", type=int, default=int.from_bytes(os.urandom(4), "big"))
    p.set_defaults(func=cmd_flood)

    p = sub.add_parser("replay")
    p.add_argument("pcap")
    p.add_argument("--to", help="where to send them; by default where each went")
    p.add_argument("--kind", required=True, help="I2, UPDATE, ESP, ...")
    p.add_argument("--after", type=float, help="only packets captured at or after this time (seconds)")
    p.add_argument("--dst", help="only packets captured on their way to this address")
    p.add_argument("--times", type=int, default=1)
    p.add_argument("--rate", type=float, default=2000)
    p.set_defaults(func=cmd_replay)

    # The counted stream's port, the same default on both ends.
    stream = argparse.ArgumentParser(add_help=False)
    stream.add_argument("--udp-port", type=int, default=5301)

    p = sub.add_parser("udp-send", parents=[stream])
    p.add_argument("--to", required=True)
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--rate", type=float, default=1000)
    p.add_argument("--size", type=int, default=200)
    p.set_defaults(func=cmd_udp_send)

    p = sub.add_parser("udp-recv", parents=[stream])
    p.add_argument("--bind", required=True)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--idle", type=float, default=3)
    p.add_argument("--ready", help="a file written once the socket is bound")
    p.set_defaults(func=cmd_udp_recv)

    args = ap.parse_args()
    return args.func(args) or 0


if __name__ == "__main__":
    sys.exit(main())
