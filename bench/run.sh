#!/usr/bin/env bash
# Runs the benchmarks and writes results.md, the per-section tables and the PNG plots.
#
#   bench/run.sh                 in-process rows (with the javax.smartcardio providers and the
#                                provider's wake-up), thread scaling, real stack (needs root)
#   bench/run.sh --smoke         a few seconds of the in-process rows and the scaling; checks
#                                only that every row produced numbers and the files exist
#   bench/run.sh --real-stack    the real stack alone (BENCH_IDLE_SECONDS: each idle wait's stretch, 10)
#   bench/run.sh --no-real-stack in-process rows and scaling only
#   ... [--out DIR]              results directory (default build/bench)
#
# Uses the Linux x86-64 bridges from dist/linux-x86_64/ (after `cmake --install`), else from
# build/linux-x86_64/; TALVORIC_BRIDGE_DIR names another directory holding libpcscjni.so
# (and libctapijni.so). Builds its own natives under build/bench-build/ (BENCH_BUILD_DIR).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jdk=${TALVORIC_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}
out=$root/build/bench
smoke=0
want_inproc=1
want_real=1
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; want_real=0; shift ;;
    --real-stack) want_inproc=0; want_real=1; shift ;;
    --no-real-stack) want_real=0; shift ;;
    --out) out=$2; shift 2 ;;
    *) echo "bench/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=${BENCH_BUILD_DIR:-$root/build/bench-build}

die() { echo "bench/run.sh: $*" >&2; exit 1; }

find_bridge() {  # find_bridge FILE SUBDIR
  local d
  for d in ${TALVORIC_BRIDGE_DIR:+"$TALVORIC_BRIDGE_DIR"} "$root/dist/linux-x86_64" "$root/build/linux-x86_64/$2"; do
    if [ -f "$d/$1" ]; then echo "$d/$1"; return 0; fi
  done
  return 1
}
pcsc_bridge=$(find_bridge libpcscjni.so pcsc) ||
  die "no libpcscjni.so: build it first (cmake --preset linux-x86_64 && cmake --build --preset linux-x86_64)"
ctapi_bridge=$(find_bridge libctapijni.so ctapi) || ctapi_bridge=

# --- the benchmark's own natives and Java classes
mkdir -p "$work"
cmake -S "$root/bench" -B "$work/native" -G Ninja -DTALVORIC_JDK="$jdk" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; die "configure failed"; }
cmake --build "$work/native" >"$work/native.log" 2>&1 || { cat "$work/native.log"; die "native build failed"; }
rm -rf "$work/classes"
mkdir -p "$work/classes"
mapfile -t sources < <(find "$root/java/src" "$root/bench/java" -name '*.java' | sort)
smartcardio=$(bash "$root/scripts/smartcardio-api.sh" --jdk "$jdk")
"$jdk/bin/javac" --release 8 -nowarn -cp "$smartcardio" -d "$work/classes" "${sources[@]}" 2>&1 | grep -v '^warning: \[options\]' || true
[ -f "$work/classes/talvoric/smartcard/bench/Bench.class" ] || die "javac failed"

inproc_lib=$work/native/ldpath/libpcsclite.so.1
ctapi_props=()
ctapi_args=()
if [ -n "$ctapi_bridge" ] && [ -f "$work/native/libinprocctapi.so" ]; then
  ctapi_props=(-Dtalvoric.smartcard.ctapi.bridge="$ctapi_bridge")
  ctapi_args=(--ctapi-lib "$work/native/libinprocctapi.so")
fi
smoke_args=()
[ "$smoke" = 1 ] && smoke_args=(--smoke)

# A fixed heap: the collector's sizing does not change between rounds.
jvm=("$jdk/bin/java" -Xms1g -Xmx1g -cp "$work/classes" -Dtalvoric.smartcard.pcsc.bridge="$pcsc_bridge")

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for what in inproc provider wakeup scaling realstack calls; do
  rm -f "$out/$what.md" "$out/$what.dat" "$out/$what.png" "$out/samples-$what.csv"
