#!/usr/bin/env bash
# The console tool's main road against a local platform emulator, in a scratch system folder:
# setup, login, set-project, algorithm containers on a scratch container engine (install, ls, ps,
# kill, remove), the connected machine serving a pull and a translate job (connect, ls machine(s),
# unregister), translating the bundled sample dataset to both layouts, the help screen, logout.
# Stops at the first step that fails.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PY:-.venv/bin/python}
ORVEX=${ORVEX:-.venv/bin/orvex}
DEMO_USER=demo
DEMO_PASSWORD=demo-password

scratch=$(mktemp -d)
emulator_pid=""
engine_pid=""
cleanup() {
  if [ -n "$engine_pid" ]; then
    kill "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
  fi
  if [ -n "$emulator_pid" ]; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Waits (TRIES times 50 ms at most) until FILE has content, while process PID runs.
wait_for_file() {
  local file=$1 pid=$2 what=$3 tries=$4
  for _ in $(seq "$tries"); do
    [ -s "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$file" ] || { echo "$what did not start" >&2; exit 1; }
}

# The platform emulator on 127.0.0.1, on a port the system chooses; it knows the demo user.
# It also offers the algorithm demo-detector and a dataset for the jobs of the connected machine.
"$PY" -m tests.peers.platform_machines --port-file "$scratch/port" --channel-port-file "$scratch/channel-port" \
  --user "$DEMO_USER:$DEMO_PASSWORD" --algorithm demo-detector:demo:demo.weights --dataset signs \
  --scratch "$scratch/platform" --job pull_dataset:yolo_darknet --job translate_dataset:yolo_darknet \
  --log "$scratch/channel.log" >/dev/null &
emulator_pid=$!
wait_for_file "$scratch/port" "$emulator_pid" "the platform emulator" 200

export ORVEX_HOME="$scratch/orvex-home"
export ORVEX_SKIP_HOST_SETUP=1  # the demo's setup prepares the scratch folder, not this host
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

# A scratch container engine and image registry (needs root), with the image orvex/demo-detector.
"$PY" -m tests.peers.docker_engine --env-file "$scratch/engine" --algorithm demo-detector >/dev/null &
engine_pid=$!
wait_for_file "$scratch/engine" "$engine_pid" "the container engine (it needs root)" 1200
set -a; . "$scratch/engine"; set +a  # DOCKER_HOST and ORVEX_IMAGE_REGISTRY
export ORVEX_MACHINE_CHANNEL_URL="ws://127.0.0.1:$(cat "$scratch/channel-port")/machines/channel/"
export ORVEX_PUBLIC_IP_CHECK_URL="$ORVEX_API_BASE_URL/ip/"
export ORVEX_MACHINE_RECONNECTION_INTERVAL=1

step install demo-detector -w demo
step ls
echo
echo "# an algorithm container starts (without the GPU runtime this engine lacks)"
container_id=$("$PY" -c 'from orvex.__internal.utils.docker import container
started, cuda_available = container.run_algorithm("demo-detector", None, "nvidia", None)
print(started.short_id)')
step ps
step kill "$container_id"
step remove demo-detector

echo
echo "\$ orvex connect    # the platform sends a pull job, then a translate job"
# SIGINT back to its default first: a background job of a script would ignore it.
"$PY" -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
  "$ORVEX" connect &
connect_pid=$!
for _ in $(seq 600); do
  grep -q '"dataset_translated"' "$scratch/channel.log" 2>/dev/null && break
  kill -0 "$connect_pid" 2>/dev/null || { echo "orvex connect ended early" >&2; exit 1; }
  sleep 0.1
done
grep -q '"dataset_translated"' "$scratch/channel.log" || { echo "the jobs did not finish" >&2; exit 1; }
step ls machine
step ls machines
kill -INT "$connect_pid"
wait "$connect_pid"
echo
echo "# what the platform received on the machine channel:"
cat "$scratch/channel.log"
step unregister
step translate -i examples/sample-dataset -o "$scratch/sample-yolo_darknet" -f yolo_darknet
step translate -i examples/sample-dataset -o "$scratch/sample-paddleocr" -f paddleocr
for layout in "$scratch/sample-yolo_darknet" "$scratch/sample-paddleocr"; do
  echo
  echo "$(basename "$layout"):"
  (cd "$layout" && find . -type f | sort | sed 's|^\./|  |')
done
step
step logout
bash examples/client_library_demo.sh
bash examples/worker_demo.sh
echo
echo "demo finished: every step succeeded"
