#!/usr/bin/env bash
# Assembles dist/talvoric-smartcard.jar after the presets' installs: the Java classes (Pcsc,
# CtApi, the loader, the command-line tool) as Java 8 bytecode, the tool as Main-Class, and
# the natives of every target installed under dist/<target>/, packed as natives/<os>-<arch>/.
#
#   scripts/build-jar.sh [--dist DIR] [--out FILE] [--jdk DIR]
#
# --dist: where the installs are (default dist/); --out: the jar (default <dist>/talvoric-smartcard.jar);
# --jdk: the JDK that compiles (default $TALVORIC_JDK, else /usr/lib/jvm/java-17-openjdk-amd64).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dist=$root/dist
out=
jdk=${TALVORIC_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}
while [ $# -gt 0 ]; do
  case "$1" in
    --dist) dist=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --jdk) jdk=$2; shift 2 ;;
    *) echo "build-jar.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
out=${out:-$dist/talvoric-smartcard.jar}
for tool in javac jar; do
  [ -x "$jdk/bin/$tool" ] || { echo "build-jar.sh: $jdk/bin/$tool missing (a JDK; see scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/talvoric-jar.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/classes"

mapfile -t sources < <(find "$root/java/src" -name '*.java' | sort)
# Java 8 bytecode against Java 8's API; javax.smartcardio, which that API lacks, from this JDK.
smartcardio=$(bash "$root/scripts/smartcardio-api.sh" --jdk "$jdk")
"$jdk/bin/javac" --release 8 -Xlint:all,-options -encoding UTF-8 -cp "$smartcardio" -d "$work/classes" "${sources[@]}"

# <install directory> <directory in the jar> <bridge files>: the names the loader looks for.
natives=(
  "linux-x86_64 linux-x86_64 libpcscjni.so libctapijni.so"
  "linux-i386 linux-x86 libpcscjni.so libctapijni.so"
  "linux-arm64 linux-aarch64 libpcscjni.so libctapijni.so"
  "windows-x86_64 windows-x86_64 pcscjni64.dll ctapijni.dll"
  "windows-x86 windows-x86 pcscjni.dll ctapijni.dll"
)
packed=()
for entry in "${natives[@]}"; do
  read -r target platform files <<<"$entry"
  for f in $files; do
    [ -f "$dist/$target/$f" ] || continue
    mkdir -p "$work/classes/natives/$platform"
    cp "$dist/$target/$f" "$work/classes/natives/$platform/$f"
    packed+=("natives/$platform/$f")
  done
done

# Enable-Native-Access: JVMs from 22 on warn about JNI loading without it; older ones ignore it.
printf 'Main-Class: talvoric.smartcard.tool.Main\nEnable-Native-Access: ALL-UNNAMED\n' >"$work/manifest"
mkdir -p "$(dirname "$out")"
# Written beside the target and renamed, so that a JVM never reads a half-written jar.
"$jdk/bin/jar" --create --file "$out.tmp.$$" --manifest "$work/manifest" -C "$work/classes" .
mv -f "$out.tmp.$$" "$out"

echo "build-jar.sh: wrote $out"
if [ ${#packed[@]} -eq 0 ]; then
  echo "build-jar.sh: warning: no natives under $dist/<target>/; the jar loads bridges from java.library.path only" >&2
else
  printf 'build-jar.sh:   %s\n' "${packed[@]}"
fi