done
rm -f "$out/results.md"

if [ "$want_inproc" = 1 ]; then
  # javax.smartcardio's natives find the in-process library by its pcsc-lite name.
  LD_LIBRARY_PATH="$work/native/ldpath${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "${jvm[@]}" "${ctapi_props[@]}" talvoric.smartcard.bench.Bench \
    --out "$out" --inproc --scaling "${smoke_args[@]}" \
    --pcsc-lib "$inproc_lib" --floor-lib "$work/native/libbenchfloor.so" "${ctapi_args[@]}"
fi

if [ "$want_real" = 1 ]; then
  [ "$(id -u)" -eq 0 ] || die "the real stack needs root (private pcscd in its own namespaces)"
  stack=$root/tests/stack/vstack.sh
  [ -f "$stack" ] || die "no $stack"
  stack_env=$(bash "$stack" start) || die "the private PC/SC stack did not start"
  eval "$stack_env"
  trap 'bash "$root/tests/stack/vstack.sh" stop >/dev/null 2>&1 || true' EXIT
  "${jvm[@]}" talvoric.smartcard.bench.Bench --out "$out" --real-stack "${smoke_args[@]}" \
    --reader "${VSTACK_READER:-Virtual PCD 00 00}" --empty-reader "${VSTACK_EMPTY_READER:-Virtual PCD 00 01}" \
    --vstack "$stack" --c-client "$work/native/realstack_c_client" \
    --floor-lib "$work/native/libbenchfloor.so" \
    --pyscard-client "$root/bench/realstack/pyscard_client.py" --python /usr/bin/python3 \
    --holder "$root/tests/java/src/talvoric/smartcard/realstack/transaction_holder.py"

  bash "$stack" stop >/dev/null

  # Daemon calls per idle second of one wait: each provider in a JVM of its own, whose PC/SC
  # library is the counting one in front of pcsc-lite (ours by path, the JDK's natives by the
  # name they are linked against); one thread waits, nothing changes, the log is counted. The
  # daemon's debug log counts the commands it received in the same stretch: a stack of its own,
  # so the rows above ran without the debug output.
  unset VSTACK_DIR
  stack_env=$(VSTACK_PCSCD_ARGS=--debug bash "$stack" start) || die "the private PC/SC stack did not start (--debug)"
  eval "$stack_env"
  real_pcsclite=$(ldconfig -p | sed -n 's/^[[:space:]]*libpcsclite\.so\.1 (libc6,x86-64) => //p' | head -1)
  [ -n "$real_pcsclite" ] && [ -f "$real_pcsclite" ] || die "no x86-64 libpcsclite.so.1 in the loader's cache"
  idle_seconds=${BENCH_IDLE_SECONDS:-10}
  rm -f "$out/calls.tsv"
  for wait in change present; do
    for provider in ours jdk ours-polling; do
      calls_log=$out/calls-$provider-$wait.log
      rm -f "$calls_log"
      counting_lib=$work/native/libpcsccount.so
      [ "$provider" = ours-polling ] && counting_lib=$work/native/libpcsccount_without_wait.so
      TALVORIC_PCSCCOUNT_LIBRARY=$real_pcsclite TALVORIC_PCSCCOUNT_LOG=$calls_log \
        LD_LIBRARY_PATH="$work/native/ldcount${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        "${jvm[@]}" -Dsun.security.smartcardio.library="$work/native/ldcount/libpcsclite.so.1" \
        talvoric.smartcard.bench.IdleCalls measure --provider "$provider" --wait "$wait" \
        --library "$counting_lib" --log "$calls_log" --seconds "$idle_seconds" \
        --reader "${VSTACK_READER:-Virtual PCD 00 00}" --empty-reader "${VSTACK_EMPTY_READER:-Virtual PCD 00 01}" \
        --results "$out/calls.tsv" --daemon-log "$VSTACK_DIR/pcscd.log" >/dev/null
    done
  done
  "${jvm[@]}" talvoric.smartcard.bench.IdleCalls report --results "$out/calls.tsv" --out "$out/calls.md"
  bash "$stack" stop >/dev/null
  trap - EXIT
