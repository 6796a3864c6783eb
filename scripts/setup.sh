#!/bin/sh
# Installs what building and testing need, when it is missing (Debian).
#   scripts/setup.sh              the ordinary build: cmake, g++, RapidJSON,
#                                 GoogleTest, Google Benchmark, CLI11, toml++,
#                                 libmosquitto and the mosquitto broker,
#                                 nats-server (the fleet test's cluster),
#                                 libpcap and tshark (capture files),
#                                 scdoc for the manual pages, bash-completion
#   scripts/setup.sh fuzz m32 arm win package
#                                 also the toolchains of those stages
# Exits 1 when an installation fails.
set -eu

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
updated=no

# Another program may be installing at the same time (an unattended upgrade,
# a second set-up): apt-get waits for its locks up to this long rather than
# failing at once. dpkg's lock is waited for by apt-get itself; the lock of
# the package lists (apt-get update) is not, so a refusal that names a lock
# is tried again.
lock_wait=${CNET_APT_LOCK_TIMEOUT:-900}

apt_get() {
  deadline=$(( $(date +%s) + lock_wait ))
  errors=$(mktemp)
  said=no
  while :; do
    if $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>"$errors"; then
      rm -f "$errors"
      return 0
    fi
    if grep -q "Could not get lock\|Unable to lock" "$errors" && [ "$(date +%s)" -lt "$deadline" ]; then
      [ "$said" = yes ] || echo "setup: another program holds the package manager's lock; waiting (at most ${lock_wait} s)" >&2
      said=yes
      sleep 5
      continue
    fi
    cat "$errors" >&2
    rm -f "$errors"
    return 1
  done
}

install() {
  [ $# -gt 0 ] || return 0
  echo "setup: installing $*"
  if [ "$updated" = no ]; then
    apt_get update -qq || return 1
    updated=yes
  fi
  apt_get install -y -qq --no-install-recommends "$@" >/dev/null || return 1
}

need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v make >/dev/null 2>&1 || need="$need make"
command -v nm >/dev/null 2>&1 || need="$need binutils"
[ -f /usr/include/rapidjson/document.h ] || need="$need rapidjson-dev"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/gmock/gmock.h ] || need="$need libgmock-dev"
[ -f /usr/include/benchmark/benchmark.h ] || need="$need libbenchmark-dev"
[ -f /usr/include/CLI/CLI.hpp ] || need="$need libcli11-dev"
# The gateway: TOML files, MQTT, and the broker its tests start.
[ -f /usr/include/toml++/toml.h ] || need="$need libtomlplusplus-dev"
[ -f /usr/include/mosquitto.h ] || need="$need libmosquitto-dev"
[ -f /usr/include/sqlite3.h ] || need="$need libsqlite3-dev"
[ -f /usr/include/systemd/sd-daemon.h ] || need="$need libsystemd-dev"
[ -f /usr/include/prometheus/registry.h ] || need="$need prometheus-cpp-dev"
# The HTTP server of the status page, the JSON API and the metrics.
[ -f /usr/include/microhttpd.h ] || need="$need libmicrohttpd-dev"
# Sparkplug B: the payload code generated from gateway/outputs/sparkplug/sparkplug_b.proto, and
# the Python host application its test runs (Debian's python3).
command -v protoc >/dev/null 2>&1 || need="$need protobuf-compiler"
[ -f /usr/include/google/protobuf/message.h ] || need="$need libprotobuf-dev"
[ -d /usr/lib/python3/dist-packages/google/protobuf ] || need="$need python3-protobuf"
[ -d /usr/lib/python3/dist-packages/paho ] || need="$need python3-paho-mqtt"
command -v mosquitto >/dev/null 2>&1 || [ -x /usr/sbin/mosquitto ] || need="$need mosquitto"
command -v mosquitto_sub >/dev/null 2>&1 || need="$need mosquitto-clients"
# The fleet test's clustered broker: three nats-server nodes with JetStream
# and MQTT, started by the test on free loopback ports.
command -v nats-server >/dev/null 2>&1 || [ -x /usr/sbin/nats-server ] || need="$need nats-server"
# The TLS tests make their CA and certificates with it.
command -v openssl >/dev/null 2>&1 || need="$need openssl"
command -v pkg-config >/dev/null 2>&1 || need="$need pkg-config"
# Capture files go through libpcap; the dissector's test reads them with tshark.
[ -f /usr/include/pcap/pcap.h ] || need="$need libpcap-dev"
command -v tshark >/dev/null 2>&1 || need="$need tshark"
# Manual pages, and the helpers the completion's test loads.
command -v scdoc >/dev/null 2>&1 || need="$need scdoc"
command -v man >/dev/null 2>&1 || need="$need man-db"
[ -f /usr/share/bash-completion/bash_completion ] || need="$need bash-completion"
# The status page's test: headless Chromium driven by Selenium.
command -v chromium >/dev/null 2>&1 || need="$need chromium"
command -v chromedriver >/dev/null 2>&1 || need="$need chromium-driver"
[ -d /usr/lib/python3/dist-packages/selenium ] || need="$need python3-selenium"
# The Python module: built against Debian's python3 (/usr/bin/python3) with
# pybind11, tested with its pytest.
[ -f /usr/include/pybind11/pybind11.h ] || need="$need pybind11-dev"
[ -d /usr/lib/python3/dist-packages/pybind11 ] || need="$need python3-pybind11"
ls /usr/include/python3*/Python.h >/dev/null 2>&1 || need="$need python3-dev"
[ -d /usr/lib/python3/dist-packages/pytest ] || need="$need python3-pytest"
# shellcheck disable=SC2086
install $need

