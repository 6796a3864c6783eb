#!/bin/bash
# The Windows tools on a serial line, under wine: cnetctl.exe drives COM1,
# which a private wine prefix maps onto a Linux pty that the Linux cnetsim
# serves. Checks reads against the simulator's memory, a write read back
# (and in the simulator's state file), the frame trace, and the diagnoses:
# no such port, a busy port, a silent station, the simulator gone. Then
# cnetsim.exe serves COM2 for the Linux cnetctl, and stops on Ctrl-C.
#
#   scripts/check_wine_line.sh [WINDOWS_BUILD_DIR] [LINUX_BUILD_DIR]
#
# Defaults: the win stage's build-win64/project (else build-win64) and
# build. Exit 0 when every check passed, 1 when one failed, 77 when wine or
# one of the builds is missing (skipped).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
default_win=$root/build-win64/project
[ -e "$default_win/bin/cnetctl.exe" ] || default_win=$root/build-win64
win=$(realpath -m "${1:-$default_win}")
linux=$(realpath -m "${2:-$root/build}")
skip() { echo "check_wine_line: skipped: $*"; exit 77; }
command -v wine >/dev/null || skip "wine is not installed (apt-get install wine wine64)"
for f in "$win/bin/cnetctl.exe" "$win/bin/cnetdriver.dll" "$linux/bin/cnetsim" "$linux/bin/cnetctl"; do
    [ -e "$f" ] || skip "$f is missing (build the Windows tools and the Linux ones first)"
done

