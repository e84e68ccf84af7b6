#!/bin/sh
# A test program's listing: a parameter of the first suite opens a square
# bracket it does not close, as a JSON parser's table of broken texts does.
cat <<'LISTING'
Values/Parse.
  Takes/0  # GetParam() = "[1 },\"b\":2}"
  Takes/1  # GetParam() = "\"open\\"
Shapes/After.
  Case/one  # GetParam() = one
Plain.
  Works
LISTING
