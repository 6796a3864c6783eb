#!/bin/sh
# Prints and checks the export and import tables of Windows builds of the
# driver (cnetdriver.dll), with mingw-w64's objdump:
#   scripts/check_dll.sh build-win64/bin/cnetdriver.dll build-win32/bin/cnetdriver.dll
# Each DLL must export exactly the nine functions by name, undecorated, and
# import only from Windows' own DLLs (KERNEL32.dll, msvcrt.dll, ucrtbase.dll,
# api-ms-win-*): never from the compiler's runtime (libgcc_s, libstdc++,
# libwinpthread), which the DLL carries inside. Exits 1 when one does not.
set -eu

nine="ExitDevice GetAttribute GetRegInfo InitDevice ReadDevice ReadDeviceEx RecvCB WriteDevice WriteDeviceEx"
[ $# -gt 0 ] || { echo "usage: $0 DLL..." >&2; exit 2; }

status=0
for dll in "$@"; do
  if [ ! -f "$dll" ]; then
    echo "check_dll: $dll: no such file" >&2
    status=1
    continue
  fi
  # The objdump of the DLL's own machine reads its tables.
  case "$(od -A n -t x1 -j 0 -N 2 "$dll" | tr -d ' ')" in
    4d5a) ;;
    *) echo "check_dll: $dll is not a Windows image (no MZ header)" >&2; status=1; continue ;;
  esac
  objdump=""
  for tool in x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump; do
    command -v "$tool" >/dev/null 2>&1 || continue
    format=$("$tool" -f "$dll" 2>/dev/null | sed -n 's/.*file format //p')
    case "$tool:$format" in
      x86_64-*:pei-x86-64 | i686-*:pei-i386) objdump=$tool; break ;;
    esac
  done
  if [ -z "$objdump" ]; then
    echo "check_dll: $dll: no mingw-w64 objdump reads it (install mingw-w64)" >&2
    status=1
    continue
  fi
  table=$("$objdump" -p "$dll")
  exports=$(printf '%s\n' "$table" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\).*/\1/p' |
    sort)
  imports=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*DLL Name: *//p')
  echo "$dll ($format)"
  echo "  exports:"
  printf '%s\n' "$exports" | sed 's/^/    /'
  echo "  imports:"
  printf '%s\n' "$imports" | sed 's/^/    /'

  if [ "$(printf '%s\n' "$exports" | tr '\n' ' ' | sed 's/ $//')" != "$nine" ]; then
    echo "check_dll: $dll exports other names than the nine:" >&2
    printf '%s\n' "$exports" | tr ' ' '\n' >"${TMPDIR:-/tmp}/check_dll.$$.have"
    # shellcheck disable=SC2086
    printf '%s\n' $nine >"${TMPDIR:-/tmp}/check_dll.$$.want"
    diff "${TMPDIR:-/tmp}/check_dll.$$.want" "${TMPDIR:-/tmp}/check_dll.$$.have" | sed -n "s/^[<>]/  &/p" | head -n 20 >&2 || true
    rm -f "${TMPDIR:-/tmp}/check_dll.$$.have" "${TMPDIR:-/tmp}/check_dll.$$.want"
    status=1
  fi
  # Forwarded or by-ordinal-only entries would not be the driver's own functions.
  count=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-f]*\)$/\1/p' | head -n 1)
  if [ -n "$count" ] && [ "$((0x$count))" -ne 9 ]; then
    echo "check_dll: $dll has $((0x$count)) entries in its export address table, not 9" >&2
    status=1
  fi
  for name in $imports; do
    lower=$(printf '%s' "$name" | tr '[:upper:]' '[:lower:]')
    case "$lower" in
      kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll) ;;
      *)
        echo "check_dll: $dll imports $name, which is not a Windows system DLL" >&2
        status=1
        ;;
    esac
  done
  [ -n "$imports" ] || { echo "check_dll: $dll has no import table" >&2; status=1; }
done
[ "$status" -ne 0 ] || echo "check_dll: $# DLL(s): exactly the nine exports, system DLLs only"
exit "$status"
