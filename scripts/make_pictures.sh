#!/bin/sh
# Remakes the documentation's pictures from a build: the status page
# (docs/img/status_page.png, headless Chromium against cnetgw, which polls
# cnetsim and publishes to Debian's mosquitto, all on loopback), and, as
# text in the pages, a scan table and a capture as tshark shows it with the
# project's dissector (docs/cnetctl.md, between "make_pictures" markers).
#
#   scripts/make_pictures.sh [BUILD_DIR]      (default: build)
#
# Needs chromium, mosquitto and tshark on PATH (scripts/setup.sh installs
# them) and /usr/bin/python3.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/bin
gw=$(cd "$bin" && pwd)/cnetgw
for tool in cnetsim cnetctl cnetgw; do
  [ -x "$bin/$tool" ] || { echo "make_pictures: $bin/$tool is not built" >&2; exit 1; }
done
browser=$(command -v chromium || command -v chromium-browser || command -v google-chrome || true)
[ -n "$browser" ] || { echo "make_pictures: no chromium on PATH" >&2; exit 1; }
command -v mosquitto >/dev/null || { echo "make_pictures: no mosquitto on PATH" >&2; exit 1; }
command -v tshark >/dev/null || { echo "make_pictures: no tshark on PATH" >&2; exit 1; }

work=$(mktemp -d /tmp/cnet-pictures.XXXXXX)
# The pty's link has a name of its own, so that the pictures are the same
# from run to run; cnetsim holds LINK.lock, so a second run at once is refused.
plc=/tmp/cnet-pictures-plc
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  limit=$1; shift
  i=0
  while ! "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -le $((limit * 10)) ] || { echo "make_pictures: gave up waiting for: $*" >&2; exit 1; }
    sleep 0.1
  done
}
# replace PAGE NAME FILE: the text between the page's markers for NAME
replace() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import pathlib, sys
page, name, text = pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3]).read_text()
begin, end = f"<!-- make_pictures {name}: begin -->", f"<!-- make_pictures {name}: end -->"
head, rest = page.read_text().split(begin, 1)
_, tail = rest.split(end, 1)
page.write_text(f"{head}{begin}\n```text\n{text.rstrip()}\n```\n{end}{tail}")
PY
}

# A line of three stations, two of which answer; words that move on their own.
"$bin/cnetsim" --pty "$plc" --station 1,2 \
  --live D100=sine:200..800/20s --live D102=counter:0..65535/1s --live 2:D7=walk:0..1000/2s \
  >"$work/cnetsim.log" 2>&1 &
pids="$pids $!"
wait_for 10 test -e "$plc"
"$bin/cnetctl" --quiet -p "$plc" write D101 8 >/dev/null
"$bin/cnetctl" --quiet -p "$plc" write -t ascii D200 BATCH-42 >/dev/null

# The scan table, and a capture of a read, a write and a read of an absent station.
"$bin/cnetctl" --quiet -p "$plc" scan --stations 1-4 >"$work/scan.txt" 2>/dev/null
"$bin/cnetctl" --quiet -p "$plc" --capture "$work/line.pcap" read D100 2 >/dev/null
"$bin/cnetctl" --quiet -p "$plc" --capture "$work/write.pcap" write D300 1234 >/dev/null
"$bin/cnetctl" --quiet -p "$plc" --capture "$work/silent.pcap" --station 3 --retries 1 --timeout 100 read D0 \
  >/dev/null 2>&1 || true
lua=tools/wireshark/cnet.lua
{
  echo "\$ tshark -X lua_script:$lua -r line.pcap"
  tshark -X "lua_script:$lua" -r "$work/line.pcap" 2>/dev/null
  echo "\$ tshark -X lua_script:$lua -r write.pcap"
  tshark -X "lua_script:$lua" -r "$work/write.pcap" 2>/dev/null
  echo "\$ tshark -X lua_script:$lua -r line.pcap -V -O cnet -Y 'frame.number == 2'"
  tshark -X "lua_script:$lua" -r "$work/line.pcap" -V -O cnet -Y 'frame.number == 2' 2>/dev/null
} >"$work/tshark.txt"
replace docs/cnetctl.md scan "$work/scan.txt"
replace docs/cnetctl.md tshark "$work/tshark.txt"

# The broker, the gateway with its status page, then the browser.
mqtt=$(free_port)
http=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids="$pids $!"
cat >"$work/cnetgw.toml" <<TOML
name = "cabinet-1"
driver = "$PWD/$build/lib/libcnetdriver.so"
silent_after_scans = 2
silent_interval_ms = 2000

[http]
listen = "127.0.0.1:$http"

[mqtt]
uri = "mqtt://127.0.0.1:$mqtt"

[[line]]
name = "line1"
port = "$plc"
baud = 19200
timeout_ms = 100

  [[line.station]]
  number = 1
    [[line.station.tag]]
    name = "tank_level"
    address = "D100"
    scale = 0.1
    unit = "m"
    scan_ms = 500
    writable = true
    [[line.station.tag]]
    name = "pump_running"
    address = "D101.3"
    [[line.station.tag]]
    name = "strokes"
    address = "D102"
    [[line.station.tag]]
    name = "batch"
    address = "D200"
    type = "ascii"
    length = 8

  [[line.station]]
  number = 2
    [[line.station.tag]]
    name = "flow"
    address = "D7"
    scale = 0.01
    unit = "m3/h"
    scan_ms = 500

  [[line.station]]
  number = 3
    [[line.station.tag]]
    name = "valve_position"
    address = "D0"
TOML
wait_for 10 /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $mqtt), 1)"
# In the work folder, where its command record and any freezes go.
(cd "$work" && exec "$gw" "$work/cnetgw.toml") >"$work/cnetgw.log" 2>&1 &
pids="$pids $!"
# Until station 3 is silent and every tag of the others has a good value.
wait_for 30 /usr/bin/python3 -c "import urllib.request, sys; sys.exit(b'silent' not in urllib.request.urlopen('http://127.0.0.1:$http/api/v1/lines/line1/stations', timeout=2).read())"
sleep 3
profile="$work/chromium"
sandbox=""
[ "$(id -u)" != 0 ] || sandbox="--no-sandbox"  # Chromium refuses to run as root with its sandbox
mkdir -p docs/img
# shellcheck disable=SC2086
"$browser" --headless --disable-gpu --disable-quic --no-first-run --hide-scrollbars $sandbox \
  --user-data-dir="$profile" --window-size=1440,576 --virtual-time-budget=3000 \
  --screenshot="$PWD/docs/img/status_page.png" "http://127.0.0.1:$http/" >"$work/chromium.log" 2>&1 ||
  { cat "$work/chromium.log" >&2; exit 1; }
echo "make_pictures: docs/img/status_page.png, and the scan and tshark views in docs/cnetctl.md"
