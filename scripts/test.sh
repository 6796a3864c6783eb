#!/bin/sh
# Builds everything and runs the whole test suite:
#   main  the layering of the includes, JSON written only by the writer, the
#         ordinary build and every test under CTest
#   asan  the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan  the 64-device concurrency test under ThreadSanitizer
#   fuzz  every libFuzzer target from its corpus, sharing FUZZ_SECONDS (default 210)
#   m32   the library and the suite built for 32-bit x86 (-m32)
#   arm   the library and the driver tests cross-built for 32-bit ARM, run under qemu-arm
#   win   cnetdriver.dll and the driver suites cross-built for 64- and 32-bit Windows
#         with mingw-w64, the DLLs' export and import tables checked
#         (scripts/check_dll.sh), the suites run under wine, and cnetctl.exe and
#         cnetsim.exe on wine COM ports against the main stage's Linux cnetsim
#         (scripts/check_wine_line.sh)
#   package  the Debian packages built (scripts/package.sh) and checked by lintian, the
#         zip for Windows users built (scripts/package_windows.sh) and its listing checked, then
#         installed with apt-get on this machine, used, the unit checked
#         (scripts/check_unit.sh), and purged again (needs root or sudo)
# scripts/test.sh runs them all; scripts/test.sh main asan runs those named.
# A stage whose toolchain cannot be installed is reported as skipped, and
# under CI=true fails the run: a green CI run has run every stage. Parts that
# this machine cannot have at all (wine32 without an i386 archive) are named
# as not run. Any failing build or test fails the whole run. Each stage's
# time is printed at the end.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# Most tests wait on a line, a broker or a child process far more than they
# compute (under a third of the cores' time in a run): two at a time per core.
test_jobs=$(( jobs * 2 ))
stages=${*:-main asan tsan fuzz m32 arm win package}
skipped=""

scripts/setup.sh

banner() { printf '\n==== %s ====\n' "$*"; }

stage_main() {
  scripts/check_layers.sh
  scripts/check_json.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j "$jobs"
  ctest --test-dir build --output-on-failure -j "$test_jobs"
}

stage_asan() {
  flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCNET_BUILD_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$test_jobs"
}

stage_tsan() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCNET_BUILD_BENCHMARKS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
  cmake --build build-tsan -j "$jobs" --target cnet_concurrency_tests
  TSAN_OPTIONS="halt_on_error=1" build-tsan/bin/cnet_concurrency_tests
}

