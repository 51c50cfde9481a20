#!/usr/bin/env bash
# Builds every target and runs every test: the native suites (also under the sanitizers),
# the Java suites on the 64-bit, the 32-bit and the arm64 JVM (also under -Xcheck:jni; arm64
# under qemu), the Windows builds under Wine, the export and import tables, the real PC/SC
# stack, short fuzz runs, the benchmark smoke and the demo session. Run as root on Debian 12
# (it installs packages).
#
#   scripts/test-all.sh [--fuzz-seconds N]
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fuzz_seconds=45
while [ $# -gt 0 ]; do
  case "$1" in
    --fuzz-seconds) fuzz_seconds=$2; shift 2 ;;
    *) echo "test-all.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
export TALVORIC_FUZZ_SECONDS=$fuzz_seconds

jobs=$(nproc)
passed=0
failed=0
failures=()
failure_logs=()

# Each step's output also goes to build/steps/, so that the end of the run can repeat what a
# failed step said: in a long run its lines are far above the summary.
step() {
  local name=$1; shift
  echo
  echo "=== $name"
  local start=$SECONDS
  local log
  log="build/steps/$(printf '%02d' $((passed + failed + 1)))-${name//[^A-Za-z0-9_-]/_}.log"
  mkdir -p build/steps
  # Through a process substitution, not a pipe: a daemon a step leaves running (the wineserver)
  # keeps its output open, and a pipe's end would wait for it. The tee gets a moment to finish,
  # so that the step's lines come before its verdict.
  local out tee_pid rc _
  exec {out}> >(tee "$log")
  tee_pid=$!
  "$@" >&"$out" 2>&1
  rc=$?
  exec {out}>&-
  for _ in $(seq 20); do kill -0 "$tee_pid" 2>/dev/null || break; sleep 0.1; done
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    failures+=("$name")
    failure_logs+=("$log")
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
  fi
}

build_preset() {
  mkdir -p build
  cmake --preset "$1" >"build/$1-configure.log" 2>&1 || { cat "build/$1-configure.log"; return 1; }
  cmake --build --preset "$1" -j "$jobs" && cmake --install "build/$1" >/dev/null
}

test_preset() {
  ctest --preset "$1" -j "$jobs"
}

targets=(linux-x86_64 linux-i386 linux-arm64 windows-x86_64 windows-x86)
# The linux-arm64 tests register qemu's aarch64 entry with binfmt_misc for their run (a CTest
# fixture) and take it back; this takes back what an interrupted run left.
undo_binfmt='bash scripts/binfmt-aarch64.sh teardown --state build/linux-arm64/tests/binfmt-aarch64.state >/dev/null'
trap "$undo_binfmt" EXIT

step "install dependencies" bash scripts/install-deps.sh || true
if [ -f scripts/wine-setup.sh ]; then
  step "wine prefix" bash scripts/wine-setup.sh
  trap "bash scripts/wine-setup.sh --stop; $undo_binfmt" EXIT
fi
for t in "${targets[@]}"; do
  step "build $t" build_preset "$t"
done
step "build sanitize" build_preset sanitize
step "jar" bash scripts/build-jar.sh
step "Maven artifact" python3 tests/maven/check-artifact.py --repo dist/maven --jar dist/talvoric-smartcard.jar
for t in "${targets[@]}"; do
  step "tests $t" test_preset "$t"
done
step "tests sanitize" test_preset sanitize
[ -f tests/reliability/sanitized-jvm.sh ] && step "Java suite on sanitizer-built bridges" bash tests/reliability/sanitized-jvm.sh
[ -f tests/exports/check-exports.sh ] && step "export and import tables" bash tests/exports/check-exports.sh dist
[ -f fuzz/run.sh ] && step "fuzz (${fuzz_seconds} s per target)" bash fuzz/run.sh --seconds "$fuzz_seconds"
[ -f bench/run.sh ] && step "benchmark smoke" bash bench/run.sh --smoke
[ -f scripts/demo.sh ] && step "demo session" bash scripts/demo.sh

# What each failed step reported as failing (test names, failed checks), then its last lines.
for i in "${!failures[@]}"; do
  echo
  echo "--- what failed in: ${failures[$i]} (${failure_logs[$i]})"
  grep -E -a 'not ok|FAIL|\*\*\*(Failed|Timeout|Exception)|Error|error:|expected' "${failure_logs[$i]}" | head -60
  echo "--- its last lines"
  tail -n 25 "${failure_logs[$i]}"
done
echo
for f in "${failures[@]}"; do echo "failed step: $f"; done
echo "steps: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
