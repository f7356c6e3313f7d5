#!/bin/sh
# Installs what is missing, builds KVAAgent and starts it beside the local track simulator,
# signed in to the demo account (demo@kelvara.local / demo-driver) with the track and car
# filled in, ready for "New Session". Without a display it drives on a virtual one (Xvfb):
# a session as a driver would start it, a few seconds of scripted keys, a picture of the
# window, and a summary of the drive. With --ai the example AI pilot runs beside it: without
# a display it drives that session (the ZMQ and AI boxes ticked); with one, tick them. With
# --figures the driver's overlay (F3) is on from the start. --model FILE is --ai with the pilot
# driving by a toy model that examples/toy_model.py trained.
#   scripts/run.sh [--ai] [--model FILE] [--figures] [seconds to drive, without a display; 5 by default]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
AI=""
MODEL=""
FIGURES=""
while [ $# -gt 0 ]; do
  case "$1" in
    --ai) AI="--ai" ;;
    --model)
      AI="--ai"
      MODEL="--model $(realpath "${2:?--model needs a file}")"
      shift
      ;;
    --figures) FIGURES="--figures" ;;
    *) break ;;
  esac
  shift
done
DRIVE_SECONDS=${1:-5}
"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh" "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$ROOT/build"

PIDS=""
trap 'for PID in $PIDS; do kill $PID 2>/dev/null || true; done' EXIT
./sim/kva-tracksim > kva-tracksim.log 2>&1 &
SIM_PID=$!
PIDS="$PIDS $SIM_PID"
for _ in $(seq 1 100); do
  grep -q "listening" kva-tracksim.log 2>/dev/null && break
  kill -0 $SIM_PID 2>/dev/null || { cat kva-tracksim.log >&2; exit 1; }
  sleep 0.1
done

if [ -n "$AI" ]; then
  # Debian's own Python, which has the packages install-deps brought.
  # shellcheck disable=SC2086
  /usr/bin/python3 "$ROOT/examples/ai_pilot.py" $MODEL > ai_pilot.log 2>&1 &
  PIDS="$PIDS $!"
fi

# The agent talks to this simulator (its default port and key) over plain http on loopback.
SIM=http://127.0.0.1:8787
export KVA_IDENTITY_HOST=$SIM KVA_SECURE_TOKEN_HOST=$SIM KVA_QUEUE_HOST=$SIM KVA_DATABASE_URL=$SIM/db/ \
  KVA_STUN_SERVER=stun://127.0.0.1:19302 KVA_WEB_API_KEY=KvaLocalTrackSimulatorWebApiKey00000000

# The demo password goes in on standard input: a command line is visible to every user.
AGENT="./agent/KVAAgent -d --email demo@kelvara.local --password-stdin --track molvik --car molvik_i8_01 $FIGURES"
if [ -n "${DISPLAY:-}" ]; then
  echo demo-driver | $AGENT
  exit 0
fi

SCREENSHOT="$ROOT/build/KVAAgent-window.png"
rm -f "$SCREENSHOT"
DISPLAY_NUMBER=99
while [ -e "/tmp/.X11-unix/X$DISPLAY_NUMBER" ]; do DISPLAY_NUMBER=$((DISPLAY_NUMBER + 1)); done
Xvfb ":$DISPLAY_NUMBER" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
PIDS="$PIDS $XVFB_PID"
export DISPLAY=":$DISPLAY_NUMBER"
# The display is up once its socket exists.
for _ in $(seq 1 100); do
  [ -S "/tmp/.X11-unix/X$DISPLAY_NUMBER" ] && break
  kill -0 $XVFB_PID 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done

# The agent's log lines go to the console file; the summary to standard output.
echo demo-driver | $AGENT --drive "$DRIVE_SECONDS" --screenshot "$SCREENSHOT" $AI 2> "$ROOT/build/KVAAgent-console.txt"