work=$(mktemp -d /tmp/cnet-wine-line.XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
sim_pid=""
failures=0
cleanup() {
    if [ -n "$sim_pid" ]; then kill -CONT "$sim_pid" 2>/dev/null; kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
    wineserver -k 2>/dev/null  # this prefix's own server only
    rm -rf "$work"
}
trap cleanup EXIT

pass() { echo "  ok    $*"; }
fail() { echo "  FAIL  $*"; failures=$((failures + 1)); }
# expect NAME WANTED_EXITS PATTERN -- command...: the exit code (one of
# WANTED_EXITS, such as 0 or 0|5), and the pattern in what it printed
# (stdout and stderr).
expect() {
    local name=$1 code=$2 pattern=$3
    shift 4
    local out rc
    out=$("$@" 2>&1)
    rc=$?
    if [[ $rc =~ ^($code)$ ]] && grep -qE -- "$pattern" <<<"$out"; then
        pass "$name"
    else
        fail "$name: exit $rc (wanted $code), output:"
        sed 's/^/          /' <<<"$out"
    fi
}
# On a busy machine wine now and then fails to create the process at all
# and hands the name to its shell instead ("ShellExecuteEx failed"): the
# program never ran, so it is started again (at most twice more).
ctl() {
    local out rc tries=0
    while :; do
        out=$(wine "$win/bin/cnetctl.exe" "$@" 2>&1)
        rc=$?
        if grep -q "ShellExecuteEx failed" <<<"$out" && [ "$tries" -lt 2 ]; then
            tries=$((tries + 1))
            sleep 1
            continue
        fi
        printf '%s\n' "$out"
        return "$rc"
    done
}

echo "check_wine_line: wine $(wine --version 2>/dev/null), prefix $WINEPREFIX"
timeout 300 wineboot -i >/dev/null 2>&1 || skip "wineboot could not create a prefix"

# The model: ten words of D0 the simulator starts with.
model=()
for i in $(seq 0 9); do model+=($(( (RANDOM * 7 + i * 4099) % 65536 ))); done
state="$work/plc.json"
{
    printf '{"stations":{"1":{"DW":{'
    for i in $(seq 0 9); do printf '%s"%d":%d' "$([ "$i" -gt 0 ] && echo ,)" "$i" "${model[$i]}"; done
    printf '}}}}\n'
} >"$state"

"$linux/bin/cnetsim" --pty --state "$state" --turnaround 1 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do grep -q '/dev/pts/' "$work/sim.log" && break; sleep 0.1; done
pty=$(grep -o '/dev/pts/[0-9]*' "$work/sim.log" | head -1)
[ -n "$pty" ] || { cat "$work/sim.log"; echo "check_wine_line: cnetsim did not start"; exit 1; }

# wine's mount manager writes dosdevices/com1 from this key (else it points
# it at /dev/ttyS0 again at the next start); the link is set as well.
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$pty" /f >/dev/null 2>&1
wineserver -w
ln -sfn "$pty" "$WINEPREFIX/dosdevices/com1"
for _ in $(seq 20); do
    [ "$(readlink "$WINEPREFIX/dosdevices/com1")" = "$pty" ] && break
    wine cmd /c exit >/dev/null 2>&1
    ln -sfn "$pty" "$WINEPREFIX/dosdevices/com1"
done
echo "check_wine_line: COM1 -> $pty (cnetsim pid $sim_pid)"

# 1. read: the simulator's memory.
want=$(for i in $(seq 0 9); do echo "D$i,${model[$i]}"; done)
got=$(ctl --port COM1 read D0 10 --format csv 2>&1 | tr -d '\r' | tail -n +2 | cut -d, -f1,2)
if [ "$got" = "$want" ]; then pass "read D0 10 gives the simulator's memory"; else
    fail "read D0 10: got"; echo "$got" | sed 's/^/          /'; echo "        wanted"; echo "$want" | sed 's/^/          /'
fi

# 2. write, read back through wine, through Linux, and in the state file.
w=($(( RANDOM % 65536 )) $(( RANDOM % 65536 )) 0 65535)
expect "write D20 four words" 0 "wrote 4 words from D20" -- ctl --port COM1 write D20 "${w[@]}"
got=$(ctl --port COM1 read D20 4 --format csv 2>&1 | tr -d '\r' | tail -n +2 | cut -d, -f2 | tr '\n' ' ')
[ "$got" = "${w[*]} " ] && pass "the write reads back under wine" || fail "read back D20: got '$got', wanted '${w[*]} '"
got=$("$linux/bin/cnetctl" --port "$pty" --quiet read D20 4 --format csv 2>&1 | tail -n +2 | cut -d, -f2 | tr '\n' ' ')
[ "$got" = "${w[*]} " ] && pass "the write reads back from Linux" || fail "Linux read of D20: got '$got'"
got=$(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))["stations"]["1"]["DW"]; print(" ".join(str(d.get(str(a),0)) for a in range(20,24)))' "$state" 2>&1)
[ "$got" = "${w[*]}" ] && pass "the simulator's state file holds the write" || fail "state file D20..D23: '$got'"

# 3. the trace: the request and the accepted answer, as on Linux.
expect "--trace shows the request and the answer" 0 '<- \[frame 1, attempt 1\] <ACK>01rSB.*accepted' -- \
    ctl --port COM1 read D0 2 --trace
expect "--trace shows the request frame" 0 '-> \[frame 1, attempt 1\] <ENQ>01rSB08%DW0000002<EOT>' -- \
    ctl --port COM1 read D0 2 --trace

# 4. the port's own errors.
expect "a missing port is named" 5 'COM7: no such port \(the ports there are .*COM1' -- ctl --port COM7 read D0
expect "the \\\\.\\COMn form opens the same port" 0 "D0 +${model[0]}" -- ctl --port '\\.\COM1' read D0
ctl --port COM1 poll D0 1 --interval 100 --count 40 >/dev/null 2>&1 &
holder=$!
sleep 1.5
expect "a busy port says so" 5 'port busy: COM1 is in use by another program' -- ctl --port COM1 read D0
wait "$holder"
expect "a rate no port takes is refused" 2 'no standard rate' -- ctl --port COM1 --baud 12345 read D0
expect "a tcp:// line says it is Linux's" 5 'not available in the Windows build' -- ctl --port tcp://127.0.0.1:1 read D0

