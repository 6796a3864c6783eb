#!/bin/sh
# Uses the installed Debian packages as a new user would: the tools on PATH
# with the installed driver, cnetsim on a pty, the manual pages, the
# gateway's user and configuration, a C program built against the
# installed header with pkg-config and with find_package, and the Python
# package under Debian's python3 against cnetsim on a pty.
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d)
sim=""
trap '[ -z "$sim" ] || kill $sim 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM

fail() {
  echo "installed packages: $*" >&2
  exit 1
}

# The installed tools, not the build's.
[ "$(command -v cnetctl)" = /usr/bin/cnetctl ] || fail "cnetctl is not /usr/bin/cnetctl"
cnetctl info | grep -q "/usr/lib/.*/libcnetdriver.so.0" || fail "cnetctl did not load the packaged driver"

echo "\$ cnetctl read D0 4"
cnetctl read D0 4 --quiet | tee "$work/read"
grep -q "^D0 " "$work/read" || fail "cnetctl read D0 4 showed no D0"

# cnetsim on a pty, read and written through the serial host.
cnetsim --pty "$work/plc" --station 1 --baud 19200 >"$work/cnetsim.log" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -e "$work/plc" ] && break; sleep 0.1; done
[ -e "$work/plc" ] || fail "cnetsim did not start: $(cat "$work/cnetsim.log")"
echo "\$ cnetctl --port PTY write D100 4321 1234 && cnetctl --port PTY read D100 2"
cnetctl --port "$work/plc" --baud 19200 write D100 4321 1234 >/dev/null
cnetctl --port "$work/plc" --baud 19200 read D100 2 --format csv | tee "$work/pty-read"
grep -q "^D100,4321" "$work/pty-read" && grep -q "^D101,1234" "$work/pty-read" ||
  fail "the values written through cnetsim did not read back"
kill "$sim"
wait "$sim" 2>/dev/null || true
sim=""

# The Python package with Debian's python3, from a directory of its own so
# that nothing of the source tree is imported: read and written against
# cnetsim on a pty, and against its own simulator.
cnetsim --pty "$work/plc-py" --station 1 --baud 19200 >"$work/cnetsim-py.log" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -e "$work/plc-py" ] && break; sleep 0.1; done
[ -e "$work/plc-py" ] || fail "cnetsim did not start: $(cat "$work/cnetsim-py.log")"
echo "\$ /usr/bin/python3 -c \"import cnet; ...\""
(cd "$work" && env -u PYTHONPATH /usr/bin/python3 -c "
import cnet
assert cnet.__file__.startswith('/usr/lib/python3/dist-packages/cnet/'), cnet.__file__
with cnet.connect('$work/plc-py', baud=19200) as plc:
    plc.write('D100', [4321, 1234])
    plc.write('D10', 3.5, type='f32')
    assert plc.read('D100', 2) == [4321, 1234] and plc.read('D10', type='f32') == 3.5
    try:
        plc.read('D0', station=9)
    except cnet.NoAnswer as e:
        print('no answer, as expected:', e)
with cnet.Simulator(on='tcp') as sim, cnet.connect(sim) as plc:
    plc.write('M20.7', True)
    assert sim.read('M20.7') is True
print('python3-cnet: read and written through', cnet.__file__)
") || fail "the Python package did not read and write through cnetsim"
kill "$sim"
wait "$sim" 2>/dev/null || true
sim=""
(cd "$work" && env -u PYTHONPATH /usr/bin/python3 -m cnet read D0 4 >"$work/py-read") ||
  fail "python3 -m cnet read D0 4 failed"
grep -q "^D0 " "$work/py-read" || fail "python3 -m cnet read D0 4 showed no D0"

# Manual pages, rendered from where man finds them.
for page in cnetctl.1 cnetsim.1 cnetgw.1 cnetgw.toml.5 cnet_driver.3; do
  name=${page%.*}
  section=${page##*.}
  file=$(man -w "$section" "$name") || fail "man finds no $name($section)"
  warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings $name($section): $warnings"
done

# The dissector where Wireshark loads global Lua plugins.
ls /usr/lib/*/wireshark/plugins/cnet.lua >/dev/null 2>&1 || fail "the Wireshark dissector cnet.lua is not installed"

# Bash completion where bash-completion loads it.
for command in cnetctl cnetsim cnetgw; do
  [ -r "/usr/share/bash-completion/completions/$command" ] || fail "no completion for $command"
done

# The gateway: its user in the serial devices' group, its configuration.
getent passwd cnetgw >/dev/null || fail "the system user cnetgw was not created"
id -nG cnetgw | grep -qw dialout || fail "cnetgw is not in the dialout group"
cnetgw --check /etc/cnet/cnetgw.toml >/dev/null || fail "cnetgw --check /etc/cnet/cnetgw.toml failed"
[ -f /lib/systemd/system/cnetgw.service ] || fail "the systemd unit is missing"
[ -f /lib/systemd/system/cnetgw@.service ] || fail "the systemd template unit cnetgw@.service is missing"

# A C program against the installed header and library.
cmake -DCONSUMER="$(pwd)/tests/consumer" -DWORK="$work/consumer" -DGENERATOR="Unix Makefiles" \
  -P tests/consumer/build_and_run.cmake
echo "installed packages: all checks passed"
