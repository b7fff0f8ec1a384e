#!/usr/bin/env bash
# Runs every fuzz target for a set time and prints, per target, the
# executions, their speed, the coverage reached and the findings.
#   scripts/fuzz.sh [SECONDS [JOBS]]   default 600 s each, 2 jobs (cores) each
# Targets run one after the other with the options CTest gives them (seeds,
# dictionary, input length), each from its seed corpus and the inputs earlier
# runs found (build/fuzz/fuzz/corpus/NAME). Findings go to
# build/fuzz/fuzz/artifacts/NAME-*; the exit status is 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
jobs=${2:-2}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" --target pop3_fuzzers >/dev/null
ctest --preset fuzz --show-only=json-v1 >build/fuzz/fuzz-tests.json
exec python3 - "$seconds" "$jobs" <<'EOF'
import glob, json, os, re, subprocess, sys

seconds, jobs = int(sys.argv[1]), int(sys.argv[2])
tests = json.load(open("build/fuzz/fuzz-tests.json"))["tests"]
found_any = False
print("%-18s %12s %12s %8s %8s" % ("target", "executions", "exec/s/core", "cov", "findings"))
for test in tests:
    name = test["name"].removeprefix("fuzz_")
    command = [arg for arg in test["command"]
               if not arg.startswith(("-runs=", "-max_total_time="))]
    command[1:1] = ["-max_total_time=%d" % seconds, "-jobs=%d" % jobs, "-workers=%d" % jobs]
    workdir = next((p["value"] for p in test.get("properties", [])
                    if p["name"] == "WORKING_DIRECTORY"), ".")
    before = set(glob.glob(os.path.join(workdir, "artifacts", name + "-*")))
    logs = os.path.join(workdir, "logs", name)
    os.makedirs(logs, exist_ok=True)
    for old in glob.glob(os.path.join(logs, "fuzz-*.log")):
        os.remove(old)
    subprocess.run(command, cwd=logs, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    executions, speeds, coverage = 0, [], 0
    for log in glob.glob(os.path.join(logs, "fuzz-*.log")):
        text = open(log, errors="replace").read()
        runs = re.findall(r"stat::number_of_executed_units: (\d+)", text)
        speed = re.findall(r"stat::average_exec_per_sec:\s+(\d+)", text)
        covs = re.findall(r"cov: (\d+)", text)
        executions += int(runs[-1]) if runs else 0
        speeds += [int(speed[-1])] if speed else []
        coverage = max([coverage] + [int(c) for c in covs])
    findings = set(glob.glob(os.path.join(workdir, "artifacts", name + "-*"))) - before
    found_any = found_any or bool(findings)
    speed = "%d" % (sum(speeds) / len(speeds)) if speeds else "-"
    print("%-18s %12d %12s %8d %8d" % (name, executions, speed, coverage, len(findings)))
    for finding in sorted(findings):
        print("    finding: " + finding)
sys.exit(1 if found_any else 0)
EOF
