#!/usr/bin/env python3
"""Whether TCP segments reached the receiver in the order they were sent.

Usage: stream_order.py <sent> <received>
Each file holds a line per captured data segment, in capture order:
"source port|raw sequence number|length|timestamp value". The sender's
segments may be super-frames that the path cuts into several; each
received segment is found in the sent one of its stream that has its
timestamp value and holds its first byte (a retransmission carries a
later timestamp value, so it is a sending of its own). A segment found
in a sending made before one already received came out of order, as did
one behind a later part of the same sending. Segments a capture missed
are skipped: they cannot show an order.
Prints "ok ..." and exits 0, or names the first segments out of order
and exits 1.
"""
import sys
from collections import defaultdict


def read(path):
    with open(path) as f:
        for line in f:
            fields = line.strip().split("|")
            if len(fields) != 4 or not all(fields[:3]):
                continue
            if not fields[3]:
                sys.exit(f"{path}: a segment without a timestamp: {line.strip()}")
            port, seq, length, tsval = (int(x) for x in fields)
            yield port, seq, length, tsval


def main(sent_path, received_path):
    # Per stream: timestamp value -> [(first byte, end, index of the sending)]
    sendings = defaultdict(lambda: defaultdict(list))
    first_seq = {}
    for index, (port, seq, length, tsval) in enumerate(read(sent_path)):
        base = first_seq.setdefault(port, seq)
        start = (seq - base) % 2**32
        sendings[port][tsval].append((start, start + length, index))

    high = {}  # per stream: the latest sending received, and its last byte seen
    found = missing = 0
    errors = []
    for port, seq, length, tsval in read(received_path):
        if port not in first_seq:
            missing += 1
            continue
        start = (seq - first_seq[port]) % 2**32
        matches = [i for s, e, i in sendings[port].get(tsval, ()) if s <= start < e]
        if not matches:
            missing += 1
            continue
        found += 1
        latest, last_start = high.get(port, (-1, -1))
        # The same bytes sent twice within one timestamp tick: take the
        # sending that keeps the order, if one does.
        later = [i for i in matches if i >= latest]
        index = min(later) if later else max(matches)
        if index < latest or (index == latest and start <= last_start):
            errors.append(f"stream {port}: bytes {start}+{length} (timestamp {tsval}) came after later ones")
            continue
        high[port] = (index, start)
    if errors:
        print(f"{len(errors)} segments out of order, e.g. " + "; ".join(errors[:3]))
        return 1
    if found == 0:
        print(f"no received segment was found among the sent ones ({missing} not found)")
        return 1
    print(f"ok {found} segments of {len(high)} streams in order ({missing} not in both captures)")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
