#!/usr/bin/env bash
# Runs every benchmark; each prints its own ratios against its baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PY:-.venv/bin/python}"
benches=(
  bench/cli_startup.py
  bench/json_io.py
  bench/http_reply.py
  bench/downloads.py
  bench/stream.py
  bench/worker.py
  bench/pull.py
  bench/translate.py
)
for bench in "${benches[@]}"; do
  echo "== $bench"
  "$PY" "$bench"
done
