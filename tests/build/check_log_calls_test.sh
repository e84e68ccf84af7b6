#!/usr/bin/env bash
# tools/check_log_calls.sh over logcalls/, a small source tree with a
# hand-written pair and log macros of a file's own beside statements and
# macros that keep to the rule (and the logging code itself, which may call
# the functions): it must fail with each refusal below and report nothing
# else.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$("$here/../../tools/check_log_calls.sh" "$here/logcalls" 2>&1)
rc=$?
fail=0
if ((rc != 1)); then
  echo "exit status $rc, wanted 1"
  fail=1
fi
wanted=0
while IFS= read -r want; do
  [[ -z "$want" || "$want" == \#* ]] && continue
  wanted=$((wanted + 1))
  if [[ "$out" != *"check_log_calls: $want"* ]]; then
    echo "not reported: $want"
    fail=1
  fi
done <<'CASES'
# the check and the line of a hand-written pair, and a bare check before a dump
protocol/pair.cpp:5: logger_wouldSend called directly
protocol/pair.cpp:6: logger_log called directly
protocol/pair.cpp:7: hip_rx_log_would_send called directly
# a file's own log macros, whatever their LOG part
usermode/own_macro.cpp:4: log macro ESP_LOG of its own
usermode/own_macro.cpp:5: log macro DE_LOGF_AS of its own
usermode/own_macro.cpp:6: log macro LOG_TX of its own
FAILED
CASES
# Each refusal once: not the comment, the macros, the lookalike function, the
# lookalike macros or the logging code's own header.
reported=$(grep -c '^check_log_calls: ' <<<"$out")
if ((reported != wanted)); then
  echo "$reported lines reported, wanted $wanted"
  fail=1
fi
if ((fail)); then
  printf 'the check said:\n%s\n' "$out"
  exit 1
fi
echo "the log call check refuses each case"
