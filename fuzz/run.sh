#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)
# for Linux x86-64 and Linux i386 (-m32) into build/fuzz-<arch>/, and runs each target for
# the given time on each arch. Prints executions and coverage per target and arch; exits
# non-zero when any run finds a crash, a leak, a timeout or an out-of-memory.
#
#   fuzz/run.sh [--seconds N] [--arch x86_64|i386|all] [--target pcsc|ctapi|ctpcsc|all] [--parallel]
#               [--workers N]
#
# --seconds   time per target and arch (default 60)
# --parallel  run all targets and archs at the same time (one process each), not in turn
# --workers   fuzzing processes per target and arch on the same work corpus (default 1), each
#             taking up what the others add; their executions add up
#
# The tracked seeds (fuzz/corpus/<target>/) are copied into
# build/fuzz-<arch>/runs/<target>/corpus/, which keeps what the fuzzer adds across runs;
# crash inputs land in build/fuzz-<arch>/runs/<target>/artifacts/ and the output in
# build/fuzz-<arch>/runs/<target>/fuzz.log. Reproduce one with
#   FUZZ_TRACE=1 build/fuzz-<arch>/<target>_fuzz <input>
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
archs=(x86_64 i386)
targets=(pcsc ctapi ctpcsc)
parallel=0
workers=1
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --arch) [ "$2" = all ] || archs=("$2"); shift 2 ;;
    --target) [ "$2" = all ] || targets=("$2"); shift 2 ;;
    --parallel) parallel=1; shift ;;
    --workers) workers=$2; shift 2 ;;
    *) echo "fuzz/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

# allocator_may_return_null: a failed allocation returns null, as the C library's does, so
# that the bridge's own test of it runs. The seeds are replayed first as they are (a reader
# list of 2 GiB is then really allocated, and filled); while fuzzing, an allocation above
# 1 GiB fails as on a machine without the memory: a 2 GiB block costs the sanitizer half a
# second of shadow bookkeeping, and the fuzzer would spend its time there.
asan_options="allocator_may_return_null=1:detect_leaks=1:abort_on_error=1"
fuzz_asan_options="$asan_options:max_allocation_size_mb=1024"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

build() {
  local arch=$1 dir=$root/build/fuzz-$1
  mkdir -p "$dir"
  if ! cmake -S "$root/fuzz" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
      -DTALVORIC_FUZZ_ARCH="$arch" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    return 1
  fi
  cmake --build "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1 || { tail -50 "$dir/build.log"; return 1; }
}

failed=0

# Runs one target on one arch; its summary line goes to $work/summary, and its failure
# shows as $work/failed, so that runs in the background report the same way.
run_target() {
  local arch=$1 target=$2
  local dir=$root/build/fuzz-$arch work=$root/build/fuzz-$arch/runs/$target
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work/artifacts"/* "$work/summary" "$work/failed"
  cp -n "$root/fuzz/corpus/$target"/* "$work/corpus/" 2>/dev/null || true
  echo "--- fuzz $target on $arch for $seconds s$([ "$workers" -gt 1 ] && echo ", $workers workers")"
  local seeds=("$root/fuzz/corpus/$target"/*)
  (cd "$work" && ASAN_OPTIONS=$asan_options "$dir/${target}_fuzz" -rss_limit_mb=4096 \
      -artifact_prefix="$work/artifacts/" "${seeds[@]}") >"$work/replay.log" 2>&1
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    printf '%-6s %-6s replay of fuzz/corpus/%s FAILED\n' "$arch" "$target" "$target" >"$work/summary"
    touch "$work/failed"
    echo "fuzz $target on $arch: a tracked input FAILED on replay (exit $rc); end of $work/replay.log:"
    tail -60 "$work/replay.log"
    return
  fi
  # Worker 1 writes fuzz.log, the others fuzz-<k>.log.
  local k log logs=() pids=()
  rm -f "$work"/fuzz-*.log
  for ((k = 1; k <= workers; k++)); do
    log=$work/fuzz.log
    [ "$k" -gt 1 ] && log=$work/fuzz-$k.log
    logs+=("$log")
    (cd "$work" && ASAN_OPTIONS=$fuzz_asan_options "$dir/${target}_fuzz" -max_total_time="$seconds" -timeout=25 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus") \
        >"$log" 2>&1 &
    pids+=($!)
  done
  rc=0
  for k in "${pids[@]}"; do wait "$k" || rc=$?; done
  local last execs="" cov="" ft="" corpus="" found n
  for log in "${logs[@]}"; do
    last=$(grep -aE '^#[0-9]+[[:space:]]+(DONE|NEW|REDUCE|pulse|INITED)' "$log" | tail -1)
    n=$(grep -a 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    [ -n "$n" ] || { execs=""; break; }
    execs=$((${execs:-0} + n))
    n=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$last"); [ "$n" -gt "${cov:-0}" ] 2>/dev/null && cov=$n
    n=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$last"); [ "$n" -gt "${ft:-0}" ] 2>/dev/null && ft=$n
    n=$(sed -E 's/.* corp: ([0-9]+).*/\1/' <<<"$last"); [ "$n" -gt "${corpus:-0}" ] 2>/dev/null && corpus=$n
  done
  found=$(find "$work/artifacts" -type f | wc -l)
  printf '%-6s %-6s executions %10s  cov %5s  ft %6s  corpus %5s  crashes %s\n' \
    "$arch" "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}" "$found" >"$work/summary"
  cat "$work/summary"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ] || [ -z "${execs:-}" ]; then
    touch "$work/failed"
    echo "fuzz $target on $arch FAILED (exit $rc); inputs kept in $work/artifacts/; end of the logs:"
    for log in "${logs[@]}"; do
      echo "--- $log"
      tail -60 "$log"
    done
  fi
}

built=()
for arch in "${archs[@]}"; do
  echo "--- build fuzz targets for $arch"
  if build "$arch"; then
    built+=("$arch")
  else
    echo "fuzz build for $arch FAILED"
    failed=1
  fi
done

for arch in "${built[@]}"; do
  for target in "${targets[@]}"; do
    if [ "$parallel" = 1 ]; then
      run_target "$arch" "$target" &
    else
      run_target "$arch" "$target"
    fi
  done
done
wait

echo
echo "fuzz summary ($seconds s per target and arch):"
for arch in "${built[@]}"; do
  for target in "${targets[@]}"; do
    work=$root/build/fuzz-$arch/runs/$target
    echo "  $(cat "$work/summary" 2>/dev/null || echo "$arch $target: no summary")"
    [ -f "$work/summary" ] && [ ! -f "$work/failed" ] || failed=1
  done
done
[ "$failed" -eq 0 ]
