#!/usr/bin/env bash
# Installs what is missing of the test set (scripts/install-deps.sh tests), builds (the broker and
# the web application), and runs every test
# (unit, process and browser tests) with CTest.
#
#   scripts/test.sh                       the shipped build, in build/
#   scripts/test.sh --sanitize=address    under AddressSanitizer and UndefinedBehaviorSanitizer,
#                                         in build-asan/
#   scripts/test.sh --sanitize=thread     under ThreadSanitizer, in build-tsan/
#   scripts/test.sh --unit                only the GoogleTest programs (built and run; no web build)
#
# Other arguments go to ctest (for example -R topics). The process tests run the broker of the
# same build directory, so under a sanitizer they run the sanitized broker. Every sanitizer
# report of every process (test programs and brokers alike) is written to <build>/sanitizer/;
# the run fails when there is one, and prints them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
unit=0
ctest_args=()
for a in "$@"; do
  case "$a" in
    --sanitize=address | --sanitize=thread) sanitize="${a#--sanitize=}" ;;
    --sanitize=*) echo "--sanitize: address or thread" >&2; exit 2 ;;
    --unit) unit=1 ;;
    *) ctest_args+=("$a") ;;
  esac
done

bash scripts/install-deps.sh tests

dir=build
cmake_args=()
case "$sanitize" in
  address) dir=build-asan; cmake_args=(-DTARQ_SANITIZE=address) ;;
  thread) dir=build-tsan; cmake_args=(-DTARQ_SANITIZE=thread) ;;
esac
# Sanitizer builds at -O1 with line tables only: with ASan and UBSan, -O2 -g costs about four
# times the compile time of the shipped build, -O1 -g1 about two and a half.
[ -n "$sanitize" ] && cmake_args+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
if [ "$unit" = 1 ]; then
  TARQ_BUILD_DIR="$dir" TARQ_BUILD_TARGET=unit_tests bash scripts/build.sh "${cmake_args[@]}"
  ctest_args=(-E '^(integration|web)\.' "${ctest_args[@]}")
else
  TARQ_BUILD_DIR="$dir" bash scripts/build.sh "${cmake_args[@]}"
  bash scripts/build-web.sh
fi

reports="$PWD/$dir/sanitizer"
if [ -n "$sanitize" ]; then
  rm -rf "$reports"
  mkdir -p "$reports"
  supp="$PWD/tests/sanitizer"
  # The process tests read it (their memory figures under ThreadSanitizer).
  export TARQ_SANITIZER="$sanitize"
  # Reports go to files (one per process) instead of standard error, where a process test
  # might not look. ASan keeps freed memory out of reuse in a quarantine, 256 MB by default,
  # which the memory bounds of the process tests (resident size after 100 MB of traffic) read
  # as growth; 16 MB still catches a use after free of anything freed lately.
  asan="log_path=$reports/asan:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
  export ASAN_OPTIONS="$asan:quarantine_size_mb=16"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"
fi

status=0
(cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 900 "${ctest_args[@]}") || status=$?

if [ -n "$sanitize" ]; then
  shopt -s nullglob
  found=("$reports"/*)
  if [ "${#found[@]}" -gt 0 ]; then
    echo
    echo "sanitizer reports (${#found[@]}) in $reports:"
    for f in "${found[@]}"; do
      echo "---- $f"
      head -c 20000 "$f"
    done
    status=1
  else
    echo "no sanitizer reports"
  fi
fi
exit "$status"
