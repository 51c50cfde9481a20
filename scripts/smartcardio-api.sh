#!/usr/bin/env bash
# Extracts the javax.smartcardio API classes from a JDK's own runtime image, for the class path
# of `javac --release 8` and `javadoc`: Java 8's API has no javax.smartcardio, so the provider
# compiles against the building JDK's classes. They are compiled against only, never packed:
# at run time every JVM brings its own. Prints the class directory to put on the class path.
#
#   scripts/smartcardio-api.sh [--jdk DIR] [--out DIR]
#
# --jdk: default $TALVORIC_JDK, else /usr/lib/jvm/java-17-openjdk-amd64; --out: default
# build/smartcardio-api. Idempotent: an extraction from the same JDK is reused.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jdk=${TALVORIC_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}
out=$root/build/smartcardio-api
while [ $# -gt 0 ]; do
  case "$1" in
    --jdk) jdk=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "smartcardio-api.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$jdk/bin/jimage" ] || { echo "smartcardio-api.sh: $jdk/bin/jimage missing (a JDK 9 or later)" >&2; exit 2; }
[ -f "$jdk/lib/modules" ] || { echo "smartcardio-api.sh: $jdk/lib/modules missing" >&2; exit 2; }

classes=$out/java.smartcardio
stamp=$out/source
source_id="$jdk $(stat -c '%s %Y' "$jdk/lib/modules")"
mkdir -p "$(dirname "$out")"
# One extraction at a time: test runs in parallel share the directory.
exec 9>"$out.lock"
flock 9
if [ -f "$classes/javax/smartcardio/CardTerminal.class" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$source_id" ]; then
  echo "$classes"
  exit 0
fi

# Extracted beside the target and renamed, so that a failed run leaves no half tree.
tmp=$(mktemp -d "$(dirname "$out")/.smartcardio-api.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$jdk/bin/jimage" extract --dir "$tmp" --include 'regex:/java.smartcardio/javax/.*' "$jdk/lib/modules"
[ -f "$tmp/java.smartcardio/javax/smartcardio/CardTerminal.class" ] ||
  { echo "smartcardio-api.sh: $jdk has no java.smartcardio module" >&2; exit 1; }
echo "$source_id" >"$tmp/source"
rm -rf "$out"
mv "$tmp" "$out"
trap - EXIT
echo "$classes"
