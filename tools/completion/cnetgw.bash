# bash completion for cnetgw                               -*- shell-script -*-

_cnetgw()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    case $prev in
        --driver) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--check --driver --verbose -v --help -h --version' -- "$cur"))
    else
        # The configuration: TOML files and directories.
        COMPREPLY=($(compgen -f -X '!*.toml' -- "$cur") $(compgen -d -- "$cur"))
    fi
}
complete -F _cnetgw cnetgw

# ex: filetype=sh
