#!/usr/bin/env bash
# The task worker's whole chain on this machine: a Redis, a Celery worker with the sample
# algorithm deployed, the algorithm server in worker mode, and the client library driving them.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PY:-.venv/bin/python}
scratch=$(mktemp -d)
pids=()
cleanup() {
  # The server and the worker first, Redis last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

wait_for_file() {
  for _ in $(seq 400); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || { echo "$3 did not start" >&2; exit 1; }
    sleep 0.05
  done
  echo "$3 did not start" >&2
  exit 1
}

mkdir "$scratch/media"
"$PY" -c "
import sys
from tests.peers.media_files import write_image, write_video
write_video(sys.argv[1] + '/shapes.avi', 90, width=320, height=240)
write_image(sys.argv[1] + '/shapes.png')
" "$scratch/media"

"$PY" -m tests.peers.redis_server --port-file "$scratch/redis-port" &
pids+=($!)
wait_for_file "$scratch/redis-port" "$!" "redis-server"
export ORVEX_REDIS_URL="redis://127.0.0.1:$(cat "$scratch/redis-port")/0"
export ORVEX_MEDIA_FOLDER="$scratch/media/"

echo
echo "\$ celery worker (threads pool) serving orvex.computer_vision.object_detection.tasks"
"$PY" -m tests.peers.celery_worker --pool threads --concurrency 4 >"$scratch/worker.log" 2>&1 &
pids+=($!)
"$PY" -m tests.peers.algorithm_server --port-file "$scratch/server-port" --backend worker &
pids+=($!)
wait_for_file "$scratch/server-port" "$!" "the algorithm server"

echo "\$ python examples/worker_chain.py"
"$PY" examples/worker_chain.py "http://127.0.0.1:$(cat "$scratch/server-port")" "$scratch/media" || {
  echo "--- worker log" >&2
  tail -40 "$scratch/worker.log" >&2
  exit 1
}
