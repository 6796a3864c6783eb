#!/bin/sh
# Checks the zip for Windows users (scripts/package_windows.sh): its listing
# holds exactly what it should, both DLLs' tables are right
# (scripts/check_dll.sh), the README says how to load the DLL, and a Windows
# host built against the zip's header and import library
# (tests/consumer/windows_consumer.c) runs under wine at both widths.
#   scripts/check_windows_zip.sh build-deb/cnet-driver-VERSION-windows.zip
set -eu
[ $# -eq 1 ] || { echo "usage: $0 ZIP" >&2; exit 2; }
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
cd "$(dirname "$0")/.."
root=$(pwd)
name=$(basename "$zip" .zip)

fail() { echo "check_windows_zip: $*" >&2; exit 1; }

echo "check_windows_zip: $zip"
unzip -l "$zip"
listing=$(unzip -Z1 "$zip" | sort)
want="$name/
$name/LICENSE.txt
$name/README-windows.txt
$name/cnetdriver.def
$name/include/
$name/include/cnet_driver.h
$name/man/
$name/man/cnet_driver.3.txt
$name/x64/
$name/x64/cnetdriver.dll
$name/x64/cnetdriver.dll.a
$name/x86/
$name/x86/cnetdriver.dll
$name/x86/cnetdriver.dll.a"
# A tool is there for both widths with its page, or not at all.
for program in cnetctl cnetsim; do
  if printf '%s\n' "$listing" | grep -q "/$program.exe$"; then
    want="$want
$name/man/$program.1.txt
$name/x64/$program.exe
$name/x86/$program.exe"
  fi
done
want=$(printf '%s\n' "$want" | sort)
if [ "$listing" != "$want" ]; then
  echo "check_windows_zip: the listing differs from what the zip must hold (< missing, > extra):" >&2
  printf '%s\n' "$want" >"${TMPDIR:-/tmp}/windows_zip.$$.want"
  printf '%s\n' "$listing" >"${TMPDIR:-/tmp}/windows_zip.$$.have"
  diff "${TMPDIR:-/tmp}/windows_zip.$$.want" "${TMPDIR:-/tmp}/windows_zip.$$.have" | grep '^[<>]' >&2 || true
  rm -f "${TMPDIR:-/tmp}/windows_zip.$$.want" "${TMPDIR:-/tmp}/windows_zip.$$.have"
  exit 1
fi

work="$root/build-deb/windows-zip-check"
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && unzip -q "$zip")
tree="$work/$name"
scripts/check_dll.sh "$tree/x64/cnetdriver.dll" "$tree/x86/cnetdriver.dll"
cmp -s "$tree/include/cnet_driver.h" include/cnet_driver.h || fail "the zip's header is not include/cnet_driver.h"

# The README tells a host how to load the DLL: by name, with cdecl.
for word in LoadLibraryA GetProcAddress cdecl CNET_CALL InitDevice ExitDevice ReadDevice WriteDevice \
  GetAttribute GetRegInfo ReadDeviceEx WriteDeviceEx RecvCB; do
  grep -q "$word" "$tree/README-windows.txt" || fail "README-windows.txt does not name $word"
done
grep -q 'CALLING CONVENTION' "$tree/man/cnet_driver.3.txt" || fail "cnet_driver.3.txt has no CALLING CONVENTION"

# A host built against the zip alone, beside the DLL of its width.
for target in x64:x86_64:/usr/lib/wine/wine64 x86:i686:/usr/lib/wine/wine; do
  folder=${target%%:*}
  rest=${target#*:}
  arch=${rest%%:*}
  loader=${rest#*:}
  program="$tree/$folder/windows_consumer.exe"
  "$arch-w64-mingw32-gcc-posix" -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$tree/include" \
    tests/consumer/windows_consumer.c "$tree/$folder/cnetdriver.dll.a" -o "$program"
  if [ ! -x "$loader" ]; then
    echo "check_windows_zip: the $folder host was built but NOT RUN: $loader is not installed" >&2
    continue
  fi
  prefix="$work/wineprefix-$folder"
  arch_name=win64
  [ "$folder" = x86 ] && arch_name=win32
  WINEDEBUG=-all WINEARCH=$arch_name WINEPREFIX="$prefix" "$loader" wineboot -i >/dev/null 2>&1
  out=$(cd "$tree/$folder" && WINEDEBUG=-all WINEPREFIX="$prefix" "$loader" windows_consumer.exe) ||
    fail "the $folder host failed against the zip's DLL: $out"
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  echo "check_windows_zip: $folder: $out"
done
rm -rf "$work"
echo "check_windows_zip: the zip holds what it should, and a host built against it runs"
