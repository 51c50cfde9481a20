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

step() {
  local name=$1; shift
  echo
  echo "=== $name"
  local start=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    failures+=("$name")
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

echo
for f in "${failures[@]}"; do echo "failed step: $f"; done
echo "steps: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
