#!/usr/bin/env python3
"""Packets for the overlay's end-to-end tests, sent from a stranger's place
on the underlay, and a counted UDP stream for the hosts behind the daemons.

  summary PCAP                 the captured payloads of the HIP port, one a line
  flood PCAP --to A[,B]        junk made from the captured packets, at a rate
  replay PCAP --kind K         the captured packets of a kind, sent again
  i1-flood --to A --net N ...  spoofed I1s from addresses of N nobody holds
  udp-send --to A              a counted stream of numbered datagrams
  udp-recv --bind A            counts them: received, distinct, duplicates

The capture is a classic pcap of Ethernet frames (tshark -F pcap). The HIP
port carries three kinds of UDP payload, told apart by the first 32-bit
word: 0 a HIP control packet (the HIP packet from byte 4), 0xffffffff an
encapsulated ICMP error, anything else the SPI of an ESP packet.
"""

import argparse
import ipaddress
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


def checksum16(data):
    """The Internet checksum of `data`."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def hip_i1(sender_hit, receiver_hit):
    """A HIP I1 as the UDP payload of the HIP port: the zero marker, then
    next header 59, length 4 (40 bytes), type 1, version 1 with the fixed
    reserved bit, zero checksum and controls, and the two HITs."""
    return (b"\0\0\0\0" + bytes([59, 4, 1, 0x11, 0, 0, 0, 0]) + socket.inet_pton(socket.AF_INET6, sender_hit) +
            socket.inet_pton(socket.AF_INET6, receiver_hit))


def ipv4_udp(src, dst, sport, dport, payload):
    """An IPv4 datagram with its UDP checksum; the kernel fills in the IP
    header's checksum and identification."""
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    length = 8 + len(payload)
    pseudo = s + d + struct.pack("!BBH", 0, 17, length)
    udp = struct.pack("!HHHH", sport, dport, length, 0) + payload
    check = checksum16(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", check) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + length, 0, 0, 64, 17, 0, s, d)
    return ip + udp


def spoofed_sources(net, exclude):
    """The host addresses of `net` but those given: the ones no host on the
    segment holds, so nobody answers the ARP for them."""
    taken = {ipaddress.ip_address(a) for a in exclude}
    out = [str(a) for a in ipaddress.ip_network(net, strict=False).hosts() if a not in taken]
    if not out:
        raise SystemExit(f"no free address in {net}")
    return out


def in_own_namespace(registry="/run/netns"):
    """Whether this process runs in a network namespace that `ip netns`
    made (a test's; "default" is the host's own where a daemon registered
    it): spoofed floods go out only from there, never from the host's."""
    try:
        mine = os.stat("/proc/self/ns/net")
        names = os.listdir(registry)
    except OSError:
        return False
    for name in names:
        if name == "default":
            continue
        try:
            st = os.stat(os.path.join(registry, name))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (mine.st_dev, mine.st_ino):
            return True
    return False


def paced_count(rate, seconds, send, clock=time.monotonic, sleep=time.sleep):
    """Calls send(i) for i = 0, 1, ... at `rate` a second until `seconds`
    have passed, at most rate * seconds times, in batches of a millisecond
    (a sleep alone is too coarse for tens of thousands a second); returns
    (calls, seconds taken). A machine that cannot keep up sends as fast as
    it can: the rate it reached is the calls over the seconds."""
    limit = int(rate * seconds)
    start = clock()
    n = 0
    batch = max(1, int(rate / 1000))
    while n < limit:
        now = clock()
        if now - start >= seconds:
            break
        due = min(limit, int((now - start) * rate) + 1)
        if due <= n:
            sleep(min(n / rate - (now - start), 0.001))
            continue
        for _ in range(min(due - n, batch)):
            send(n)
            n += 1
    return n, clock() - start


def cmd_i1_flood(args):
    if not in_own_namespace():
        print("i1-flood: runs only in a network namespace of its own, not the host's", file=sys.stderr)
        return 2
    # Bounded whatever the caller asks: a flood that stops by itself.
    if not 0 < args.rate <= 200000 or not 0 < args.seconds <= 300:
        print("i1-flood: --rate up to 200000 a second, --seconds up to 300", file=sys.stderr)
        return 2
    rng = random.Random(args.seed)
    payload = hip_i1(args.sender_hit, args.receiver_hit)
    sources = spoofed_sources(args.net, [args.to] + [a for a in args.exclude.split(",") if a])
    # One datagram per source and a few ports, made before the clock runs.
    packets = [ipv4_udp(s, args.to, rng.randrange(1024, 65536), args.port, payload) for s in sources for _ in range(4)]
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    to = (args.to, 0)
    errors = 0
    picks = [rng.randrange(len(packets)) for _ in range(65536)]

    def send(i):
        nonlocal errors
        try:
            sock.sendto(packets[picks[i & 0xFFFF]], to)
        except OSError as e:  # a full queue of the sending link
            if e.errno not in (11, 105):
                raise
            errors += 1

    n, took = paced_count(args.rate, args.seconds, send)
    print(f"sent {n - errors} errors {errors} seconds {took:.2f} rate {(n - errors) / max(took, 1e-9):.0f}"
          f" asked {args.rate:.0f} sources {len(sources)}")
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

    p = sub.add_parser("i1-flood", help="spoofed I1s from addresses of the segment that nobody holds")
    p.add_argument("--to", required=True, help="the responder's underlay address (IPv4)")
    p.add_argument("--net", required=True, help="the segment the sources are drawn from, e.g. 172.31.250.0/24")
    p.add_argument("--exclude", default="", help="addresses of the segment in use, comma-separated")
    p.add_argument("--sender-hit", required=True, help="the initiator's HIT the I1s name")
    p.add_argument("--receiver-hit", required=True, help="the responder's HIT")
    p.add_argument("--rate", type=float, default=10000)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--seed", type=int, default=int.from_bytes(os.urandom(4), "big"))
    p.set_defaults(func=cmd_i1_flood)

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
