#!/bin/sh
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh              the normal build, in build/
#   scripts/test.sh --sanitize   with AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/
#   scripts/test.sh --tsan       the suites that run threads, with ThreadSanitizer, in build-tsan/
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/install-deps.sh"

if [ "${1:-}" = "--sanitize" ]; then
  BUILD_DIR="$ROOT/build-asan"
  "$ROOT/scripts/build.sh" "$BUILD_DIR" -DKVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DKVA_BUILD_BENCH=OFF
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
  # Mesa's software GL driver is unloaded at exit, which would leave LeakSanitizer with
  # allocations it can neither attribute nor check; kept loaded, its memory stays reachable.
  MESA_DRIVER=$(ls /usr/lib/*/dri/swrast_dri.so 2>/dev/null | head -n 1)
  if [ -n "$MESA_DRIVER" ]; then
    export LD_PRELOAD="$MESA_DRIVER${LD_PRELOAD:+ $LD_PRELOAD}"
    export ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0"
  fi
  # The pilot's drive judges how well a program drives at full speed; drawn on softpipe with
  # the sanitizers, the window shows it too few pictures. Its other tests run.
  CTEST_ARGS="-E ^AiPilotTest.ThePilotKeepsTheCarOnItsRoad$"
elif [ "${1:-}" = "--tsan" ]; then
  BUILD_DIR="$ROOT/build-tsan"
  "$ROOT/scripts/build.sh" "$BUILD_DIR" -DKVA_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVA_BUILD_BENCH=OFF
  # A longer history restores the earlier access's stack, which tells a library's hand-over
  # (suppressed by the library's name) from a race between our own threads.
  export TSAN_OPTIONS="halt_on_error=1:history_size=4:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  # GLib's slice allocator hands memory freed on one thread to another without a lock TSan
  # sees: with malloc's, a block used again is a new block.
  export G_SLICE=always-malloc
  # Left out: the tests that judge what happens in real time rather than which thread touches
  # what. Under ThreadSanitizer on two cores a drive runs several times slower: the AI pilot
  # sees a fraction of the pictures, the faults' drives and the first drive of a session wait
  # longer than their limits for the first picture, and keys, a wheel's turn or an input timed
  # against a redraw outrun the car's reports. The other drives run: the window, the UI
  # thread, the log writers and the HTTP workers beside GStreamer's and Mesa's threads.
  CTEST_ARGS="-L threads -E ^(AiPilotTest|InputLoopTest|FaultTest\.EveryFault|DriverSeatTest\.(DrivingKeys|TheWheelShakes)|OfferRoles/DriveTest\.SignInDrive)"
else
  BUILD_DIR="$ROOT/build"
  "$ROOT/scripts/build.sh" "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi

cd "$BUILD_DIR"
if [ -z "${DISPLAY:-}" ]; then
  # GUI tests draw into a virtual display.
  # shellcheck disable=SC2086
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j2 ${CTEST_ARGS:-}
fi
# shellcheck disable=SC2086
exec ctest --output-on-failure -j2 ${CTEST_ARGS:-}
