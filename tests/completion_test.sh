#!/bin/bash
# The bash completion of cnetctl, cnetsim and cnetgw, loaded as bash-completion
# loads it, against the programs' own --help: every option a program takes is
# offered where it applies, and nothing else.
#   completion_test.sh COMPLETION_DIR BIN_DIR
set -u
completion_dir=$1 bin=$2
failures=0

[[ -f /usr/share/bash-completion/bash_completion ]] && . /usr/share/bash-completion/bash_completion
. "$completion_dir/cnetctl.bash"
. "$completion_dir/cnetgw.bash"

# complete FUNCTION WORD... : the candidates for the last word, one per line.
complete_words() {
    local function=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function"
    printf '%s\n' "${COMPREPLY[@]}" | sort -u
}

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

expect() {  # expect "WANTED..." FUNCTION WORD...
    local wanted=$1 got
    shift
    got=$(complete_words "$@" | tr '\n' ' ')
    [[ "$got" == "$(tr ' ' '\n' <<<"$wanted" | sed '/^$/d' | sort -u | tr '\n' ' ')" ]] ||
        fail "'${*:2}': wanted [$wanted], got [$got]"
}

expect_some() {  # expect_some WANTED FUNCTION WORD...: WANTED among the candidates
    local wanted=$1
    shift
    complete_words "$@" | grep -qxF -- "$wanted" || fail "'${*:2}': no $wanted among the candidates"
}

# The long and short options a program's help lists at the start of a line.
help_options() {
    "$@" --help | grep -oE '^  (-[a-zA-Z],)?--[a-z0-9-]+' | tr ',' '\n' | sed 's/^ *//' | sort -u
}

# Commands, values and ports.
expect "read write poll scan watch info sniff" _cnetctl cnetctl ""
expect "read" _cnetctl cnetctl --port /dev/ttyUSB0 -b 19200 re
expect "u16 s16 hex u32 s32 f32 ascii" _cnetctl cnetctl read --type ""
expect "s16 s32" _cnetctl cnetctl -p /tmp/plc read D0 -t s
expect "table json csv" _cnetctl cnetctl read D0 --format ""
expect "table json" _cnetctl cnetctl write D0 1 -f ""
expect "text json" _cnetctl cnetctl sniff --format ""
expect "high-first low-first" _cnetctl cnetctl read --word-order ""
expect "none even odd" _cnetctl cnetctl poll --parity ""
expect_some "tcp://" _cnetctl cnetctl read --port ""
expect_some "/dev/tty" _cnetctl cnetctl read -p /dev/tt
expect_some "/dev/tty" _cnetsim cnetsim --port ""
expect "no-answer: nak:" _cnetsim cnetsim --fault n
# bash replaces what follows the last colon (COMP_WORDBREAKS has one).
expect "every= from= rate=" _cnetsim cnetsim --fault late:
expect "//" _cnetctl cnetctl read --port tcp:
expect "none even odd" _cnetsim cnetsim --parity ""
expect "none,even none,odd" _cnetctl cnetctl scan --parity none,
expect "table json" _cnetctl cnetctl watch D0 -f ""
expect "D100=sine:" _cnetsim cnetsim --live D100=s

# Every option of every command, and of each program, as its help lists them.
for command in read write poll scan watch info sniff; do
    expect "$(help_options "$bin/cnetctl" "$command" | tr '\n' ' ')" _cnetctl cnetctl "$command" -
done
expect "$(help_options "$bin/cnetctl" | tr '\n' ' ')" _cnetctl cnetctl -
expect "$(help_options "$bin/cnetsim" | tr '\n' ' ')" _cnetsim cnetsim -
if [[ -x $bin/cnetgw ]]; then
    expect "$(help_options "$bin/cnetgw" | tr '\n' ' ')" _cnetgw cnetgw -
    expect "$(help_options "$bin/cnetgw" fleet | tr '\n' ' ')" _cnetgw cnetgw fleet -
    expect "table json" _cnetgw cnetgw fleet --format ""
    expect_some "fleet" _cnetgw cnetgw fl
fi

if ((failures > 0)); then
    echo "$failures completion check(s) failed" >&2
    exit 1
fi
echo "completion: all checks passed"
