#!/usr/bin/env bash
# Runs the end-to-end benchmarks against a built pop3guard, each printing the
# medians of interleaved rounds with their spread (min .. max) and ratios
# measured in the same run:
#   bench/run_e2e_bench.sh [path/to/pop3guard [path/to/holdback_relay]]
# The build folder of pop3guard also holds holdback_relay (bench/) and the
# Google Benchmark programs (keepalive_bench, socket_owner_bench,
# message_router_bench), which run first.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
guard="${1:-$here/../build/default/app/pop3guard}"
build="$(cd "$(dirname "$guard")/.." && pwd)"
relay="${2:-$build/bench/holdback_relay}"
export PYTHONDONTWRITEBYTECODE=1
for b in keepalive_bench socket_owner_bench message_router_bench; do
  if [ -x "$build/bench/$b" ]; then
    echo "=== $b"
    "$build/bench/$b" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
  fi
done
for b in e2e_throughput e2e_messages e2e_concurrency e2e_relay_concurrency e2e_memory; do
  echo "=== $b"
  python3 "$here/$b.py" --pop3guard "$guard" --holdback-relay "$relay"
done
echo "=== e2e_throughput --tls"
python3 "$here/e2e_throughput.py" --tls --pop3guard "$guard" --holdback-relay "$relay"
echo "=== clamd_bench (--clamd against clamd alone with the same zINSTREAM loop)"
python3 "$here/clamd_bench.py" --pop3guard "$guard"
echo "=== rspamd_bench (--rspamd against rspamd alone doing the same POSTs)"
python3 "$here/rspamd_bench.py" --pop3guard "$guard" --holdback-relay "$relay"
echo "=== icap_bench (--icap against c-icap alone)"
python3 "$here/icap_bench.py" --pop3guard "$guard"
