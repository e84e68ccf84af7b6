#!/usr/bin/env bash
# Checks that every log statement under src/ goes through the logging
# headers' macros (QVL_LOG, QVL_LOGF and their kin in
# vantor-common/qvl-basic/log/BasicLog.h; HIP_RX_LOGF and its kin in
# util/hip_rx_log.h). The macros ask before the line is built and pass the
# statement's own line to the rate limiter; a hand-written pair drifts from
# both. Outside the logging code it fails on
#  - a call of logger_wouldSend, logger_log or hip_rx_log_would_send;
#  - a function-like macro of a file's own whose name has a LOG or LOGF part
#    (FOO_LOG, BAR_LOGF_AS, LOG_TX; not LOGLEVEL or CATALOG).
# What follows // on a line is not read.
#   tools/check_log_calls.sh [<source folder>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${1:-$root/src}
src=${src%/}

# The logging code itself: the macros and the functions behind them.
declare -A logging=(
  [vantor-common/qvl-basic/log/BasicLog.h]=1
  [vantor-common/qvl-basic/log/BasicLog.cpp]=1
  [util/hip_rx_log.h]=1
  [util/hip_rx_log.cpp]=1
  [util/hip_util_log.cpp]=1
)

calls='(^|[^[:alnum:]_])(logger_wouldSend|logger_log|hip_rx_log_would_send)[[:space:]]*\('
macros='^[[:space:]]*#[[:space:]]*define[[:space:]]+(([[:alnum:]_]*_)?LOGF?(_[[:alnum:]_]*)?)\('

fail=0
refuse() {
  echo "check_log_calls: $1:$2: $3" >&2
  fail=1
}

# Only the lines that name one of the functions or define a macro are read
# closely.
while IFS= read -r hit; do
  rel=${hit#"$src"/}
  rel=${rel%%:*}
  [[ -n "${logging[$rel]+x}" ]] && continue
  rest=${hit#"$src/$rel":}
  n=${rest%%:*}
  code=${rest#*:}
  code=${code%%//*}
  if [[ "$code" =~ $calls ]]; then
    refuse "$rel" "$n" "${BASH_REMATCH[2]} called directly: log through QVL_LOGF or HIP_RX_LOGF and their kin"
  elif [[ "$code" =~ $macros ]]; then
    refuse "$rel" "$n" "log macro ${BASH_REMATCH[1]} of its own: use the logging headers' macros"
  fi
done < <(grep -rnE -e 'logger_wouldSend|logger_log|hip_rx_log_would_send' -e '#[[:space:]]*define' "$src" \
  --include='*.h' --include='*.hpp' --include='*.c' --include='*.cc' --include='*.cpp' | sort -t: -k1,1 -k2,2n || true)

if ((fail)); then
  echo "check_log_calls: FAILED" >&2
  exit 1
fi
echo "check_log_calls: log statements go through the logging headers' macros"
