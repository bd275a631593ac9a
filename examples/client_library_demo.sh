#!/usr/bin/env bash
# The object-detection client library against a local algorithm server: an image, a streamed
# video and a video drawn into examples/out/annotated.avi.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PY:-.venv/bin/python}
out=examples/out
mkdir -p "$out"
scratch=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir "$scratch/media"
"$PY" -c "
import sys
from tests.peers.media_files import write_image, write_video
write_video(sys.argv[1] + '/shapes.avi', 120, width=320, height=240)
write_image(sys.argv[1] + '/shapes.png')
" "$scratch/media"

"$PY" -m tests.peers.algorithm_server --port-file "$scratch/port" --media-root "$scratch/media" &
server_pid=$!
for _ in $(seq 400); do
  [ -s "$scratch/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "the algorithm server did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$scratch/port" ] || { echo "the algorithm server did not start" >&2; exit 1; }

echo
echo "\$ python examples/client_library.py"
"$PY" examples/client_library.py "http://127.0.0.1:$(cat "$scratch/port")" "$scratch/media" "$out/annotated.avi"
echo "annotated video written to $out/annotated.avi"