stage_fuzz() {
  flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCNET_BUILD_GATEWAY=ON \
    -DCNET_BUILD_FUZZERS=ON -DCNET_BUILD_TESTS=OFF -DCNET_BUILD_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
  cmake --build build-fuzz -j "$jobs"
  # Every target that has a corpus runs, each for its share of the budget;
  # one without its program in the build fails the stage.
  targets=""
  for dir in fuzz/corpus/*/; do targets="$targets $(basename "$dir")"; done
  count=$(echo $targets | wc -w)
  share=$(( ${FUZZ_SECONDS:-210} / count ))
  [ "$share" -ge 5 ] || share=5
  for name in $targets; do
    program="build-fuzz/bin/cnet_${name}_fuzzer"
    if [ ! -x "$program" ]; then
      echo "fuzz: $name has a corpus but no program in build-fuzz" >&2
      return 1
    fi
    work="build-fuzz/corpus/$name"
    mkdir -p "$work" "build-fuzz/artifacts/$name"
    rm -f "build-fuzz/artifacts/$name"/*
    log="build-fuzz/$name.log"
    echo "fuzz: $name for $share s"
    if ! "$program" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$name/" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
      tail -n 60 "$log"
      # The input goes where the replay test of the target takes it up: it
      # fails the ordinary build's fuzz_replay_$name until the fault is mended.
      mkdir -p "fuzz/regressions/$name"
      cp build-fuzz/artifacts/"$name"/* "fuzz/regressions/$name/" 2>/dev/null || true
      echo "fuzz: $name found a failure; its input is in fuzz/regressions/$name/:" >&2
      ls build-fuzz/artifacts/"$name" >&2
      return 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz: $name: $runs inputs, $speed inputs/s; $(grep -E "DONE|cov:" "$log" | tail -n 1)"
  done
}

stage_m32() {
  # gcc-multilib's /usr/include/asm link goes when the ARM cross compiler
  # comes; a private one serves the 32-bit build instead.
  mkdir -p build-m32/include-shim
  ln -sfn /usr/include/x86_64-linux-gnu/asm build-m32/include-shim/asm
  flags="-m32 -idirafter $root/build-m32/include-shim"
  if [ ! -f build-m32/gtest/lib/cmake/GTest/GTestConfig.cmake ]; then
    cmake -S /usr/src/googletest -B build-m32/googletest -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$root/build-m32/gtest"
    cmake --build build-m32/googletest -j "$jobs"
    cmake --install build-m32/googletest >/dev/null
  fi
  # The libraries of the gateway and of capture files are there for the machine's own architecture only.
  cmake -S . -B build-m32/project -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCNET_BUILD_BENCHMARKS=OFF -DCNET_BUILD_GATEWAY=OFF \
    -DCNET_WITH_CAPTURE=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-m32 -DCMAKE_SHARED_LINKER_FLAGS=-m32 \
    -DGTest_DIR="$root/build-m32/gtest/lib/cmake/GTest"
  cmake --build build-m32/project -j "$jobs"
  readelf -h build-m32/project/lib/libcnetdriver.so.0.* | grep -q "Class:.*ELF32"
  ctest --test-dir build-m32/project --output-on-failure -j "$test_jobs"
}

stage_arm() {
  # The cross compiler must not see the host's /usr/include: the headers of
  # RapidJSON and CLI11 (architecture-free) come through a directory of their own.
  mkdir -p build-arm/include-shim
  ln -sfn /usr/include/rapidjson build-arm/include-shim/rapidjson
  ln -sfn /usr/include/CLI build-arm/include-shim/CLI
  toolchain="$root/cmake/arm-linux-gnueabihf.cmake"
  if [ ! -f build-arm/gtest/lib/cmake/GTest/GTestConfig.cmake ]; then
    cmake -S /usr/src/googletest -B build-arm/googletest -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$root/build-arm/gtest"
    cmake --build build-arm/googletest -j "$jobs"
    cmake --install build-arm/googletest >/dev/null
  fi
  cmake -S . -B build-arm/project -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCNET_BUILD_BENCHMARKS=OFF -DCNET_BUILD_GATEWAY=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="/usr/arm-linux-gnueabihf;$root/build-arm/gtest" \
    -DGTest_DIR="$root/build-arm/gtest/lib/cmake/GTest" -DRAPIDJSON_HEADER_DIR="$root/build-arm/include-shim" \
    -DCLI11_HEADER_DIR="$root/build-arm/include-shim"
  cmake --build build-arm/project -j "$jobs" --target cnetdriver cnet_header_c_check cnet_unit_tests cnet_export_tests
  readelf -h build-arm/project/lib/libcnetdriver.so.0.* | grep -q "Machine:.*ARM"
  for test in cnet_unit_tests cnet_export_tests; do
    qemu-arm -L /usr/arm-linux-gnueabihf "build-arm/project/bin/$test"
  done
}

# One Windows build: GoogleTest cross-built from Debian's sources once, then
# the project (the DLL and the driver suites) in build-$1/project, for the
# mingw-w64 toolchain of architecture $2.
win_build() {
  dir="build-$1"
  toolchain="$root/cmake/mingw-$2.cmake"
  # The cross compiler must not see the host's /usr/include: the headers of
  # RapidJSON and CLI11 (architecture-free) come through a directory of their own.
  mkdir -p "$dir/include-shim"
  ln -sfn /usr/include/rapidjson "$dir/include-shim/rapidjson"
  ln -sfn /usr/include/CLI "$dir/include-shim/CLI"
  if [ ! -f "$dir/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$dir/googletest" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$root/$dir/gtest"
    cmake --build "$dir/googletest" -j "$jobs"
    cmake --install "$dir/googletest" >/dev/null
  fi
  cmake -S . -B "$dir/project" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_FIND_ROOT_PATH="/usr/$2-w64-mingw32;$root/$dir/gtest" -DGTest_DIR="$root/$dir/gtest/lib/cmake/GTest" \
    -DRAPIDJSON_HEADER_DIR="$root/$dir/include-shim" -DCLI11_HEADER_DIR="$root/$dir/include-shim"
  cmake --build "$dir/project" -j "$jobs"
}

# The suites of one Windows build under wine ($2: the loader), in a prefix of
# their own under the build directory, made first so that no test waits for it.
win_run() {
  prefix="$root/build-$1/project/wineprefix"
  [ -f "$prefix/system.reg" ] ||
    WINEDEBUG=-all WINEARCH="$1" WINEPREFIX="$prefix" "$2" wineboot -i >/dev/null 2>&1
  echo "win: build-$1 under $("$2" --version)"
  status=0
  ctest --test-dir "build-$1/project" --output-on-failure -j "$jobs" || status=$?
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  return "$status"
}

# cnetctl.exe and cnetsim.exe of build-$1 on COM ports that wine maps onto
# the ptys of the Linux cnetsim (the main stage's build; 77: it or wine is
# missing).
win_line() {
  status=0
  scripts/check_wine_line.sh "build-$1/project" build || status=$?
  if [ "$status" -eq 77 ]; then
    echo "win: the wine line check of build-$1 was NOT RUN (see above)" >&2
    skipped="$skipped $1-line"
  elif [ "$status" -ne 0 ]; then
    return "$status"
  fi
}

stage_win() {
  win_build win64 x86_64
  win_build win32 i686
  scripts/check_dll.sh build-win64/project/bin/cnetdriver.dll build-win32/project/bin/cnetdriver.dll
  win_run win64 /usr/lib/wine/wine64
  win_line win64
  # The 32-bit programs need wine32 (the i386 architecture's package).
  if [ -x /usr/lib/wine/wine ]; then
    win_run win32 /usr/lib/wine/wine
    win_line win32
  else
    echo "win: the 32-bit Windows suites were NOT RUN: wine32 (i386) is not installed on this" \
      "machine; the 32-bit DLL and its suites were built and the DLL's tables checked" >&2
    skipped="$skipped win32-run"
  fi
}

stage_package() {
  # The suite ran in the main stage; the packages are built without it.
  DEB_BUILD_OPTIONS=nocheck scripts/package.sh
  lintian --fail-on error,warning --info build-deb/*.changes
  # The zip for Windows users: built, its listing and contents checked, and a
  # Windows host built against it run under wine.
  if scripts/setup.sh win >/dev/null; then
    zip=$(scripts/package_windows.sh)
    scripts/check_windows_zip.sh "$zip"
  else
    echo "SKIPPED the zip for Windows users: mingw-w64 or wine could not be installed" >&2
    [ "${CI:-}" != true ] || return 1
    skipped="$skipped package-windows"
  fi
  debs="libcnetdriver0 libcnetdriver-dev cnet-tools cnet-gateway python3-cnet"
  for deb in $debs; do
    if dpkg-query -W -f '${Status}' "$deb" 2>/dev/null | grep -q installed; then
      echo "SKIPPED installing the packages: $deb is installed on this machine already" >&2
      skipped="$skipped package-install"
      return 0
    fi
  done
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # shellcheck disable=SC2086
  (cd build-deb && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    ./libcnetdriver0_*.deb ./libcnetdriver-dev_*.deb ./cnet-tools_*.deb ./cnet-gateway_*.deb ./python3-cnet_*.deb) \
    >/dev/null
  scripts/check_installed_packages.sh
  # The installed, hardened unit: verified, exposed at most 2.5, and where
  # systemd runs this machine, started, reloaded and stopped.
  scripts/check_unit.sh /lib/systemd/system/cnetgw.service
  scripts/check_unit.sh /lib/systemd/system/cnetgw@.service
  if [ -d /run/systemd/system ]; then
    $sudo scripts/check_unit.sh --start
  else
    echo "package: systemd does not run this machine: the unit is verified, not started"
  fi
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq $debs >/dev/null
  for deb in $debs; do
    if dpkg-query -W -f '${Status}' "$deb" 2>/dev/null | grep -q installed; then
      echo "package: $deb is still installed after the purge" >&2
      return 1
    fi
  done
  for path in /usr/bin/cnetctl /usr/bin/cnetsim /usr/bin/cnetgw /usr/include/cnet_driver.h /etc/cnet \
    /lib/systemd/system/cnetgw.service /lib/systemd/system/cnetgw@.service /usr/share/bash-completion/completions/cnetctl \
    /usr/lib/python3/dist-packages/cnet; do
    if [ -e "$path" ]; then
      echo "package: $path is left after the purge" >&2
      return 1
    fi
  done
  [ -z "$(find /usr/lib -name 'libcnetdriver*' 2>/dev/null)" ] || {
    echo "package: the library is left after the purge" >&2
    return 1
  }
  echo "package: built, lintian-clean, installed, used and purged"
}

times=""
started=$(date +%s)
for stage in $stages; do
  case "$stage" in
    main | asan | tsan) ;;
    fuzz | m32 | arm | win | package)
      if ! scripts/setup.sh "$stage"; then
        if [ "${CI:-}" = true ]; then
          echo "FAILED stage $stage: its toolchain could not be installed (see setup above);" \
            "CI runs every stage" >&2
          exit 1
        fi
        echo "SKIPPED stage $stage: its toolchain could not be installed" >&2
        skipped="$skipped $stage"
        continue
      fi
      ;;
    *) echo "unknown stage '$stage' (main asan tsan fuzz m32 arm win package)" >&2; exit 2 ;;
  esac
  banner "$stage"
  begun=$(date +%s)
  "stage_$stage"
  times="$times $stage=$(( $(date +%s) - begun ))"
done

banner "done: $stages"
echo "stage times in seconds on $(nproc) cores:$times; in all $(( $(date +%s) - started ))"
[ -z "$skipped" ] || echo "skipped:$skipped"
