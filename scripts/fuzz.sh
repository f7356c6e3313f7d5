#!/bin/sh
# Builds the fuzz targets (clang-14, libFuzzer, AddressSanitizer, UBSan) in build-fuzz/ and
#   scripts/fuzz.sh TARGET [SECONDS]   runs a campaign on TARGET (default 600 s): its whole corpus
#                                      grows in build-fuzz/fuzz/TARGET-corpus, and the inputs that
#                                      reach new code (edges, not hit counts) join fuzz/corpus/TARGET
#   scripts/fuzz.sh --regression       runs every target once over its corpus
#   scripts/fuzz.sh --minimise         keeps in each fuzz/corpus/TARGET the named inputs (seeds and
#                                      the reproducers of findings) and the fewest others that reach
#                                      the same code
#   scripts/fuzz.sh --list             lists the targets
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="$ROOT/build-fuzz"
"$ROOT/scripts/install-deps.sh" >/dev/null
CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DKVA_FUZZ=ON -DKVA_BUILD_TESTS=OFF \
  -DKVA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target kva_fuzz_targets

TARGETS=$(cd "$ROOT/fuzz/corpus" && ls)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
LIMITS="-rss_limit_mb=512 -timeout=2"

case "${1:?TARGET, --regression or --list}" in
--list)
  echo "$TARGETS"
  ;;
--minimise)
  for target in $TARGETS; do
    corpus="$ROOT/fuzz/corpus/$target"
    minimal="$BUILD_DIR/fuzz/$target-minimal"
    rm -rf "$minimal" && mkdir -p "$minimal"
    # shellcheck disable=SC2086
    "$BUILD_DIR/fuzz/kva_fuzz_$target" -rss_limit_mb=2048 -timeout=2 -merge=1 -use_counters=0 -use_value_profile=0 \
      "$minimal" "$corpus" 2>"$BUILD_DIR/fuzz/$target-minimise.log"
    # Inputs named by a hash are the fuzzer's; named ones are kept whatever they reach (the
    # merge copies those it keeps under their hash: such copies are left out).
    find "$corpus" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
    named=$(find "$corpus" -type f -exec sha1sum {} + | cut -d' ' -f1)
    for input in "$minimal"/*; do
      echo "$named" | grep -qx "$(basename "$input")" || cp "$input" "$corpus/"
    done
    echo "fuzz: $target keeps $(ls "$corpus" | wc -l) inputs"
  done
  ;;
--regression)
  for target in $TARGETS; do
    echo "fuzz: $target over $(ls "$ROOT/fuzz/corpus/$target" | wc -l) inputs"
    # shellcheck disable=SC2086
    "$BUILD_DIR/fuzz/kva_fuzz_$target" $LIMITS -runs=0 "$ROOT/fuzz/corpus/$target" 2>"$BUILD_DIR/fuzz/$target.log" ||
      { tail -n 40 "$BUILD_DIR/fuzz/$target.log"; exit 1; }
  done
  ;;
*)
  target=$1
  seconds=${2:-600}
  mkdir -p "$BUILD_DIR/fuzz/$target-findings"
  # New inputs go to a scratch folder first; the committed corpus gets them minimised.
  scratch="$BUILD_DIR/fuzz/$target-corpus"
  mkdir -p "$scratch"
  case $target in
  event_stream) dicts="stream json" ;;
  signalling) dicts="json sdp" ;;
  descriptions) dicts="sdp" ;;
  decoder | recording_video) dicts="h264" ;;
  *) dicts="json" ;;
  esac
  for dict in $dicts; do cat "$ROOT/fuzz/dict/$dict.dict"; done >"$BUILD_DIR/fuzz/$target.dict"
  # shellcheck disable=SC2086
  "$BUILD_DIR/fuzz/kva_fuzz_$target" $LIMITS -max_total_time="$seconds" -print_final_stats=1 \
    -max_len=8192 -dict="$BUILD_DIR/fuzz/$target.dict" -artifact_prefix="$BUILD_DIR/fuzz/$target-findings/" \
    "$scratch" "$ROOT/fuzz/corpus/$target"
  # The merge runs thousands of inputs in one process, where AddressSanitizer's quarantine of
  # freed memory alone nears 256 MB: it gets more room than a campaign.
  "$BUILD_DIR/fuzz/kva_fuzz_$target" -rss_limit_mb=2048 -timeout=2 -merge=1 -use_counters=0 -use_value_profile=0 \
    "$ROOT/fuzz/corpus/$target" "$scratch" 2>"$BUILD_DIR/fuzz/$target-merge.log"
  ;;
esac
