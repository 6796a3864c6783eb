#!/bin/sh
# Every JSON text the programs write comes from base::JsonWriter
# (base/json_writer.h). This finds C++ sources that build JSON by hand:
# string literals that hold a key ("...\":", "{\"", "\",\"") or raw string
# literals that open an object ({" ...). A line that holds such a literal
# for another reason (a text that is parsed, a message that shows a
# payload's shape) carries the marker comment
#     // json: not built here
# on the same line or on the line before.
#
#   scripts/check_json.sh [DIRECTORY...]   (default: client gateway tools sim host python)
#
# Exit 0 when nothing is found; 1, naming each file:line, otherwise.
set -eu
cd "$(dirname "$0")/.."
dirs=${*:-client gateway tools sim host python}

files=$(find $dirs -type f \( -name '*.cpp' -o -name '*.h' \) \
  ! -path 'base/json_writer.*' ! -path 'tests/*' ! -path '*/tests/*' | sort)
[ -n "$files" ] || exit 0

# shellcheck disable=SC2086
found=$(awk '
  FNR == 1 { marked = 0 }
  {
    line = $0
    here = index(line, "// json: not built here") > 0
    if (!here && !marked && (index(line, "\\\":") || index(line, "{\\\"") || index(line, "\\\",\\\"") ||
                             line ~ /R"[A-Za-z_]*\([ \t]*[{[][ \t]*"/)) {
      print FILENAME ":" FNR ": " line
    }
    # The marker on a line of its own covers the next line.
    marked = here && line ~ /^[ \t]*\/\/ json: not built here/
  }
' $files)

if [ -n "$found" ]; then
  printf '%s\n' "$found"
  echo "check_json: JSON built outside base::JsonWriter (write it with the writer, or mark a line that only looks like it with // json: not built here)" >&2
  exit 1
fi
