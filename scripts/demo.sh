#!/bin/sh
# The main job: builds everything, starts cnetsim on a pty, and runs a short
# cnetctl session against it through the real serial host.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target cnetdriver cnetctl cnetsim

bin=build/bin
work=$(mktemp -d)
link="$work/plc"
"$bin/cnetsim" --pty "$link" --station 1 --baud 19200 >"$work/cnetsim.log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
for _ in $(seq 300); do [ -e "$link" ] && break; sleep 0.1; done
[ -e "$link" ] || { cat "$work/cnetsim.log"; echo "cnetsim did not start" >&2; exit 1; }
head -n 1 "$work/cnetsim.log"

ctl() {
  echo
  echo "\$ cnetctl $*"
  "$bin/cnetctl" "$@" --port "$link" --baud 19200
}

ctl write D100 1234 5678 4321
ctl read D100 3 --trace
ctl write D110 -2.5 --type f32
ctl read D110 --type f32
ctl write M20.3 1
ctl read M20.0 8
ctl write TX5 1
ctl read TX5 --format json
ctl poll D100 2 --count 3 --interval 200

kill "$sim"
wait "$sim" 2>/dev/null || true
echo
tail -n +2 "$work/cnetsim.log"