# 5. a silent station: cnetsim stopped, the line still there.
kill -STOP "$sim_pid"
expect "a stopped simulator: no answer" 3 'station 1: no answer within 200 ms \(2 attempts' -- \
    ctl --port COM1 read D0 --timeout 200 --retries 2
kill -CONT "$sim_pid"
expect "after it goes on, the station answers" 0 "D0 +${model[0]}" -- ctl --port COM1 read D0

# 6. the simulator gone in the middle of a poll: the cause is printed.
( sleep 1.5; kill "$sim_pid" ) &
expect "the simulator gone: the port's cause" "0|5" "hung up \\(a USB adapter unplugged\\? under wine: the program on the pty's other side gone\\?\\)" -- \
    ctl --port COM1 poll D0 1 --interval 100 --count 30
wait "$sim_pid" 2>/dev/null
sim_pid=""

# 7. cnetsim.exe serving COM2, the Linux cnetctl the master: two pty pairs
# whose master sides a relay joins, COM2 one slave, the other for cnetctl.
/usr/bin/python3 - >"$work/relay.out" 2>&1 <<'RELAY' &
import os, pty, select, tty
a_master, a_slave = pty.openpty()
b_master, b_slave = pty.openpty()
for fd in (a_slave, b_slave):
    tty.setraw(fd)
print(os.ttyname(a_slave), os.ttyname(b_slave), flush=True)
while True:
    ready, _, _ = select.select([a_master, b_master], [], [], 1.0)
    for fd in ready:
        try:
            data = os.read(fd, 4096)
        except OSError:
            continue
        os.write(b_master if fd == a_master else a_master, data)
RELAY
relay_pid=$!
for _ in $(seq 50); do [ -s "$work/relay.out" ] && break; sleep 0.1; done
read -r master_side sim_side <"$work/relay.out"
wine reg add 'HKLM\Software\Wine\Ports' /v COM2 /d "$sim_side" /f >/dev/null 2>&1
wineserver -w
for _ in $(seq 20); do
    ln -sfn "$sim_side" "$WINEPREFIX/dosdevices/com2"
    wine cmd /c exit >/dev/null 2>&1
    [ "$(readlink "$WINEPREFIX/dosdevices/com2")" = "$sim_side" ] && break
done
wine "$win/bin/cnetsim.exe" --port COM2 >"$work/simexe.log" 2>&1 &
for _ in $(seq 100); do grep -q 'station 1 on COM2' "$work/simexe.log" && break; sleep 0.1; done
v=$(( RANDOM % 65536 ))
expect "cnetsim.exe takes a write from Linux" 0 "wrote 1 word from D7" -- \
    "$linux/bin/cnetctl" --port "$master_side" --quiet write D7 "$v"
expect "cnetsim.exe answers with it" 0 "D7 +$v" -- "$linux/bin/cnetctl" --port "$master_side" --quiet read D7
# Ctrl-C: wine turns SIGINT into a console Ctrl-C event for the program.
# The program's own process, of this prefix (other prefixes may run one).
simexe=""
for p in $(ps -eo pid,args | awk '$2 ~ /cnetsim\.exe$/ && $3 == "--port" && $4 == "COM2" {print $1}'); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && simexe=$p
done
[ -n "$simexe" ] && kill -INT "$simexe"
for _ in $(seq 50); do grep -q 'frames:' "$work/simexe.log" && break; sleep 0.1; done
if grep -q 'cnetsim: 2 frames: 2 answered' "$work/simexe.log"; then pass "Ctrl-C stops cnetsim.exe with its counts"; else
    fail "Ctrl-C to cnetsim.exe (pid ${simexe:-none}):"; sed 's/^/          /' "$work/simexe.log"
fi
kill "$relay_pid" 2>/dev/null
wait "$relay_pid" 2>/dev/null

if [ "$failures" -gt 0 ]; then
    echo "check_wine_line: $failures check(s) failed"
    exit 1
fi
echo "check_wine_line: every check passed"
