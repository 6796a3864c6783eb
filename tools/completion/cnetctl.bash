# bash completion for cnetctl and cnetsim                  -*- shell-script -*-
# Installed as completions/cnetctl, with completions/cnetsim linked to it.

# Serial ports: stable names first, then the tty devices, and the device
# server form.
_cnet_ports()
{
    local cur=$1 port ports=()
    for port in /dev/serial/by-id/* /dev/tty*; do
        [[ -e $port ]] && ports+=("$port")
    done
    ports+=("tcp://")
    COMPREPLY=($(compgen -W '${ports[*]}' -- "$cur"))
    # A pty link or another path typed by hand.
    [[ $cur == /* && $cur != /dev/* ]] && COMPREPLY+=($(compgen -f -- "$cur"))
    [[ ${COMPREPLY[0]-} == tcp:// ]] && compopt -o nospace 2>/dev/null
    _cnet_colons "$cur"
}

# Completes the value of a line option both tools share; returns 1 when
# $prev is not one of them.
_cnet_line_value()
{
    local prev=$1 cur=$2
    case $prev in
        -p | --port) _cnet_ports "$cur" ;;
        -b | --baud) COMPREPLY=($(compgen -W '1200 2400 4800 9600 19200 38400 57600 115200' -- "$cur")) ;;
        --parity) COMPREPLY=($(compgen -W 'none even odd' -- "$cur")) ;;
        --data-bits) COMPREPLY=($(compgen -W '7 8' -- "$cur")) ;;
        --stop-bits) COMPREPLY=($(compgen -W '1 2' -- "$cur")) ;;
        *) return 1 ;;
    esac
    return 0
}

# Sets the caller's cur, prev, words and cword, through bash-completion
# where it is loaded; a word such as tcp://host:4001 or late:every=3 stays
# one word.
_cnet_init()
{
    if declare -F _init_completion >/dev/null; then
        _init_completion -s -n :
    else
        cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
    fi
}

# Candidates with a colon: bash replaces only what follows the word's last
# colon, so that part is what they must hold.
_cnet_colons()
{
    declare -F __ltrim_colon_completions >/dev/null && __ltrim_colon_completions "$1"
    return 0
}

_cnetctl()
{
    local cur prev words cword
    _cnet_init || return

    local line='--port -p --baud -b --parity --data-bits --stop-bits --retries
        --timeout --char-timeout --send-delay --recovery --config --driver --rs485
        --rs485-delay-before --rs485-delay-after --echo --trace --capture --verbose -v
        --quiet -q --help -h'
    local values='--type -t --word-order --format -f'
    local takes_value='--port|-p|--baud|-b|--parity|--data-bits|--stop-bits|--retries|--timeout|--char-timeout|--send-delay|--recovery|--config|--driver|--rs485-delay-before|--rs485-delay-after|--type|-t|--word-order|--format|-f|--interval|-i|--count|-c|--stations|--address|--bauds|--station|-s|--capture|--duration|--gap'

    # The command: the first word that is neither an option nor its value.
    local i command=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --*=*) ;;
            -*) [[ ${words[i]} == @($takes_value) ]] && ((i++)) ;;
            *) command=${words[i]} && break ;;
        esac
    done

    # scan: lists of rates and parities, completed after the last comma.
    if [[ $command == scan && ( $prev == --bauds || $prev == --parity ) ]]; then
        local done="" choices='none even odd'
        [[ $prev == --bauds ]] && choices='1200 2400 4800 9600 19200 38400 57600 115200'
        [[ $cur == *,* ]] && done=${cur%,*},
        local choice left=""
        for choice in $choices; do  # each once
            [[ ,$done == *,$choice,* ]] || left+=" $choice"
        done
        COMPREPLY=($(compgen -P "$done" -W "$left" -- "${cur##*,}"))
        return
    fi
    _cnet_line_value "$prev" "$cur" && return
    case $prev in
        -t | --type) COMPREPLY=($(compgen -W 'u16 s16 hex u32 s32 f32 ascii' -- "$cur")); return ;;
        --word-order) COMPREPLY=($(compgen -W 'high-first low-first' -- "$cur")); return ;;
        -f | --format)
            if [[ $command == sniff ]]; then
                COMPREPLY=($(compgen -W 'text json' -- "$cur"))
            elif [[ $command == write || $command == watch ]]; then
                COMPREPLY=($(compgen -W 'table json' -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'table json csv' -- "$cur"))
            fi
            return
            ;;
        --config | --driver | --capture) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        -s | --station | --retries | --timeout | --char-timeout | --send-delay | --recovery | \
            --rs485-delay-before | --rs485-delay-after | -i | --interval | -c | --count | \
            --stations | --address | --duration | --gap)
            return
            ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--help -h --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'read write poll scan watch info sniff' -- "$cur"))
        fi
        return
    fi

    [[ $cur == -* ]] || return
    local options
    case $command in
        read | write) options="$line $values --station -s" ;;
        poll | watch) options="$line $values --station -s --interval -i --count -c" ;;
        scan) options="$line --format -f --stations --address --bauds" ;;
        info) options="--driver --help -h" ;;
        sniff) options="--port -p --baud -b --parity --data-bits --stop-bits --capture --format -f --count -c
            --duration --gap --help -h" ;;
        *) return ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _cnetctl cnetctl

_cnetsim()
{
    local cur prev words cword
    _cnet_init || return

    _cnet_line_value "$prev" "$cur" && return
    case $prev in
        --pty | --state | --capture | --replay) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --replay-unexpected) COMPREPLY=($(compgen -W 'sim refuse' -- "$cur")); return ;;
        --fault)
            local kinds='no-answer delay nak bad-bcc bad-digit garbage split truncated late'
            if [[ $cur == *:* ]]; then
                local kind=${cur%%:*}
                COMPREPLY=($(compgen -W "$kind:every= $kind:from= $kind:rate=" -- "$cur"))
            else
                COMPREPLY=($(compgen -S : -W "$kinds" -- "$cur"))
            fi
            compopt -o nospace 2>/dev/null
            _cnet_colons "$cur"
            return
            ;;
        --live)
            # [STATION:]ADDRESS=WAVE:LOW..HIGH/PERIOD: the waves after the "=".
            if [[ $cur == *=* && $cur != *=*:* ]]; then
                local word=${cur%%=*}
                COMPREPLY=($(compgen -S : -W "$word=ramp $word=sine $word=walk $word=counter" -- "$cur"))
                compopt -o nospace 2>/dev/null
                _cnet_colons "$cur"
            fi
            return
            ;;
        --tcp | --station | --turnaround | --save-interval | --seed | --echo-damage | --replay-speed) return ;;
    esac

    COMPREPLY=($(compgen -W '--pty --port --tcp --tcp-wait --echo --echo-damage --rs485
        --baud --parity --data-bits --stop-bits --station --turnaround --no-pace --state
        --fault --live --save-interval --seed --trace --capture --replay --replay-speed --replay-unexpected
        --help -h --version' -- "$cur"))
}
complete -F _cnetsim cnetsim

# ex: filetype=sh
