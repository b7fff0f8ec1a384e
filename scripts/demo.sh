#!/usr/bin/env bash
# The main job: builds pop3guard and runs its self-contained demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target pop3guard pop3protocoller
exec build/default/app/pop3guard demo "$@"
