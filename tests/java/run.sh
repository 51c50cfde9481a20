#!/usr/bin/env bash
# Runs the Java test suite on a real JVM, once plainly and once under -Xcheck:jni.
# Under -Xcheck:jni any JNI warning fails the run, whichever stream it appears on.
#
#   run.sh --java JAVA --javac JAVAC --target TARGET --work DIR
#          --pcsc-bridge FILE --ctapi-bridge FILE --control FILE
#          --fakepcsc-dir DIR --fakectapi-dir DIR [--ctpcsc FILE] [--tests-dir DIR]
#          [--main CLASS] [-- junit-args... | -- main-args...]
#
# --ctpcsc: the CT-API terminal library in front of PC/SC readers, for the real-stack test
# that drives it through the CT-API bridge.
# --main: runs CLASS of the test tree with the arguments after -- on the plain JVM, with the
# suite's classes and properties, instead of the two suites (fuzz/java-properties.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
java=java javac=javac target= work= pcsc= ctapi= control= fakepcsc= fakectapi= ctpcsc= tests_dir="$here/src" main=
while [ $# -gt 0 ]; do
  case "$1" in
    --java) java=$2; shift 2 ;;
    --javac) javac=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --pcsc-bridge) pcsc=$2; shift 2 ;;
    --ctapi-bridge) ctapi=$2; shift 2 ;;
    --control) control=$2; shift 2 ;;
    --fakepcsc-dir) fakepcsc=$2; shift 2 ;;
    --fakectapi-dir) fakectapi=$2; shift 2 ;;
    --ctpcsc) ctpcsc=$2; shift 2 ;;
    --tests-dir) tests_dir=$2; shift 2 ;;
    --main) main=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
: "${target:?--target is required}" "${work:?--work is required}"

junit=/usr/share/java/junit-platform-console-standalone.jar
[ -f "$junit" ] || { echo "run.sh: $junit missing (apt-get install junit5)" >&2; exit 2; }

rm -rf "$work/classes" "$work/test-classes"
mkdir -p "$work/classes" "$work/test-classes"
# javax.smartcardio is not in Java 8's API: compiled against the building JDK's classes.
smartcardio=$(bash "$root/scripts/smartcardio-api.sh" --jdk "$(dirname "$(dirname "$(readlink -f "$javac")")")")
"$javac" --release 8 -Xlint:-options -nowarn -cp "$smartcardio" -d "$work/classes" $(find "$root/java/src" -name '*.java')
# The version resource, as the jar build writes it for talvoric.smartcard.Version.
tr -d '[:space:]' <"$root/VERSION" >"$work/classes/talvoric/smartcard/version"
"$javac" --release 8 -Xlint:-options -nowarn -d "$work/test-classes" -cp "$work/classes:$junit:$smartcardio" \
  $(find "$tests_dir" -name '*.java')

props=(
  -Dtalvoric.test.target="$target"
  -Dtalvoric.test.root="$root"
  -Dtalvoric.test.work="$work"
  -Dtalvoric.test.java="$java"
  -Dtalvoric.test.classpath="$work/classes:$root/java/resources:$work/test-classes"
  -Dtalvoric.smartcard.pcsc.bridge="$pcsc"
  -Dtalvoric.smartcard.ctapi.bridge="$ctapi"
  -Dtalvoric.test.control="$control"
  -Dtalvoric.test.fakepcsc.dir="$fakepcsc"
  -Dtalvoric.test.fakectapi.dir="$fakectapi"
  -Dtalvoric.test.ctpcsc="$ctpcsc"
)

run_suite() {
  local log=$1; shift
  set +e
  "$java" "$@" "${props[@]}" -jar "$junit" --disable-banner --details=tree \
    -cp "$work/classes:$root/java/resources:$work/test-classes" --scan-classpath "$work/test-classes" \
    "${junit_args[@]}" >"$log" 2>&1
  local rc=$?
  set -e
  cat "$log"
  return $rc
}

if [ -n "$main" ]; then
  exec "$java" "${props[@]}" -cp "$work/classes:$root/java/resources:$work/test-classes:$junit" "$main" "$@"
fi

junit_args=("$@")
status=0
echo "== Java suite ($target)"
run_suite "$work/junit.log" || status=1

echo "== Java suite under -Xcheck:jni ($target)"
run_suite "$work/junit-checkjni.log" -Xcheck:jni -Dtalvoric.test.checkjni=true || status=1
# Anywhere in a line, not only at its start: the bridge's unflushed initLib line reaches the
# log in buffer-sized pieces, and a warning the JVM writes next lands behind a partial line.
if grep -nE '(WARNING in native method|FATAL ERROR in native method|WARNING: JNI local refs|Warning: Calling other JNI functions)' \
     "$work/junit-checkjni.log" "$work"/child-*.log 2>/dev/null; then
  echo "run.sh: -Xcheck:jni reported the lines above" >&2
  status=1
fi
exit $status
