#!/bin/sh
# Builds the zip for Windows users in build-deb/: the driver's DLL for 64-
# and 32-bit Windows with their import libraries, the header, the export
# table, the manual pages as text, README-windows.txt and the licence; and
# cnetctl.exe and cnetsim.exe where the Windows builds make them.
#   scripts/package_windows.sh    leaves build-deb/cnet-driver-VERSION-windows.zip
# The DLLs come from release builds of their own (build-win64/package,
# build-win32/package) without the test suites.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh win package >/dev/null

version=$(sed -n 's/^#define CNET_DRIVER_VERSION "\(.*\)"$/\1/p' include/cnet_driver.h)
name="cnet-driver-$version-windows"
out="$root/build-deb"
stage="$out/$name"
rm -rf "$stage" "$out/$name.zip"
mkdir -p "$stage/include" "$stage/man"

tools=""
for target in x64:win64:x86_64 x86:win32:i686; do
  folder=${target%%:*}
  rest=${target#*:}
  build="build-${rest%%:*}/package"
  arch=${rest#*:}
  mkdir -p "build-${rest%%:*}/include-shim"
  ln -sfn /usr/include/rapidjson "build-${rest%%:*}/include-shim/rapidjson"
  ln -sfn /usr/include/CLI "build-${rest%%:*}/include-shim/CLI"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" \
    -DCNET_BUILD_TESTS=OFF -DRAPIDJSON_HEADER_DIR="$root/build-${rest%%:*}/include-shim" \
    -DCLI11_HEADER_DIR="$root/build-${rest%%:*}/include-shim" >"$build.log" 2>&1 || {
    tail -n 30 "$build.log"
    exit 1
  }
  cmake --build "$build" -j "$(nproc)" >>"$build.log" 2>&1 || {
    tail -n 30 "$build.log"
    exit 1
  }
  # The DLL carries no debugging sections into the zip.
  mkdir -p "$stage/$folder"
  "$arch-w64-mingw32-strip" -o "$stage/$folder/cnetdriver.dll" "$build/bin/cnetdriver.dll"
  cp "$build/cnetdriver.dll.a" "$stage/$folder/"
  # The tools, where this build has them.
  for program in cnetctl cnetsim; do
    if [ -f "$build/bin/$program.exe" ]; then
      "$arch-w64-mingw32-strip" -o "$stage/$folder/$program.exe" "$build/bin/$program.exe"
      case " $tools " in *" $program "*) ;; *) tools="$tools $program" ;; esac
    fi
  done
done
scripts/check_dll.sh "$stage/x64/cnetdriver.dll" "$stage/x86/cnetdriver.dll" >/dev/null

# Text files with Windows line ends.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }

cp include/cnet_driver.h "$stage/include/"
crlf driver/exports.def "$stage/cnetdriver.def"
crlf LICENSE "$stage/LICENSE.txt"

# The manual pages: scdoc's output set by man for an 80-column terminal,
# overstrikes removed.
pages="cnet_driver.3"
for program in $tools; do
  pages="$pages $program.1"
done
for page in $pages; do
  sed "s/@PROJECT_VERSION@/$version/g" "man/$page.scd" | scdoc >"$out/$page"
  MANWIDTH=80 man --nh --nj -l -Tutf8 "$out/$page" 2>/dev/null | col -bx >"$out/$page.txt"
  [ -s "$out/$page.txt" ] || { echo "package_windows: $page rendered empty" >&2; exit 1; }
  crlf "$out/$page.txt" "$stage/man/$page.txt"
  rm -f "$out/$page" "$out/$page.txt"
done

# The README names the tools where the zip has them.
tool_lines=""
for program in $tools; do
  tool_lines="$tool_lines  x64/$program.exe, x86/$program.exe   see man/$program.1.txt\n"
done
sed -e "s/@VERSION@/$version/" driver/README-windows.txt |
  awk -v tools="$tool_lines" '/^@TOOLS@$/ { printf "%s", tools; next } { print }' >"$out/README-windows.txt"
crlf "$out/README-windows.txt" "$stage/README-windows.txt"
rm -f "$out/README-windows.txt"

(cd "$out" && TZ=UTC zip -q -X -r "$name.zip" "$name")
echo "$out/$name.zip"
