#!/usr/bin/env bash
# The Java suite on a real JVM against bridges built with AddressSanitizer and
# UndefinedBehaviorSanitizer: the linux-x86_64 preset with the sanitizer flags added, in a
# build tree of its own. The JVM itself is not instrumented, so the sanitizer runtimes the
# bridges need are preloaded into it (and into the processes it starts); HotSpot keeps its own
# SIGSEGV handling (handle_segv=0), and its heap is not leak-checked (the native suite under
# the sanitize preset checks the bridges for leaks). Any finding aborts the JVM and fails the
# suite.
#
#   tests/reliability/sanitized-jvm.sh [BUILD_DIR]     (default build/sanitize-jvm)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/sanitize-jvm}
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
link="-fsanitize=address,undefined"

mkdir -p "$build"
cd "$root"
if ! cmake --preset linux-x86_64 -B "$build" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
     -DCMAKE_SHARED_LINKER_FLAGS="$link" -DCMAKE_EXE_LINKER_FLAGS="$link" >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  exit 1
fi
cmake --build "$build" -j "$(nproc)"

# The runtimes exactly as the bridge was linked against them.
preload=$(ldd "$build/pcsc/libpcscjni.so" | awk '/lib(asan|ubsan)\.so/ { print $3 }' | tr '\n' ' ')
case "$preload" in
  *libasan*libubsan*|*libubsan*libasan*) ;;
  *) echo "sanitized-jvm.sh: the bridge is not linked against the sanitizer runtimes: $preload" >&2; exit 1 ;;
esac

LD_PRELOAD="$preload" \
ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build" -R '^java_suite$' --output-on-failure
