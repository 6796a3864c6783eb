#!/bin/sh
# The main job: builds the driver library and shows its nine exports.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target cnetdriver
echo
echo "build/libcnetdriver.so exports:"
nm -D --defined-only build/libcnetdriver.so | grep -v ' A '