gcc_major=$(g++ -dumpversion | cut -d. -f1)
for stage in "$@"; do
  need=""
  case "$stage" in
    fuzz)
      command -v clang++ >/dev/null 2>&1 || need="$need clang"
      ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
        need="$need libclang-rt-dev"
      ;;
    m32)
      # The versioned package: the unversioned g++-multilib conflicts with
      # the ARM cross compiler.
      [ -d "/usr/lib/gcc/x86_64-linux-gnu/$gcc_major/32" ] || need="$need g++-$gcc_major-multilib"
      [ -d /usr/src/googletest ] || need="$need googletest"
      ;;
    arm)
      command -v arm-linux-gnueabihf-g++ >/dev/null 2>&1 || need="$need g++-arm-linux-gnueabihf"
      command -v qemu-arm >/dev/null 2>&1 || need="$need qemu-user"
      [ -d /usr/src/googletest ] || need="$need googletest"
      ;;
    win)
      # mingw-w64's compilers of the POSIX thread model (cmake/mingw-*.cmake),
      # wine to run what they build, GoogleTest's sources to cross-build.
      command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need="$need g++-mingw-w64-x86-64-posix"
      command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need="$need g++-mingw-w64-i686-posix"
      command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1 || need="$need binutils-mingw-w64-x86-64"
      command -v i686-w64-mingw32-objdump >/dev/null 2>&1 || need="$need binutils-mingw-w64-i686"
      command -v wine >/dev/null 2>&1 || need="$need wine"
      [ -x /usr/lib/wine/wine64 ] || need="$need wine64"
      [ -d /usr/src/googletest ] || need="$need googletest"
      # shellcheck disable=SC2086
      install $need
      need=""
      # 32-bit programs run under wine32, of the i386 architecture. Where it
      # cannot be had, the stage builds the 32-bit suites without running them.
      # An architecture added for it and not served is taken away again, so
      # that later updates do not fail on its lists.
      if [ ! -x /usr/lib/wine/wine ]; then
        added=no
        if ! dpkg --print-foreign-architectures | grep -qx i386; then
          # dpkg takes its lock for this too; another installation may hold it a while.
          for _ in $(seq 1 90); do
            if why=$($SUDO dpkg --add-architecture i386 2>&1); then
              added=yes
              updated=no
              break
            fi
            case "$why" in
              *lock*) sleep 10 ;;
              *) echo "setup: dpkg --add-architecture i386: $why" >&2; break ;;
            esac
          done
        fi
        if ! install wine32:i386; then
          echo "setup: wine32:i386 could not be installed: 32-bit Windows programs will not run" >&2
          if [ "$added" = yes ]; then
            $SUDO dpkg --remove-architecture i386 || true
            updated=no
          fi
        fi
      fi
      ;;
    package)
      command -v dh >/dev/null 2>&1 || need="$need debhelper"
      command -v dpkg-buildpackage >/dev/null 2>&1 || need="$need dpkg-dev"
      command -v fakeroot >/dev/null 2>&1 || need="$need fakeroot"
      command -v lintian >/dev/null 2>&1 || need="$need lintian"
      # python3-cnet is built with dh-python.
      [ -f /usr/share/perl5/Debian/Debhelper/Sequence/python3.pm ] || need="$need dh-python"
      # The installed unit is checked with systemd-analyze.
      command -v systemd-analyze >/dev/null 2>&1 || need="$need systemd"
      # The zip for Windows users, and its listing.
      command -v zip >/dev/null 2>&1 || need="$need zip"
      command -v unzip >/dev/null 2>&1 || need="$need unzip"
      ;;
  esac
  # shellcheck disable=SC2086
  install $need
done
