#!/usr/bin/env bash
# Sets up everything, builds, and runs the main job on the default simulated machine:
# a short capture, started and stopped through standard input like the host does.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh dev
seconds="${1:-3}"
{
  echo '{"command":"start"}'
  sleep "$seconds"
  echo '{"command":"stop"}'
} | ./build/dev/kestrix capture
