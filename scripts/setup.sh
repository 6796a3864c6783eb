#!/bin/sh
# Installs what building and testing need, when it is missing (Debian).
set -eu

need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v make >/dev/null 2>&1 || need="$need make"
[ -f /usr/include/rapidjson/document.h ] || need="$need rapidjson-dev"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/gmock/gmock.h ] || need="$need libgmock-dev"
for extra in "$@"; do
  case "$extra" in
    bench) [ -f /usr/include/benchmark/benchmark.h ] || need="$need libbenchmark-dev" ;;
    fuzz) command -v clang++ >/dev/null 2>&1 || need="$need clang"
          ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
            || need="$need libclang-rt-14-dev" ;;
  esac
done

if [ -n "$need" ]; then
  echo "installing:$need"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
fi
