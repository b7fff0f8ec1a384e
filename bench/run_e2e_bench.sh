#!/usr/bin/env bash
# Runs the three end-to-end benchmarks against a built pop3guard:
#   bench/run_e2e_bench.sh [path/to/pop3guard]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
guard="${1:-$here/../build/default/app/pop3guard}"
export PYTHONDONTWRITEBYTECODE=1
for b in e2e_throughput e2e_memory e2e_concurrency; do
  echo "=== $b"
  python3 "$here/$b.py" --pop3guard "$guard"
done
