#!/usr/bin/env bash
# The install step: `cmake --install` of a built tree into a temporary
# DESTDIR, with the default prefix and with --prefix /usr. Every file the
# product installs is checked for its place, mode and content (the unit and
# the report script name `hip` under the prefix used), the velsh link, and
# the unit with `systemd-analyze verify` against the installed tree, and
# what the installed unit does at each way the daemon ends (its restart
# keys read as systemd.service(5) defines them) and at a stop. Never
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

# unit_value <unit> <key>: the key's value in [Service] as systemd takes it,
# the last assignment winning; the *ExitStatus= lists gather every
# assignment's words, an empty assignment clearing those before.
unit_value() {
  awk -v key="$2" '
    /^\[/ { service = ($0 == "[Service]"); next }
    !service || /^[#;]/ { next }
    {
      at = index($0, "=")
      if (at == 0) next
      name = substr($0, 1, at - 1); gsub(/[ \t]+/, "", name)
      if (name != key) next
      value = substr($0, at + 1); gsub(/^[ \t]+|[ \t]+$/, "", value)
      if (key ~ /ExitStatus$/) all = value == "" ? "" : (all == "" ? value : all " " value)
      else all = value
    }
    END { print all }' "$1"
}

# in_list <status or signal> <list>: in the list, a signal with or without
# its "SIG".
in_list() {
  local w
  for w in $2; do
    if [ "$w" = "$1" ] || [ "SIG$w" = "$1" ] || [ "$w" = "SIG$1" ]; then return 0; fi
  done
  return 1
}

# unit_does <unit> <how> <what>: what systemd does with the unit when its
# process ends with exit status <what> (how = exit) or by the signal <what>
# (how = signal), or is stopped by `systemctl stop` (how = stop):
# "restarted", "failed" (left failed) or "inactive" (left stopped).
# systemd.service(5): a clean end is status 0, a SuccessExitStatus= entry,
# or SIGHUP, SIGINT, SIGTERM and SIGPIPE; Restart= picks the ends that
# restart, RestartPreventExitStatus= wins over it and
# RestartForceExitStatus= over both; a stop never restarts.
unit_does() {
  local unit=$1 how=$2 what=$3 clean=no again=no
  if [ "$how" = stop ]; then
    echo inactive
    return
  fi
  local success
  success=$(unit_value "$unit" SuccessExitStatus)
  if [ "$how" = exit ]; then
    if [ "$what" = 0 ] || in_list "$what" "$success"; then clean=yes; fi
  elif in_list "$what" "SIGHUP SIGINT SIGTERM SIGPIPE $success"; then
    clean=yes
  fi
  case "$(unit_value "$unit" Restart):$clean:$how" in
    always:*:* | on-success:yes:* | on-failure:no:* | on-abnormal:no:signal | on-abort:no:signal) again=yes ;;
  esac
  if in_list "$what" "$(unit_value "$unit" RestartPreventExitStatus)"; then again=no; fi
  if in_list "$what" "$(unit_value "$unit" RestartForceExitStatus)"; then again=yes; fi
  if [ $again = yes ]; then
    echo restarted
  elif [ $clean = yes ]; then
    echo inactive
  else
    echo failed
  fi
}

# The daemon's ways to end, with the status it ends with, against what the
# unit must do with each. A restart the daemon asks for and a failure of a
# running daemon start it again; a start that cannot succeed as things are
# (status 1) does not, so a typo is not tried twenty times; a stop stops.
check_unit_policy() {
  local unit=$1 how what want case got
  while IFS='|' read -r how what want case; do
    got=$(unit_does "$unit" "$how" "$what")
    [ "$got" = "$want" ] || fail "$case ($how $what): the unit leaves it $got, not $want"
  done <<'END'
exit|0|restarted|a restart asked for by the manager or a setting, a stuck thread (OSUtils::restartDaemon)
exit|0|restarted|SIGTERM or SIGHUP from outside systemd, the daemon's clean end
exit|1|failed|a start that cannot succeed: settings, device key, profile, platform.json, dataplane.conf, a second daemon
exit|101|restarted|a failure inside the running daemon (exit_process), out of packet buffers
exit|255|restarted|the agent thread or the signal pipe cannot be made
signal|SIGSEGV|restarted|a crash
signal|SIGABRT|restarted|a failed assertion
signal|SIGKILL|restarted|killed, by the kernel's out-of-memory killer or by hand
stop|any|inactive|systemctl stop, velsh service stop
END
  # The stop: SIGTERM to hip alone first, 30 s for its clean end (3-5 s),
  # then whatever still runs is killed.
  local key
  for key in Type=simple KillMode=mixed KillSignal=SIGTERM TimeoutStopSec=30; do
    [ "$(unit_value "$unit" "${key%%=*}")" = "${key#*=}" ] || fail "the unit's ${key%%=*} is not ${key#*=}"
  done
}

# check <destdir> <bindir>: the installed tree of one prefix.
check() {
  local d=$1 bindir=$2
  mode "$d$bindir/hip" 755
  [ -L "$d$bindir/velsh" ] && [ "$(readlink "$d$bindir/velsh")" = hip ] ||
    fail "$d$bindir/velsh is not a link to hip"
  "$d$bindir/hip" -V | grep -q '^velomar v' || fail "the installed hip does not run"
  # The status of a start that cannot succeed, from the daemon itself: no
  # profile at all, in a mount namespace of its own with empty /opt and /run
  # (its pid file), so no other daemon on this machine is met, and in this
  # check's folder (without a profile the daemon's files are made there).
  local out rc
  out=$(cd "$work" && unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /opt &&
                                        mount -t tmpfs tmpfs /run && exec "$1" </dev/null' sh "$d$bindir/hip" 2>&1)
  rc=$?
  [ $rc -eq 1 ] && [[ $out == *"hip: no device profile found"* ]] ||
    fail "hip without a profile: status $rc, not 1: $out"

  local unit=$d/etc/systemd/system/velomar.service
  mode "$unit" 644
  grep -qx "ExecStart=$bindir/hip" "$unit" || fail "the unit does not start $bindir/hip"
  sed "s#@VELOMAR_BINDIR@#$bindir#" "$src/velomar.service.in" >"$work/unit"
  same "$work/unit" "$unit"
  check_unit_policy "$unit"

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
