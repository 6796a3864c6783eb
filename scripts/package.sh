#!/bin/sh
# Builds the Debian packages as Debian builds them (dpkg-buildpackage with
# debian/), from a clean copy of the source tree, and leaves them in
# build-deb/: libcnetdriver0, libcnetdriver-dev, cnet-tools, cnet-gateway.
#   scripts/package.sh                             with the test suite
#   DEB_BUILD_OPTIONS=nocheck scripts/package.sh   without it
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh package

# The packages carry the version of the header the library is built from.
header=$(sed -n 's/^#define CNET_DRIVER_VERSION "\(.*\)"$/\1/p' include/cnet_driver.h)
changelog=$(dpkg-parsechangelog -S Version)
if [ "$changelog" != "$header" ]; then
  echo "package: debian/changelog is at $changelog but include/cnet_driver.h at $header;" \
    "add a changelog entry (dch -v $header)" >&2
  exit 1
fi

out=build-deb
rm -rf "$out"
mkdir -p "$out/src"
# The source as git knows it, with new files but without build trees.
if git rev-parse --show-toplevel >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$out/src"
else
  tar --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C "$out/src"
fi

DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)"
export DEB_BUILD_OPTIONS
(cd "$out/src" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 || {
  tail -n 60 "$out/build.log"
  echo "package: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
ls "$out"/*.deb
