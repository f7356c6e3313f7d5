#!/bin/sh
# Builds the Debian package of KVAAgent, build/kvaagent_<version>_amd64.deb: the agent, the
# local track simulator, kva-export and kva-replay, their manual pages, the desktop entries and
# the examples. Install it with: apt install ./build/kvaagent_*.deb
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/install-deps.sh" >/dev/null
"$ROOT/scripts/build.sh" "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$ROOT/build"
rm -f kvaagent_*.deb
cpack -G DEB >/dev/null
ls "$ROOT"/build/kvaagent_*.deb
