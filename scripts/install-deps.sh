#!/usr/bin/env bash
# Installs every Debian package Kestrix needs to build, test and benchmark. Idempotent:
# packages already present are left alone, and the package lists are refreshed only when
# something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libsoxr-dev libsndfile1-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sox  # bench/speed.sh times sox's own conversion as a yardstick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "install-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
