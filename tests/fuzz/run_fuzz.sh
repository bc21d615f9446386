#!/usr/bin/env bash
# Runs one fuzz target as a test: every input kept in its regressions folder once, then a fuzzing
# run bounded in time over its seeds. A crash, a hang (-timeout) or a memory blow-up
# (-rss_limit_mb) fails the test and names the input, to be kept as a regression.
#
#   run_fuzz.sh <target binary> <seed folder> <regressions folder> <work folder> <seconds>
set -uo pipefail
target=$1 seeds=$2 regressions=$3 work=$4 seconds=$5

# Every finding stops the run: UB included, with its stack.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:symbolize=1}
# Per input: seconds before it counts as a hang, generous for a loaded machine.
limits=(-timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024)

name=$(basename "$target")
failed=0
mkdir -p "$(dirname "$work")"

if [[ -d $regressions ]]; then
  while IFS= read -r -d '' input; do
    if ! "$target" "${limits[@]}" "$input" >"$work.log" 2>&1; then
      cat "$work.log"
      echo "fuzz: $name fails on the kept input $input"
      failed=1
    fi
  done < <(find "$regressions" -type f ! -name 'README*' ! -name '.*' -print0 | sort -z)
fi

# New inputs go to a corpus of the build's own, never into the seed folder.
rm -rf "$work"
mkdir -p "$work/corpus" "$work/found"
"$target" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$work/found/" "$work/corpus" "$seeds"
rc=$?
if ((rc != 0)); then
  for input in "$work"/found/*; do
    [[ -e $input ]] && echo "fuzz: $name fails on $input; keep it in $regressions/ once fixed"
  done
  failed=1
fi
exit $failed
