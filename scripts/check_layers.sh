#!/bin/sh
# Checks that every include points down the house (ARCHITECTURE.md): a file
# may include its own folder's files and those of the folders below it,
# nothing above. The public header in include/ includes nothing of the
# project. Prints each include that points up, as FILE:LINE, and exits 1
# when there is one.
set -eu
cd "$(dirname "$0")/.."

# From the ground up; tests/, bench/ and fuzz/ stand outside and may include
# any of it.
layers="include base config core protocol transfer access driver host sim client gateway python tools"

folders=$layers
# shellcheck disable=SC2086
files=$(find $folders \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -type f | sort)

# shellcheck disable=SC2086
awk -v layers="$layers" '
    BEGIN {
      n = split(layers, order, " ")
      for (i = 1; i <= n; ++i) rank[order[i]] = i
      bad = 0
    }
    FNR == 1 {
      folder = FILENAME
      sub(/\/.*/, "", folder)
    }
    /^[ \t]*#[ \t]*include[ \t]*[<"]/ {
      target = ""
      if (match($0, /"[a-z_0-9]+\//)) {
        target = substr($0, RSTART + 1, RLENGTH - 2)
      } else if ($0 ~ /<cnet_driver\.h>/) {
        target = "include"
      }
      if (target == "") next
      if (!(target in rank)) {
        if (target == "tests" || target == "bench" || target == "fuzz") {
          printf "%s:%d: includes %s, which stands outside the house\n", FILENAME, FNR, target
          bad = 1
        }
        next
      }
      if (folder == "include" && target != "include") {
        printf "%s:%d: the public header includes %s\n", FILENAME, FNR, target
        bad = 1
      } else if (rank[target] > rank[folder]) {
        printf "%s:%d: %s includes %s, which stands above it\n", FILENAME, FNR, folder, target
        bad = 1
      }
    }
    END { exit bad }
' $files && {
  echo "layers: every include points down"
  exit 0
}
echo "layers: an include points up (see ARCHITECTURE.md)" >&2
exit 1
