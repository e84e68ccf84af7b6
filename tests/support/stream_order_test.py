#!/usr/bin/env python3
"""The stream order check on hand-made captures."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SEQ0 = 2**32 - 3000  # the numbers wrap inside the stream


def lines(segments):
    return "".join(f"{port}|{(SEQ0 + seq) % 2**32}|{length}|{ts}\n" for port, seq, length, ts in segments)


class StreamOrder(unittest.TestCase):
    def check(self, sent, received):
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for name, segments in (("sent", sent), ("received", received)):
                paths.append(os.path.join(d, name))
                with open(paths[-1], "w") as f:
                    f.write(segments if isinstance(segments, str) else lines(segments))
            run = subprocess.run([sys.executable, os.path.join(HERE, "stream_order.py"), *paths],
                                 capture_output=True, text=True)
            return run.returncode, run.stdout + run.stderr

    def test_cases(self):
        # Two streams; a super-frame of 3000 bytes at timestamp 1, cut in
        # two on the way; the bytes at 3000 sent again at timestamp 9.
        sent = [(1, 0, 3000, 1), (2, 0, 1000, 1), (1, 3000, 1000, 2), (1, 4000, 1000, 2), (1, 3000, 1000, 9)]
        cases = {
            "in order, cut": (0, [(1, 0, 1500, 1), (1, 1500, 1500, 1), (2, 0, 1000, 1), (1, 3000, 1000, 2),
                                  (1, 4000, 1000, 2)]),
            "streams interleave": (0, [(1, 0, 3000, 1), (1, 3000, 1000, 2), (2, 0, 1000, 1), (1, 4000, 1000, 2)]),
            "a lost segment sent again": (0, [(1, 0, 3000, 1), (2, 0, 1000, 1), (1, 4000, 1000, 2),
                                             (1, 3000, 1000, 9)]),
            "some not captured": (0, [(1, 0, 1500, 1), (1, 4000, 1000, 2), (7, 0, 10, 1), (1, 0, 10, 5)]),
            "two sendings swapped": (1, [(1, 0, 3000, 1), (1, 4000, 1000, 2), (1, 3000, 1000, 2)]),
            "a super-frame's parts swapped": (1, [(1, 1500, 1500, 1), (1, 0, 1500, 1)]),
            "a first sending after its resend": (1, [(1, 3000, 1000, 9), (1, 3000, 1000, 2)]),
            "nothing found": (1, [(1, 0, 10, 7)]),
        }
        for name, (want, received) in cases.items():
            with self.subTest(name):
                rc, out = self.check(sent, received)
                self.assertEqual(rc, want, out)
                if want:
                    self.assertNotIn("ok ", out)

    def test_the_same_bytes_twice_in_one_tick_keep_the_order(self):
        sent = [(1, 0, 1000, 1), (1, 1000, 1000, 1), (1, 0, 1000, 1)]
        self.assertEqual(self.check(sent, [(1, 1000, 1000, 1), (1, 0, 1000, 1)])[0], 0)

    def test_a_segment_without_a_timestamp_is_refused(self):
        rc, out = self.check([(1, 0, 10, 1)], "1|5|10|\n")
        self.assertNotEqual(rc, 0)
        self.assertIn("without a timestamp", out)


if __name__ == "__main__":
    unittest.main()
