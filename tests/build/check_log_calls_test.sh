#!/usr/bin/env bash
# tools/check_log_calls.sh over logcalls/, a small source tree with a
# hand-written pair and log macros of a file's own beside statements and
# macros that keep to the rule (a comment, the macros, a lookalike function
# and lookalike macros) and the logging code's own header, which may call
# the functions: it must fail with each refusal below, once, and report
# nothing else.
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/expect_refusals.sh" check_log_calls "$here/../../tools/check_log_calls.sh" "$here/logcalls" <<'CASES'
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