fi

# --- plots and the combined report
for what in inproc provider wakeup scaling realstack; do
  [ -f "$out/$what.dat" ] && gnuplot -e "dir='$out'; what='$what'" "$root/bench/plot.gp"
done
{
  echo "# Benchmark results"
  echo
  echo "- command: \`bench/run.sh$([ "$smoke" = 1 ] && echo " --smoke")\`$([ "$smoke" = 1 ] && echo " (smoke: too short for conclusions)")"
  echo "- machine: $(nproc) processors, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -sr)"
  echo "- JVM: $("$jdk/bin/java" -version 2>&1 | sed -n 2p), flags -Xms1g -Xmx1g"
  echo "- load average (1, 5, 15 min) before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows here)"
  echo "- bridge: $(basename "$pcsc_bridge") from ${pcsc_bridge#"$root"/}${ctapi_bridge:+, $(basename "$ctapi_bridge") from ${ctapi_bridge#"$root"/}}"
  echo "- C floor: native loops in the benchmark's floor library, called once per sample from the same JVM"
  for what in inproc provider wakeup scaling realstack calls; do
    [ -f "$out/$what.md" ] || continue
    echo
    case $what in
      inproc) echo "## In-process PC/SC library" ;;
      provider) echo "## Through javax.smartcardio: the Talvoric provider and the JDK's" ;;
      wakeup) echo "## The provider's waits: wake-up after a card insertion" ;;
      scaling) echo "## Threads" ;;
      realstack) echo "## Real stack" ;;
      calls) echo "## Real stack: daemon calls while a wait has nothing to report" ;;
    esac
    echo
    cat "$out/$what.md"
    [ -f "$out/$what.png" ] && { echo; echo "![$what]($what.png)"; }
  done
} >"$out/results.md"

if [ "$smoke" = 1 ]; then
  # Numbers and files only: the smoke asserts no timing.
  for f in results.md inproc.md inproc.dat inproc.png provider.md provider.dat provider.png \
    wakeup.md wakeup.dat wakeup.png scaling.md scaling.dat scaling.png; do
    [ -s "$out/$f" ] || die "smoke: $f was not written"
  done
  rows=("SCardTransmit, 10-byte response" "SCardTransmit, 258-byte response" "SCardStatus" "SCardListReaders")
  [ ${#ctapi_args[@]} -gt 0 ] && rows+=("CT-API data")
  for row in "${rows[@]}"; do
    grep -q "^| $row[^|]* | [0-9]" "$out/inproc.md" || die "smoke: no numbers for $row"
  done
  for row in "CardChannel.transmit, 10-byte response" "CardChannel.transmit, 258-byte response" \
    "presence poll, card present" "presence poll, empty reader"; do
    grep -q "^| $row | [0-9]" "$out/provider.md" || die "smoke: no numbers for $row"
  done
  for side in "bridge (SCardTransmit)" "API floor" "Talvoric provider" "JDK's provider"; do
    grep -q "^| CardChannel.transmit, 10-byte response | $side | [0-9]" "$out/provider.md" ||
      die "smoke: no allocations for $side"
  done
  for interval in 100 20 5; do
    grep -q "^| $interval ms[^|]* | [0-9]" "$out/wakeup.md" || die "smoke: no wake-up for $interval ms"
  done
  grep -q '^| 8 | [0-9]' "$out/scaling.md" || die "smoke: no numbers for 8 threads"
  if grep -qiw 'nan' "$out/inproc.dat" "$out/provider.dat" "$out/wakeup.dat" "$out/scaling.dat" "$out/provider.md" \
    "$out/wakeup.md"; then
    die "smoke: a cell has no number"
  fi
fi
echo "bench/run.sh: wrote $out/results.md"
