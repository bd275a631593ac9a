#!/usr/bin/env bash
# The console tool's main road against a local platform emulator, in a scratch system folder:
# setup, login, set-project, translating the bundled sample dataset to both layouts, the help
# screen, logout. Stops at the first step that fails.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PY:-.venv/bin/python}
ORVEX=${ORVEX:-.venv/bin/orvex}
DEMO_USER=demo
DEMO_PASSWORD=demo-password

scratch=$(mktemp -d)
emulator_pid=""
cleanup() {
  if [ -n "$emulator_pid" ]; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The platform emulator on 127.0.0.1, on a port the system chooses; it knows the demo user.
"$PY" -m tests.peers.platform --port-file "$scratch/port" --user "$DEMO_USER:$DEMO_PASSWORD" >/dev/null &
emulator_pid=$!
for _ in $(seq 200); do
  [ -s "$scratch/port" ] && break
  kill -0 "$emulator_pid" 2>/dev/null || { echo "the platform emulator did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$scratch/port" ] || { echo "the platform emulator did not start" >&2; exit 1; }

export ORVEX_HOME="$scratch/orvex-home"
export ORVEX_API_BASE_URL="http://127.0.0.1:$(cat "$scratch/port")"
api_version=$("$PY" -c 'from orvex.__internal.connectors import config; print(config.DEFAULT_API_VERSION)')

step() {
  echo
  echo "\$ orvex${*:+ $*}"
  "$ORVEX" "$@"
}

step setup -v "$api_version" -s object-detection
step login -u "$DEMO_USER" -p "$DEMO_PASSWORD"
step set-project demo-project
step translate -i examples/sample-dataset -o "$scratch/sample-yolo_darknet" -f yolo_darknet
step translate -i examples/sample-dataset -o "$scratch/sample-paddleocr" -f paddleocr
for layout in "$scratch/sample-yolo_darknet" "$scratch/sample-paddleocr"; do
  echo
  echo "$(basename "$layout"):"
  (cd "$layout" && find . -type f | sort | sed 's|^\./|  |')
done
step
step logout
echo
echo "demo finished: every step succeeded"
