#!/usr/bin/env bash
# Assembles dist/talvoric-smartcard.jar after the presets' installs: the Java classes (Pcsc,
# CtApi, the loader, the javax.smartcardio provider, the command-line tool) as Java 8 bytecode,
# the tool as Main-Class, and the natives of every target installed under dist/<target>/, packed
# as natives/<os>-<arch>/.
# Then publishes the same jar as the Maven artifact talvoric:talvoric-smartcard:<VERSION> in a
# Maven repository layout under dist/maven/, with its sources, its Javadoc and its pom. The
# Javadoc is checked with -Xdoclint:all: any warning fails the build.
#
#   scripts/build-jar.sh [--dist DIR] [--out FILE] [--maven DIR] [--jdk DIR]
#
# --dist: where the installs are (default dist/); --out: the jar (default <dist>/talvoric-smartcard.jar);
# --maven: the repository, rewritten whole (default <dist>/maven);
# --jdk: the JDK that compiles (default $TALVORIC_JDK, else /usr/lib/jvm/java-17-openjdk-amd64).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dist=$root/dist
out=
maven=
jdk=${TALVORIC_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}
while [ $# -gt 0 ]; do
  case "$1" in
    --dist) dist=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --maven) maven=$2; shift 2 ;;
    --jdk) jdk=$2; shift 2 ;;
    *) echo "build-jar.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
out=${out:-$dist/talvoric-smartcard.jar}
maven=${maven:-$dist/maven}
for tool in javac jar javadoc; do
  [ -x "$jdk/bin/$tool" ] || { echo "build-jar.sh: $jdk/bin/$tool missing (a JDK; see scripts/install-deps.sh)" >&2; exit 2; }
done

# The one place the version is kept. A snapshot would need Maven's timestamped layout.
version=$(tr -d '[:space:]' <"$root/VERSION")
if ! [[ $version =~ ^[0-9]+(\.[0-9]+)*([.-][A-Za-z0-9]+)*$ ]] || [[ $version == *SNAPSHOT ]]; then
  echo "build-jar.sh: VERSION holds '$version'; expected a release version such as 1.2.3" >&2
  exit 2
fi
group=talvoric
artifact=talvoric-smartcard

work=$(mktemp -d "${TMPDIR:-/tmp}/talvoric-jar.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/classes/META-INF" "$work/sources/META-INF"
cp "$root/LICENSE" "$work/classes/META-INF/LICENSE"
cp "$root/LICENSE" "$work/sources/META-INF/LICENSE"

mapfile -t sources < <(find "$root/java/src" -name '*.java' | sort)
# Java 8 bytecode against Java 8's API; javax.smartcardio, which that API lacks, from this JDK.
smartcardio=$(bash "$root/scripts/smartcardio-api.sh" --jdk "$jdk")
"$jdk/bin/javac" --release 8 -Xlint:all,-options -encoding UTF-8 -cp "$smartcardio" -d "$work/classes" "${sources[@]}"
# Resources: the provider's entry for ServiceLoader.
cp -R "$root/java/resources/." "$work/classes/"
# Read by talvoric.smartcard.Version.
printf '%s\n' "$version" >"$work/classes/talvoric/smartcard/version"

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
# Automatic-Module-Name: the jar's module name on a module path.
cat >"$work/manifest" <<EOF
Main-Class: talvoric.smartcard.tool.Main
Enable-Native-Access: ALL-UNNAMED
Automatic-Module-Name: talvoric.smartcard
Implementation-Title: $artifact
Implementation-Version: $version
EOF
mkdir -p "$(dirname "$out")"
# Written beside the target and renamed, so that a JVM never reads a half-written jar.
"$jdk/bin/jar" --create --file "$out.tmp.$$" --manifest "$work/manifest" -C "$work/classes" .
mv -f "$out.tmp.$$" "$out"

# The Javadoc of the API: every package but the command-line tool's.
mapfile -t packages < <(cd "$root/java/src" && find talvoric -name '*.java' -printf '%h\n' | sort -u |
  grep -v -e '^talvoric/smartcard/tool$' -e '^talvoric/smartcard/tool/' | tr / .)
"$jdk/bin/javadoc" -quiet -Xdoclint:all -Werror --release 8 -encoding UTF-8 -docencoding UTF-8 -charset UTF-8 \
  -notimestamp -doctitle "$artifact $version API" -windowtitle "$artifact $version" \
  -cp "$smartcardio" -sourcepath "$root/java/src" -d "$work/javadoc" "${packages[@]}"
mkdir -p "$work/javadoc/META-INF"
cp "$root/LICENSE" "$work/javadoc/META-INF/LICENSE"
cp -r "$root/java/src/talvoric" "$work/sources/"
cp -R "$root/java/resources/." "$work/sources/"

# The repository: <group>/<artifact>/<version>/ with the jar, its sources, its Javadoc and its
# pom, and <group>/<artifact>/maven-metadata.xml; beside each file a .sha1 and a .md5 of bare
# lowercase hex, as Maven writes them. Built aside and swapped in whole.
repo=$work/maven
files=$repo/$group/$artifact/$version
base=$files/$artifact-$version
mkdir -p "$files"
cp "$out" "$base.jar"
"$jdk/bin/jar" --create --file "$base-sources.jar" -C "$work/sources" .
"$jdk/bin/jar" --create --file "$base-javadoc.jar" -C "$work/javadoc" .
cat >"$base.pom" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 http://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>$group</groupId>
  <artifactId>$artifact</artifactId>
  <version>$version</version>
  <packaging>jar</packaging>
  <name>$artifact</name>
  <description>Smart-card readers for Java: JNI bridges to PC/SC and CT-API libraries, with their natives for Linux and Windows inside the jar, the loader that picks them, a javax.smartcardio provider and a command-line tool.</description>
  <licenses>
    <license>
      <name>Apache License, Version 2.0</name>
      <url>https://www.apache.org/licenses/LICENSE-2.0.txt</url>
      <distribution>repo</distribution>
    </license>
  </licenses>
</project>
EOF
cat >"$repo/$group/$artifact/maven-metadata.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId>$group</groupId>
  <artifactId>$artifact</artifactId>
  <versioning>
    <latest>$version</latest>
    <release>$version</release>
    <versions>
      <version>$version</version>
    </versions>
    <lastUpdated>$(date -u +%Y%m%d%H%M%S)</lastUpdated>
  </versioning>
</metadata>
EOF
while IFS= read -r -d '' f; do
  sha1sum "$f" | cut -d' ' -f1 | tr -d '\n' >"$f.sha1"
  md5sum "$f" | cut -d' ' -f1 | tr -d '\n' >"$f.md5"
done < <(find "$repo" -type f -print0)
mkdir -p "$(dirname "$maven")"
rm -rf "$maven.tmp.$$"
mv "$repo" "$maven.tmp.$$"
rm -rf "$maven"
mv "$maven.tmp.$$" "$maven"

echo "build-jar.sh: wrote $out"
if [ ${#packed[@]} -eq 0 ]; then
  echo "build-jar.sh: warning: no natives under $dist/<target>/; the jar loads bridges from java.library.path only" >&2
else
  printf 'build-jar.sh:   %s\n' "${packed[@]}"
fi
echo "build-jar.sh: wrote $maven ($group:$artifact:$version with sources, javadoc and pom)"
