#!/bin/sh
# Checks that every include points down the house (ARCHITECTURE.md): a file
# may include its own folder's files and those of the folders below it,
# nothing above. The public header in include/ includes nothing of the
# project. The gateway's floor has rooms of its own, ranked the same way:
# a room includes its own files and those of lower rooms (and of the floors
# below), never a higher room nor one beside it of the same rank. Prints
# each include that points up or aside, as FILE:LINE, and exits 1 when
# there is one.
set -eu
cd "$(dirname "$0")/.."

# From the ground up; tests/, bench/ and fuzz/ stand outside and may include
# any of it.
layers="include base config core protocol transfer access driver host sim client gateway python tools"
# The gateway's rooms, from the ground up, as FOLDER:RANK; rooms of one rank
# stand side by side and know nothing of each other.
rooms="gateway/core:1 gateway/line:2 gateway/fleet:2 gateway/outputs/mqtt:3 gateway/outputs/json:4 gateway/outputs/sparkplug:4
gateway/outputs/http:4 gateway/runtime:5"

folders=$layers
# shellcheck disable=SC2086
files=$(find $folders \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -type f | sort)

# shellcheck disable=SC2086
awk -v layers="$layers" -v rooms="$rooms" '
    BEGIN {
      n = split(layers, order, " ")
      for (i = 1; i <= n; ++i) rank[order[i]] = i
      m = split(rooms, list, /[ \n]+/)
      for (i = 1; i <= m; ++i) {
        split(list[i], pair, ":")
        roomRank[pair[1]] = pair[2]
      }
      bad = 0
    }
    # The room a path of the gateway stands in: the longest room that is a
    # prefix of it; "" when none is.
    function roomOf(path,    r, best) {
      best = ""
      for (r in roomRank) {
        if (index(path, r "/") == 1 && length(r) > length(best)) best = r
      }
      return best
    }
    FNR == 1 {
      folder = FILENAME
      sub(/\/.*/, "", folder)
      room = folder == "gateway" ? roomOf(FILENAME) : ""
      if (folder == "gateway" && room == "") {
        printf "%s: stands in no room of the gateway (see scripts/check_layers.sh)\n", FILENAME
        bad = 1
      }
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
      } else if (folder == "gateway" && target == "gateway" && room != "") {
        match($0, /"gateway\/[^"]*"/)
        included = substr($0, RSTART + 1, RLENGTH - 2)
        to = roomOf(included)
        if (to == "") {
          printf "%s:%d: includes %s, which stands in no room of the gateway\n", FILENAME, FNR, included
          bad = 1
        } else if (to != room && roomRank[to] >= roomRank[room]) {
          printf "%s:%d: %s includes %s, which stands %s it\n", FILENAME, FNR, room, to,
                 (roomRank[to] > roomRank[room] ? "above" : "beside")
          bad = 1
        }
      }
    }
    END { exit bad }
' $files && {
  echo "layers: every include points down"
  exit 0
}
echo "layers: an include points up (see ARCHITECTURE.md)" >&2
exit 1
