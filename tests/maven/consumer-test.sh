#!/usr/bin/env bash
# The artifact as a Maven user takes it: scripts/build-jar.sh publishes talvoric-smartcard from
# this build's bridges into a scratch dist/maven, check-artifact.py checks the layout, and the
# project in consumer/ is built offline by Debian's Maven with Debian's packaged plugins. It
# resolves the artifact by its coordinates from dist/maven as a file repository (its checksums
# verified), compiles against it with release 11, and its test loads the bridge from the
# resolved jar against the fake PC/SC library, through Pcsc and through javax.smartcardio with
# the provider TalvoricProvider. The local repository is a scratch one; Debian's repository
# (/usr/share/maven-repo) is only read. Last, the README's mvn install:install-file puts the
# artifact into another scratch local repository.
#
#   consumer-test.sh --jdk DIR --pcsc-bridge FILE [--ctapi-bridge FILE] --fakepcsc FILE --work DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
jdk= bridge= ctapi= fake= work=
while [ $# -gt 0 ]; do
  case "$1" in
    --jdk) jdk=$2; shift 2 ;;
    --pcsc-bridge) bridge=$2; shift 2 ;;
    --ctapi-bridge) ctapi=$2; shift 2 ;;
    --fakepcsc) fake=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "consumer-test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
: "${jdk:?}" "${bridge:?}" "${fake:?}" "${work:?}"
fake=$(realpath "$fake")   # Maven runs the test in the project's own directory
debian_repo=/usr/share/maven-repo
command -v mvn >/dev/null || { echo "consumer-test.sh: mvn missing (scripts/install-deps.sh installs maven)" >&2; exit 2; }
[ -d "$debian_repo" ] || { echo "consumer-test.sh: $debian_repo missing (scripts/install-deps.sh)" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work/dist/linux-x86_64"
cp "$bridge" ${ctapi:+"$ctapi"} "$work/dist/linux-x86_64/"
bash "$root/scripts/build-jar.sh" --dist "$work/dist" --jdk "$jdk"
python3 "$here/check-artifact.py" --repo "$work/dist/maven" --jar "$work/dist/talvoric-smartcard.jar"

version=$(tr -d '[:space:]' <"$root/VERSION")
cp -r "$here/consumer" "$work/consumer"
# Offline, and file: repositories only: Debian's stands in for Maven's central repository (it
# ships no checksums, so none are asked of it); the artifact's comes from the consumer's pom,
# which verifies its checksums.
cat >"$work/settings.xml" <<EOF
<settings>
  <localRepository>$work/m2</localRepository>
  <offline>true</offline>
  <profiles>
    <profile>
      <id>debian</id>
      <repositories>
        <repository>
          <id>central</id>
          <url>file://$debian_repo</url>
          <releases><checksumPolicy>ignore</checksumPolicy></releases>
          <snapshots><enabled>false</enabled></snapshots>
        </repository>
      </repositories>
      <pluginRepositories>
        <pluginRepository>
          <id>central</id>
          <url>file://$debian_repo</url>
          <releases><checksumPolicy>ignore</checksumPolicy></releases>
          <snapshots><enabled>false</enabled></snapshots>
        </pluginRepository>
      </pluginRepositories>
    </profile>
  </profiles>
  <activeProfiles><activeProfile>debian</activeProfile></activeProfiles>
</settings>
EOF
touch "$work/before-build"

log=$work/maven.log
set +e
(
  cd "$work/consumer"
  # aether.offline.protocols: in offline mode, file: repositories are still read.
  JAVA_HOME=$jdk mvn --batch-mode --offline --settings "$work/settings.xml" --global-settings "$work/settings.xml" \
    -Daether.offline.protocols=file \
    -Dtalvoric.repository="file://$work/dist/maven" -Dtalvoric.version="$version" -Dtalvoric.fakepcsc="$fake" \
    package
) >"$log" 2>&1
rc=$?
set -e

failures=0 passes=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
pass() { echo "ok   $1"; passes=$((passes + 1)); }

echo "--- the consumer's Maven build ($log)"
grep -E "Downloading from|Downloaded from" "$log" | grep -F "/$version/talvoric-smartcard-$version" || true
grep -E '^\[(INFO|ERROR)\] (Tests run:|Running |BUILD |Building jar)' "$log" || true
echo "---"

if [ "$rc" -ne 0 ]; then
  fail "the offline Maven build succeeds (exit status $rc)"
  # What the offline build could not find, by its coordinates.
  grep -E "Could not (find|resolve|transfer)|offline mode|has not been downloaded|Cannot access|Failed to (read|collect)" "$log" |
    sed 's/^/       /' | sort -u || true
  tail -n 60 "$log" | sed 's/^/       /'
else
  pass "the offline Maven build succeeds"
fi
for f in pom jar; do
  if grep -qF "Downloaded from talvoric-smartcard: file://$work/dist/maven/talvoric/talvoric-smartcard/$version/talvoric-smartcard-$version.$f" "$log"; then
    pass "talvoric-smartcard-$version.$f resolved from dist/maven by its coordinates"
  else
    fail "talvoric-smartcard-$version.$f resolved from dist/maven by its coordinates"
  fi
done
if grep -qE '^\[INFO\] Tests run: [1-9][0-9]*, Failures: 0, Errors: 0, Skipped: 0$' "$log"; then
  pass "the consumer's tests ran and passed: $(grep -E '^\[INFO\] Tests run: .*Skipped: 0$' "$log" | tail -1 | sed 's/^\[INFO\] //')"
else
  fail "the consumer's tests ran and passed"
fi
if grep -qE 'WARNING.*Checksum|Could not validate integrity' "$log"; then
  fail "no checksum warnings"
  grep -E 'WARNING.*Checksum|Could not validate integrity' "$log" | sed 's/^/       /' | head -5
else
  pass "no checksum warnings"
fi
# The README's other way: mvn install:install-file into a local repository.
installed=$work/m2-installed
files=$work/dist/maven/talvoric/talvoric-smartcard/$version/talvoric-smartcard-$version
set +e
(
  cd "$work"
  JAVA_HOME=$jdk mvn --batch-mode --offline --settings "$work/settings.xml" --global-settings "$work/settings.xml" \
    -Daether.offline.protocols=file -Dmaven.repo.local="$installed" \
    install:install-file -Dfile="$files.jar" -DpomFile="$files.pom" \
    -Dsources="$files-sources.jar" -Djavadoc="$files-javadoc.jar"
) >"$work/install-file.log" 2>&1
rc=$?
set -e
same=1
for suffix in .jar .pom -sources.jar -javadoc.jar; do
  cmp -s "$files$suffix" "$installed/talvoric/talvoric-smartcard/$version/talvoric-smartcard-$version$suffix" || same=0
done
if [ "$rc" -eq 0 ] && [ "$same" = 1 ]; then
  pass "mvn install:install-file puts the jar, pom, sources and Javadoc into a local repository"
else
  fail "mvn install:install-file puts the jar, pom, sources and Javadoc into a local repository (exit status $rc)"
  grep -E '^\[ERROR\]' "$work/install-file.log" | sed 's/^/       /' | head -10
fi
written=$(find "$debian_repo" -newer "$work/before-build" -print -quit 2>/dev/null || true)
if [ -z "$written" ]; then
  pass "nothing written under $debian_repo"
else
  fail "nothing written under $debian_repo ($written is new)"
fi
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
