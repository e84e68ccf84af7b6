#!/usr/bin/env bash
# tools/test.sh with its steps stood in for: the ThreadSanitizer run comes
# after the sanitizer tree's tests whether they passed or not, both get the
# script's arguments, and the script fails when either run failed.
# Usage: ci_script_check.sh <source tree>
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/tools" "$work/tree/build/test" "$work/bin"
cp "$src/tools/test.sh" "$work/tree/tools/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/tools/install-deps.sh"
# The stand-ins log what ran; STUB_FAIL names the step that fails.
cat >"$work/tree/tools/build.sh" <<'EOF'
#!/bin/sh
echo "build $*" >>"$STUB_LOG"
[ "$1" = tsan ] && [ "$STUB_FAIL" = tsan ] && exit 1
exit 0
EOF
cat >"$work/bin/ctest" <<'EOF'
#!/bin/sh
echo "ctest $*" >>"$STUB_LOG"
[ "$STUB_FAIL" = asan ] && exit 8
exit 0
EOF
chmod +x "$work/tree/tools/"*.sh "$work/bin/ctest"

failed=0
# fail-step expected-status
while read -r fail want; do
  export STUB_LOG="$work/log.$fail" STUB_FAIL=$fail
  : >"$STUB_LOG"
  PATH="$work/bin:$PATH" "$work/tree/tools/test.sh" -R Some >/dev/null 2>&1
  got=$?
  expect=$(printf 'build test\nctest -j %s --output-on-failure --timeout 600 -R Some\nbuild tsan -R Some' "$(nproc)")
  if [ "$got" != "$want" ] || [ "$(cat "$STUB_LOG")" != "$expect" ]; then
    echo "with $fail failing: status $got (want $want), steps:"
    cat "$STUB_LOG"
    failed=1
  fi
done <<'EOF'
none 0
asan 8
tsan 1
EOF
exit "$failed"
