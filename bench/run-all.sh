#!/usr/bin/env bash
# Runs every benchmark with the project's interpreter; each prints its ratios against its baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PY:-.venv/bin/python}
"$PY" bench/cli_startup.py
