#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16 with ASan and UBSan, -DTARQ_FUZZ=ON) in build-fuzz/ and
# runs each for a bounded time, one after the other.
#
#   scripts/fuzz.sh [target|all] [seconds per target]      (defaults: all, 60)
#
# Targets: mqtt_decode topics acl url jwt http ws_frames (tests/fuzz/<target>.cpp says what each checks).
# A target's corpus grows in build-fuzz/corpus/<target>/, starting from the seeds in
# tests/fuzz/corpus/<target>/. An input that crashes or fails a property is written to
# build-fuzz/findings/<target>/; once mended, copy it into tests/fuzz/corpus/<target>/, where
# the unit tests replay it. The script fails when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
all=(mqtt_decode topics acl url jwt http ws_frames)
want="${1:-all}"
seconds="${2:-60}"
if [ "$want" = all ]; then
  targets=("${all[@]}")
elif [[ " ${all[*]} " == *" $want "* ]]; then
  targets=("$want")
else
  echo "unknown target $want (one of: ${all[*]}, all)" >&2
  exit 2
fi
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "seconds must be a number" >&2; exit 2; }

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
out="$root/build-fuzz"
# clang 16 or later (Debian 12: clang-16; Debian 13: its default clang is 19).
cxx=clang++
command -v clang++-16 >/dev/null 2>&1 && cxx=clang++-16
cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DTARQ_FUZZ=ON >/dev/null
cmake --build "$out" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

found=0
summary=()
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"
  findings="$out/findings/$t"
  log="$out/logs/$t.log"
  mkdir -p "$corpus" "$findings" "$out/logs"
  # Paths are absolute: the http target works in a directory of its own.
  opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$findings/")
  [ -f "tests/fuzz/dict/$t.dict" ] && opts+=(-dict="$root/tests/fuzz/dict/$t.dict")
  case "$t" in
    # The request log and the recovery lines would flood the log; libFuzzer keeps its own
    # report channel.
    http) opts+=(-close_fd_mask=3 -max_len=8192) ;;
    topics) opts+=(-max_len=8192) ;;
  esac
  before=$(find "$findings" -type f | wc -l)
  echo "== $t: ${seconds}s (log: $log)"
  status=0
  "$out/tests/fuzz/${t}_fuzz" "${opts[@]}" "$corpus" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  after=$(find "$findings" -type f | wc -l)
  figure() { grep -o "stat::$1: *[0-9]*" "$log" | tail -1 | grep -o '[0-9]*$' || echo "?"; }
  line="$t: $(figure number_of_executed_units) runs, $(figure average_exec_per_sec) exec/s,"
  line+=" corpus $(find "$corpus" -type f | wc -l) files, $((after - before)) new findings, exit $status"
  summary+=("$line")
  if [ "$status" -ne 0 ] || [ "$after" -gt "$before" ]; then
    found=1
    grep -E "ERROR|SUMMARY|==fuzz==|artifact_prefix|Test unit written" "$log" | head -20 || true
  fi
done

echo
printf '%s\n' "${summary[@]}"
exit "$found"
