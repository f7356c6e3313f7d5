#!/bin/sh
# The installed program as a new user meets it (run as root; CI may install packages): builds
# the Debian package, installs it with apt, and as a fresh user who is not root, from the home
# folder: --version, --help, an unknown switch (exit 2, nothing written), a drive on the local
# track under a virtual display whose recording, log and configuration land in the XDG folders,
# private, and nothing in the working directory; then removes the package and checks that
# nothing of it is left.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
fail() {
  echo "test-package: FAILED: $*" >&2
  exit 1
}

DEB=$("$ROOT/scripts/package.sh" | tail -n 1)
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q "$DEB" >/dev/null
FILES=$(dpkg -L kvaagent)

DRIVER=kvaagent-driver
userdel -r "$DRIVER" >/dev/null 2>&1 || true
useradd -m -s /bin/sh "$DRIVER"
HOME_DIR=$(getent passwd "$DRIVER" | cut -d: -f6)
as_driver() { runuser -u "$DRIVER" -- env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin LANG=C.UTF-8 sh -c "cd '$HOME_DIR' && $1"; }
listing() { (cd "$HOME_DIR" && find . -mindepth 1 | sort); }

BEFORE=$(listing)
[ "$(as_driver 'KVAAgent --version')" = "KVAAgent 3.0.0.0" ] || fail "--version"
as_driver 'KVAAgent --help' | grep -q -- '--local-track' || fail "--help"
status=0
as_driver 'KVAAgent --no-such-switch 2>err.txt' || status=$?
[ "$status" -eq 2 ] || fail "an unknown switch exits $status, not 2"
grep -q "no-such-switch" "$HOME_DIR/err.txt" || fail "an unknown switch is not named"
rm -f "$HOME_DIR/err.txt"
[ "$(listing)" = "$BEFORE" ] || fail "--version, --help or a wrong switch wrote files: $(listing)"
for program in kva-tracksim kva-export kva-replay; do
  as_driver "$program --help" >/dev/null || fail "$program --help"
  status=0
  as_driver "$program --no-such-switch 2>/dev/null" || status=$?
  [ "$status" -eq 2 ] || fail "$program with an unknown switch exits $status, not 2"
done

# The Python package where Debian's Python finds it, and the examples that use it.
as_driver '/usr/bin/python3 -c "import kvaagent; print(kvaagent.__file__)"' | grep -q '^/usr/lib/python3/dist-packages/kvaagent/' ||
  fail "the Python package does not import"
for example in ai_pilot toy_model; do
  as_driver "/usr/bin/python3 /usr/share/kvaagent/examples/$example.py --help" >/dev/null || fail "$example.py --help"
done

# A drive on the local track, from the home folder, as the second desktop entry starts it.
# Exit status 0: the car's picture was shown, the car took commands, the drive was recorded.
as_driver 'xvfb-run -a -s "-screen 0 1280x1024x24" KVAAgent -d --local-track --drive 5 --screenshot "$HOME/drive.png" >drive.txt 2>&1' ||
  fail "the drive: $(tail -n 20 "$HOME_DIR/drive.txt")"
mode() { stat -c %a "$1"; }
for folder in .config/kvaagent .local/share/kvaagent/rec .local/state/kvaagent/log; do
  [ "$(mode "$HOME_DIR/$folder")" = 700 ] || fail "$folder is $(mode "$HOME_DIR/$folder"), not 700"
done
for file in "$HOME_DIR"/.config/kvaagent/KVAAgent-local-track.cfg "$HOME_DIR"/.local/share/kvaagent/rec/* \
  "$HOME_DIR"/.local/state/kvaagent/log/log_*.txt; do
  [ -f "$file" ] || fail "missing $file"
  [ "$(mode "$file")" = 600 ] || fail "$file is $(mode "$file"), not 600"
done
ls "$HOME_DIR"/.local/share/kvaagent/rec/*.h264 >/dev/null || fail "no video recorded"
UNEXPECTED=$(listing | grep -v -e '^\./\.config' -e '^\./\.local' -e '^\./\.cache' -e '^\./drive\.png$' -e '^\./drive\.txt$' || true)
[ "$(echo "$UNEXPECTED" | grep -v -x -F "$BEFORE" || true)" = "" ] || fail "written to the working directory: $UNEXPECTED"
# The picture shows the car's video: the road view's sky below the strip.
python3 - "$HOME_DIR/drive.png" <<'PY' || fail "the picture shows no video"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
width, height = struct.unpack(">II", data[16:24])
chunks, at = b"", 8
while at < len(data):
    size, kind = struct.unpack(">I4s", data[at:at + 8])
    if kind == b"IDAT":
        chunks += data[at + 8:at + 8 + size]
    at += 12 + size
raw, stride, rows, previous = zlib.decompress(chunks), width * 4 + 1, [], bytearray(width * 4)
for y in range(height):
    kind, line = raw[y * stride], bytearray(raw[y * stride + 1:(y + 1) * stride])
    for x in range(len(line)):
        left = line[x - 4] if x >= 4 else 0
        up, corner = previous[x], previous[x - 4] if x >= 4 else 0
        if kind == 1: line[x] = (line[x] + left) & 255
        elif kind == 2: line[x] = (line[x] + up) & 255
        elif kind == 3: line[x] = (line[x] + (left + up) // 2) & 255
        elif kind == 4:
            p = left + up - corner
            best = min((abs(p - left), left), (abs(p - up), up), (abs(p - corner), corner), key=lambda c: c[0])[1]
            line[x] = (line[x] + best) & 255
    rows.append(line)
    previous = line
sky = sum(1 for y in range(130, height) for x in range(0, width, 4)
          if rows[y][x * 4 + 2] > 180 and rows[y][x * 4 + 2] > rows[y][x * 4] + 40)
sys.exit(0 if sky > 500 else 1)
PY

apt-get remove -y -q kvaagent >/dev/null
for file in $FILES; do
  [ -d "$file" ] && continue
  [ ! -e "$file" ] || fail "left after removal: $file"
done
userdel -r "$DRIVER" >/dev/null 2>&1 || true
echo "test-package: the installed program passed"
