#!/usr/bin/env bash
# Runs the end-to-end benchmarks (throughput plain and over TLS, memory,
# concurrency, clamd two ways) against a built pop3guard:
#   bench/run_e2e_bench.sh [path/to/pop3guard]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
guard="${1:-$here/../build/default/app/pop3guard}"
export PYTHONDONTWRITEBYTECODE=1
for b in e2e_throughput e2e_memory e2e_concurrency; do
  echo "=== $b"
  python3 "$here/$b.py" --pop3guard "$guard"
done
echo "=== e2e_throughput --tls"
python3 "$here/e2e_throughput.py" --tls --pop3guard "$guard"
echo "=== clamd_bench (--clamd against --scanner 'clamdscan -')"
python3 "$here/clamd_bench.py" --pop3guard "$guard"
