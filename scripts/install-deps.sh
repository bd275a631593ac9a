#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need. Idempotent.
set -euo pipefail
packages=(
  build-essential pkg-config
  libcurl4-openssl-dev libssl-dev libfmt-dev libcli11-dev
  libgtest-dev libyaml-cpp-dev libarchive-dev libsqlite3-dev libopencv-dev
  nlohmann-json3-dev
  nginx-light curl openssl iproute2 strace
  redis-server docker.io docker-registry busybox-static
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
