#!/usr/bin/env bash
# The seeded Java properties outside the suite: the long form (many seeds), or one seed replayed
# with its trace. The suite runs the first seeds of each (the short form); a failing seed there
# names the command that replays it here.
#
#   fuzz/java-properties.sh [--preset linux-x86_64|linux-i386] [--property transmit|tool|all]
#                           (--seeds N [--from S] | --seed S)
#
# --preset    the build whose JVM, bridges and fake libraries run it (default linux-x86_64;
#             configured and built when needed)
# --property  transmit: the provider's transmit and channels against the fake PC/SC library;
#             tool: the tool's APDU and script parsing, in process; all (default): both
# --seeds     how many seeds, from --from (default 0); --seed: that one seed, traced
#
# Exits non-zero when a seed fails; the first failing seed is printed with its trace.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
preset=linux-x86_64
property=all
seed_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) preset=$2; shift 2 ;;
    --property) property=$2; shift 2 ;;
    --seeds|--from|--seed) seed_args+=("$1" "$2"); shift 2 ;;
    *) echo "java-properties.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ ${#seed_args[@]} -gt 0 ] || { echo "java-properties.sh: give --seeds N or --seed S" >&2; exit 2; }

declare -A classes=(
  [transmit]=talvoric.smartcard.provider.TransmitProperty
  [tool]=talvoric.smartcard.tool.ApduParsingProperty
)
case "$property" in
  all) names=(transmit tool) ;;
  transmit|tool) names=("$property") ;;
  *) echo "java-properties.sh: unknown property $property (transmit, tool, all)" >&2; exit 2 ;;
esac

cd "$root"
if ! { cmake --preset "$preset" >"build/$preset-properties-configure.log" 2>&1 \
       && cmake --build --preset "$preset" >"build/$preset-properties-build.log" 2>&1; }; then
  echo "java-properties.sh: building $preset failed; see build/$preset-properties-*.log" >&2
  exit 1
fi
mapfile -t suite_args <"build/$preset/tests/java/suite-args.txt"

status=0
for name in "${names[@]}"; do
  # A work directory per property, so that runs of different properties may go on at once.
  work=$root/build/$preset/tests/java/properties-$name
  bash tests/java/run.sh "${suite_args[@]}" --work "$work" --main "${classes[$name]}" -- "${seed_args[@]}" || status=1
done
exit $status
