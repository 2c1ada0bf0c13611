#!/usr/bin/env bash
# What `make run` and `make test` build, read from the build graph of a
# configured build folder: `make run` builds the program and nothing of the
# tests or the benchmarks; `make test` builds the tests and the benchmarks
# it runs as well as the program.
#   tests/makefile/make_targets.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
status=0

# The targets the make goal hands ninja for this build folder ("" = all).
targets_of() {
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -n -C "$root" "$1" BUILD_DIR="$build" JOBS=1 |
    awk -v dir="$build" '$1 == "ninja" && $2 == "-C" && $3 == dir { $1 = $2 = $3 = ""; sub(/-j +[0-9]+/, ""); print; found = 1 }
                         END { if (!found) exit 1 }'
}

# Every output a goal's build links (executables and libraries), one a line.
linked_by() {
  local targets
  targets=$(targets_of "$1") || { echo "make $1 runs no ninja in $build"; return 1; }
  # shellcheck disable=SC2086
  ninja -C "$build" -t commands $targets | grep -oE ' -o [^ ]+' | sed 's/^ -o //' | grep -v '\.o$' | sort -u
}

expect() {  # goal, "has" or "lacks", pattern, what
  local found
  found=$(linked_by "$1" | grep -cE "$3")
  if { [ "$2" = has ] && [ "$found" -eq 0 ]; } || { [ "$2" = lacks ] && [ "$found" -ne 0 ]; }; then
    echo "FAIL: make $1 $2 $4"
    linked_by "$1" | grep -E "$3" | head -5 | sed 's/^/  /'
    status=1
  else
    echo "ok: make $1 $2 $4"
  fi
}

expect run has '^src/app/tessaro$' 'the program'
expect run lacks '^tests/' 'test programs'
expect run lacks '^bench/' 'benchmarks'
expect test has '^src/app/tessaro$' 'the program'
expect test has '^tests/test_core$' 'the test programs'
expect test has '^bench/bench_gaps$' 'the benchmarks it runs'
exit $status
