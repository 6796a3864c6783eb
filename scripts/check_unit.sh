#!/bin/sh
# Checks the gateway's systemd unit with systemd-analyze: verify (its
# settings, the program it starts, its manual page) and security (the
# exposure of the hardened unit at most 2.5). A template (cnetgw@.service)
# is checked as an instance, and each of its instances must read a file
# and keep a state directory of its own (%i in both).
#   scripts/check_unit.sh UNIT             an installed unit, as it stands
#   scripts/check_unit.sh UNIT CNETGW      a unit of the source tree, with
#                                          ExecStart pointed at a built cnetgw
#                                          (its manual page is not installed)
# Where systemd runs the machine and the unit is installed, also
#   scripts/check_unit.sh --start          starts cnetgw.service, checks that
#                                          it runs and takes a reload, and stops it
set -eu
most=2.5

fail() {
  echo "check_unit: $*" >&2
  exit 1
}

command -v systemd-analyze >/dev/null 2>&1 || fail "systemd-analyze is not installed (Debian's systemd)"

if [ "${1:-}" = --start ]; then
  [ -d /run/systemd/system ] || fail "systemd does not run this machine: nothing to start"
  systemctl daemon-reload
  systemctl start cnetgw.service || fail "cnetgw.service did not start: $(journalctl -u cnetgw.service -n 20 --no-pager)"
  sleep 2
  systemctl is-active --quiet cnetgw.service || fail "cnetgw.service stopped: $(journalctl -u cnetgw.service -n 20 --no-pager)"
  pid=$(systemctl show -p MainPID --value cnetgw.service)
  systemctl reload cnetgw.service || fail "cnetgw.service did not take a reload"
  sleep 1
  [ "$(systemctl show -p MainPID --value cnetgw.service)" = "$pid" ] ||
    fail "cnetgw.service restarted on a reload: $(journalctl -u cnetgw.service -n 20 --no-pager)"
  systemctl stop cnetgw.service
  echo "check_unit: cnetgw.service started, ran, took a reload and stopped"
  exit 0
fi

[ $# -ge 1 ] || fail "usage: scripts/check_unit.sh UNIT [CNETGW] | --start"
unit=$1
[ -f "$unit" ] || fail "no unit $unit"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
name=$(basename "$unit")
case $name in
*@.service)
  # One gateway per instance: its own configuration, its own spool and
  # command record, never another instance's.
  grep -q '^ExecStart=[^ ]* [^ ]*%i\.toml$' "$unit" || fail "$unit: ExecStart does not read the instance's own %i.toml"
  grep -q '^StateDirectory=.*/%i$' "$unit" || fail "$unit: StateDirectory is not the instance's own (…/%i)"
  grep -q '^WorkingDirectory=.*/%i$' "$unit" || fail "$unit: WorkingDirectory is not the instance's state directory"
  name=${name%@.service}@check.service
  ;;
esac

if [ $# -ge 2 ]; then
  [ -x "$2" ] || fail "$2 is not an executable cnetgw"
  program=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  sed "s#^ExecStart=/usr/bin/cnetgw #ExecStart=$program #" "$unit" >"$work/$name"
  verify_options="--man=no"
else
  cp "$unit" "$work/$name"
  verify_options=""
fi
# shellcheck disable=SC2086
(cd "$work" && systemd-analyze verify $verify_options "./$name") >"$work/verify.log" 2>&1 ||
  fail "systemd-analyze verify $unit: $(cat "$work/verify.log")"
# Anything it says is a finding, also where it exits 0.
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify $unit: $(cat "$work/verify.log")"

(cd "$work" && systemd-analyze security --offline=true --no-pager "./$name") >"$work/security.log" 2>&1 ||
  fail "systemd-analyze security $unit: $(tail -n 5 "$work/security.log")"
level=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$work/security.log")
[ -n "$level" ] || fail "systemd-analyze security $unit gave no exposure level: $(tail -n 5 "$work/security.log")"
if ! awk -v level="$level" -v most="$most" 'BEGIN { exit !(level <= most) }'; then
  grep "✗" "$work/security.log" >&2 || true
  fail "$unit is exposed at $level, more than $most"
fi
echo "check_unit: $unit verified; exposure $level (at most $most)"
