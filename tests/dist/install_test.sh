#!/usr/bin/env bash
# The install step: `cmake --install` of a built tree into a temporary
# DESTDIR, with the default prefix and with --prefix /usr. Every file the
# product installs is checked for its place, mode and content (the unit and
# the report script name `hip` under the prefix used), the velsh link, and
# the unit with `systemd-analyze verify` against the installed tree. Never
# touches the machine's own /etc, /usr or /opt.
# Usage: install_test.sh <build tree>
# Exits 77 (skipped) without root or systemd-analyze.
set -uo pipefail
tree=$1
src=$(cd "$(dirname "$0")/../../dist" && pwd)

if [ "$(id -u)" -ne 0 ] || ! command -v systemd-analyze >/dev/null; then
  echo "needs root and systemd-analyze: skipped"
  exit 77
fi

work=$(mktemp -d /tmp/velomar-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# mode <path> <octal>: a regular file (not a link) with that mode.
mode() {
  if [ ! -f "$1" ] || [ -L "$1" ]; then
    fail "$1 is not a regular file"
  elif [ "$(stat -c %a "$1")" != "$2" ]; then
    fail "$1 has mode $(stat -c %a "$1"), not $2"
  fi
}

same() {
  cmp -s "$1" "$2" || fail "$2 differs from $1"
}

# check <destdir> <bindir>: the installed tree of one prefix.
check() {
  local d=$1 bindir=$2
  mode "$d$bindir/hip" 755
  [ -L "$d$bindir/velsh" ] && [ "$(readlink "$d$bindir/velsh")" = hip ] ||
    fail "$d$bindir/velsh is not a link to hip"
  "$d$bindir/hip" -V | grep -q '^velomar v' || fail "the installed hip does not run"

  local unit=$d/etc/systemd/system/velomar.service
  mode "$unit" 644
  grep -qx "ExecStart=$bindir/hip" "$unit" || fail "the unit does not start $bindir/hip"
  sed "s#@VELOMAR_BINDIR@#$bindir#" "$src/velomar.service.in" >"$work/unit"
  same "$work/unit" "$unit"

  local report=$d/opt/qvl/bin/qvl-sendreport.sh
  mode "$report" 755
  sed "s#@VELOMAR_BINDIR@#$bindir#" "$src/qvl-sendreport.sh.in" >"$work/report"
  same "$work/report" "$report"
  sh -n "$report" || fail "$report is not valid sh"

  mode "$d/usr/bin/plat_utils.sh" 755
  same "$src/plat_utils.sh" "$d/usr/bin/plat_utils.sh"
  bash -n "$d/usr/bin/plat_utils.sh" || fail "plat_utils.sh is not valid bash"
  mode "$d/opt/qvl/profiles/.factory/velomar-constants.sh" 644
  same "$src/velomar-constants.sh" "$d/opt/qvl/profiles/.factory/velomar-constants.sh"

  # Nothing else lands outside the prefix's folders and the fixed paths.
  local extra
  extra=$(cd "$d" && find . -type f -o -type l | sed 's#^\.##' | grep -v -x -e "$bindir/hip" -e "$bindir/velsh" \
    -e /etc/systemd/system/velomar.service -e /opt/qvl/bin/qvl-sendreport.sh -e /usr/bin/plat_utils.sh \
    -e /opt/qvl/profiles/.factory/velomar-constants.sh)
  [ -z "$extra" ] || fail "unexpected files installed: $extra"

  # The unit as systemd reads it, with the installed tree as root; the
  # system's own units (sysinit.target and the like) are lent to it in a
  # mount namespace of this check's own. A warning fails too.
  mkdir -p "$d/usr/lib/systemd/system"
  local out
  out=$(unshare -m sh -c 'mount --bind /usr/lib/systemd/system "$1/usr/lib/systemd/system" &&
                          systemd-analyze verify --man=no --root="$1" /etc/systemd/system/velomar.service 2>&1' \
    sh "$d")
  local rc=$?
  [ $rc -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify ($rc): $out"
  rmdir -p --ignore-fail-on-non-empty "$d/usr/lib/systemd/system"
}

DESTDIR=$work/default cmake --install "$tree" >"$work/log" 2>&1 || {
  cat "$work/log"
  fail "install with the default prefix"
}
check "$work/default" /usr/local/bin
DESTDIR=$work/usr cmake --install "$tree" --prefix /usr >"$work/log" 2>&1 || {
  cat "$work/log"
  fail "install with --prefix /usr"
}
check "$work/usr" /usr/bin

if [ $failed -ne 0 ]; then exit 1; fi
echo "ok: installed files, modes, link and unit"
