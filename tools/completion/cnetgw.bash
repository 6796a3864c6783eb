# bash completion for cnetgw                               -*- shell-script -*-

_cnetgw()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    # cnetgw fleet: the fleet view's options.
    if [[ ${COMP_WORDS[1]} == fleet && $COMP_CWORD -gt 1 ]]; then
        case $prev in
            --format) COMPREPLY=($(compgen -W 'table json' -- "$cur")); return ;;
            --broker|--prefix|--interval|--username) return ;;
        esac
        COMPREPLY=($(compgen -W '--broker --prefix --format --once --interval --username --help -h' -- "$cur"))
        return
    fi
    case $prev in
        --driver) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--check --driver --verbose -v --help -h --version' -- "$cur"))
    else
        # The configuration: TOML files and directories; first, the fleet view.
        COMPREPLY=($(compgen -f -X '!*.toml' -- "$cur") $(compgen -d -- "$cur"))
        [[ $COMP_CWORD -eq 1 ]] && COMPREPLY+=($(compgen -W 'fleet' -- "$cur"))
    fi
}
complete -F _cnetgw cnetgw

# ex: filetype=sh
