#!/usr/bin/env bash
# The jar and its loader on a real JVM: a jar built by scripts/build-jar.sh from this build's
# bridge, copied alone into an empty directory (no dist/ beside it, no library property), run
# against the fake PC/SC library through the tool.
#
#   jar-test.sh --java JAVA --javac JAVAC --target TARGET --pcsc-bridge FILE
#               [--ctapi-bridge FILE] --fakepcsc FILE --work DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
java= javac= target= bridge= ctapi= fake= work=
while [ $# -gt 0 ]; do
  case "$1" in
    --java) java=$2; shift 2 ;;
    --javac) javac=$2; shift 2 ;;
    --ctapi-bridge) ctapi=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    --pcsc-bridge) bridge=$2; shift 2 ;;
    --fakepcsc) fake=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "jar-test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
: "${java:?}" "${javac:?}" "${target:?}" "${bridge:?}" "${fake:?}" "${work:?}"
# shellcheck source=tests/tool/lib.sh
source "$here/lib.sh"
trap '' PIPE   # a JVM that died early makes writes to its fifo fail, not this script

case $target in
  linux-x86_64) platform=linux-x86_64 other=linux-x86 ;;
  linux-i386) platform=linux-x86 other=linux-x86_64 ;;
  linux-arm64) platform=linux-aarch64 other=linux-x86_64 ;;
  *) echo "jar-test.sh: runs on the Linux targets only" >&2; exit 2 ;;
esac

rm -rf "$work"
mkdir -p "$work/dist/$target" "$work/alone" "$work/tmp"
cp "$bridge" ${ctapi:+"$ctapi"} "$work/dist/$target/"
bash "$root/scripts/build-jar.sh" --dist "$work/dist" --out "$work/jar/talvoric-smartcard.jar" >/dev/null
cp "$work/jar/talvoric-smartcard.jar" "$work/alone/"
cd "$work/alone"
tmp=$work/tmp
jar=talvoric-smartcard.jar
version=$(cat "$root/VERSION")
reader='Fake Reader 0'
# No java.library.path to fall back on, and a private temporary directory to look into.
jvm=("$java" -Djava.io.tmpdir="$tmp" -Djava.library.path=/nonexistent)

leftovers() { find "$tmp" -mindepth 1 -maxdepth 1 | sort; }

# --- the jar alone

run "${jvm[@]}" -cp "$jar" talvoric.smartcard.tool.Main --lib "$fake" list
expect "list through the jar's natives, started with -cp" 0 "$(re "$reader")" ""

run "${jvm[@]}" -jar "$jar" --lib "$fake" info
fake_file=$(readlink -f "$fake")
expect "info through java -jar names the natives it extracted" 0 \
  "version: $version"$'\n'"platform: $platform"$'\n'"bridge: $(re "$tmp")/talvoric-smartcard-[0-9]+-[0-9]+/libpcscjni\.so \(extracted from natives/$platform/libpcscjni\.so in the jar\)"$'\n'"pcsc library: $(re "$fake")"$'\n'"pcsc library file: $(re "$fake_file")" ""
check "nothing is left in the temporary directory after exit" test -z "$(leftovers)"

# Both bridges from the jar go into the one directory of this JVM.
if [ -n "$ctapi" ]; then
  mkdir -p "$work/probe"
  cat >"$work/probe/LoadBoth.java" <<'EOF'
public class LoadBoth {
  public static void main(String[] args) {
    talvoric.smartcard.pcsc.Pcsc.loadBridge();
    talvoric.smartcard.ctapi.CtApi.loadBridge();
    System.out.println(talvoric.smartcard.NativeLoader.loadedFrom("pcsc"));
    System.out.println(talvoric.smartcard.NativeLoader.loadedFrom("ctapi"));
  }
}
EOF
  "$javac" --release 8 -Xlint:-options -cp "$jar" -d "$work/probe" "$work/probe/LoadBoth.java"
  run "${jvm[@]}" -cp "$jar:$work/probe" LoadBoth
  dir_re="$(re "$tmp")/talvoric-smartcard-[0-9]+-[0-9]+"
  expect "Pcsc and CtApi load their natives from the jar" 0 \
    "$dir_re/libpcscjni\.so \(extracted from natives/$platform/libpcscjni\.so in the jar\)"$'\n'"$dir_re/libctapijni\.so \(extracted from natives/$platform/libctapijni\.so in the jar\)" ""
  check "both go into the same directory" test "$(printf '%s\n' "$OUT" | sed 's|/lib[a-z]*jni\.so .*||' | sort -u | wc -l)" -eq 1
  check "nothing is left after exit" test -z "$(leftovers)"
fi

# --- two JVMs at once, each held open on a script read from standard input

start_held() {  # start_held N: a JVM whose script comes from fifo N; its output in held-N.out
  mkfifo "$work/in-$1"
  (
    # Without the other JVMs' fifo ends, so that each JVM sees its own end of input.
    for fd in "${held_fd[@]}"; do eval "exec $fd>&-"; done
    exec timeout "$TOOL_TIMEOUT" "${jvm[@]}" -jar "$jar" --lib "$fake" script "$reader" - \
      <"$work/in-$1" >"$work/held-$1.out" 2>"$work/held-$1.err"
  ) &
  held_pid[$1]=$!
  exec {fd}>"$work/in-$1"
  held_fd[$1]=$fd
}
wait_for() {  # wait_for COMMAND...: polls until the command succeeds, for at most TOOL_TIMEOUT
  local i
  for ((i = 0; i < TOOL_TIMEOUT * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
count_extracted() { [ "$(find "$tmp" -mindepth 2 -maxdepth 2 -name libpcscjni.so | wc -l)" -eq "$1" ]; }

declare -a held_pid held_fd
start_held 1
start_held 2
if wait_for count_extracted 2; then
  pass "two JVMs started at once extract into two directories"
  dirs=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d -name 'talvoric-smartcard-*' | sort)
  check "the two directories are distinct" test "$(printf '%s\n' "$dirs" | sort -u | wc -l)" -eq 2
  modes=$(for d in $dirs; do stat -c '%a %U' "$d" "$d/libpcscjni.so"; done | sort -u | tr '\n' ' ')
  check "directories are owner-only (700), the natives read-only for the owner (500)" \
    test "$modes" = "500 $(id -un) 700 $(id -un) "
  for d in $dirs; do
    check "$(basename "$d") has its marker" test -f "$d/lock"
  done
else
  fail "two JVMs started at once extract into two directories" "$(leftovers)"
fi
for n in 1 2; do
  echo 00A4000C023F00 >&"${held_fd[$n]}" || true
  eval "exec ${held_fd[$n]}>&-"
  set +e
  wait "${held_pid[$n]}"
  rc=$?
  set -e
  RC=$rc OUT=$(cat "$work/held-$n.out") ERR=$(cat "$work/held-$n.err")
  cp "$work/held-$n.err" "$work/run.err"
  expect "JVM $n of the two answers its script" 0 "> 00A4000C023F00"$'\n'"< 9000  \(SW 9000\)" ""
done
check "both directories are gone after exit" test -z "$(leftovers)"

# --- many JVMs started at once: none fails another (each clears up stale directories while the
# others make theirs), and none leaves anything behind

storm_failures=()
for round in $(seq 15); do
  storm_pids=()
  for n in $(seq 20); do
    "${jvm[@]}" -jar "$jar" --lib "$fake" list >/dev/null 2>"$work/storm-$n.err" </dev/null &
    storm_pids[$n]=$!
  done
  for n in $(seq 20); do
    wait "${storm_pids[$n]}" || storm_failures+=("round $round, JVM $n: $(cat "$work/storm-$n.err")")
  done
done
if [ ${#storm_failures[@]} -eq 0 ]; then pass "300 JVMs, 20 at a time, all load the bridge"; else fail "300 JVMs, 20 at a time, all load the bridge" "${storm_failures[@]}"; fi
check "nothing is left after the 300" test -z "$(leftovers)"

# --- leftovers go: the directory of a JVM that was killed, and one made as the loader makes
# them whose marker no JVM holds locked; the directory of a running JVM stays, and so does
# everything that only looks like a leftover: another name, mode or content, no marker (a JVM
# may be making it), a symbolic link

start_held 3
start_held 4
if ! wait_for count_extracted 2; then fail "two held JVMs extract their natives" "$(leftovers)"; fi
# The JVMs run under timeout: their pids are its children's.
jvm3=$(pgrep -P "${held_pid[3]}") jvm4=$(pgrep -P "${held_pid[4]}")
kill -9 "$jvm3"
wait "${held_pid[3]}" 2>/dev/null || true
eval "exec ${held_fd[3]}>&-"
check "the killed JVM left its directory with its marker" \
  test "$(find "$tmp" -mindepth 2 -maxdepth 2 -name lock | wc -l)" -eq 2
running=$(for d in "$tmp"/talvoric-smartcard-*/libpcscjni.so; do
  d=$(dirname "$d")
  # The running JVM's directory is the one whose natives it has mapped.
  if grep -qF "$d/libpcscjni.so" "/proc/$jvm4/maps" 2>/dev/null; then printf '%s\n' "$d"; fi
done)
plant() {  # plant MODE NAME FILE...: a directory in $tmp holding empty files
  mkdir -m "$1" "$tmp/$2"
  local f
  for f in "${@:3}"; do touch "$tmp/$2/$f"; done
}
plant 700 talvoric-smartcard-1-1 lock libpcscjni.so libctapijni.so.part
plant 700 talvoric-smartcard-1-2 libpcscjni.so
plant 700 talvoric-smartcard-1-3 lock libpcscjni.so notes.txt
plant 755 talvoric-smartcard-1-4 lock libpcscjni.so
plant 700 talvoric-smartcard-1-5 lock libpcscjni.so
mkdir "$tmp/talvoric-smartcard-1-5/lib"
plant 700 talvoric-smartcard-x-6 lock libpcscjni.so
plant 755 talvoric-smartcard-0.1.0-sources lock README.md
touch "$tmp/talvoric-smartcard-7.lock" "$tmp/talvoric-smartcard-8"
mkdir -m 700 "$work/elsewhere"
touch "$work/elsewhere/lock" "$work/elsewhere/libpcscjni.so"
ln -s "$work/elsewhere" "$tmp/talvoric-smartcard-1-9"
kept=$(printf '%s\n' "$tmp"/talvoric-smartcard-1-[2-9] "$tmp"/talvoric-smartcard-x-6 "$tmp"/talvoric-smartcard-0.1.0-sources \
  "$tmp"/talvoric-smartcard-7.lock "$tmp"/talvoric-smartcard-8 "$running" | sort)
# The files inside them, and in the link's target; not those of the JVMs' own (pid-random).
inside() { { find "$tmp" -mindepth 2; find "$work/elsewhere" -mindepth 1; } | grep -v -e '-[0-9]\{3,\}-' -e "$1" | sort; }
kept_files=$(inside /talvoric-smartcard-1-1/)
run "${jvm[@]}" -jar "$jar" --lib "$fake" list
expect "list with leftovers in the temporary directory" 0 "$(re "$reader")" ""
check "the killed JVM's directory and the unlocked one are removed; the running JVM's and the look-alikes kept" \
  test "$(leftovers)" = "$kept"
check "nothing inside the look-alikes went" \
  test "$(inside /talvoric-smartcard-1-1/)" = "$kept_files"
echo 00A4000C023F00 >&"${held_fd[4]}" || true
eval "exec ${held_fd[4]}>&-"
wait "${held_pid[4]}" || fail "the held JVM" "$(cat "$work/held-4.err")"
check "the running JVM's directory went when it ended" test -z "$(find "$tmp" -maxdepth 1 -name 'talvoric-smartcard-[0-9][0-9][0-9]*')"
rm -rf "${tmp:?}"/* "$work/elsewhere"

# A user's own files in a temporary directory named relative to the current one.
mkdir -p "$work/project/talvoric-smartcard-0.1.0-sources/src"
touch "$work/project/talvoric-smartcard-0.1.0-sources/pom.xml" "$work/project/talvoric-smartcard-0.1.0-sources/src/A.java"
(
  cd "$work/project"
  run "${jvm[@]}" -Dtalvoric.smartcard.tmpdir=. -jar "$work/alone/$jar" --lib "$fake" list
  expect "talvoric.smartcard.tmpdir=. beside a project's own talvoric-smartcard-0.1.0-sources/" 0 "$(re "$reader")" ""
)
check "the project's files are all there" \
  test "$(cd "$work/project" && find . | sort | tr '\n' ' ')" = ". ./talvoric-smartcard-0.1.0-sources ./talvoric-smartcard-0.1.0-sources/pom.xml ./talvoric-smartcard-0.1.0-sources/src ./talvoric-smartcard-0.1.0-sources/src/A.java "

# --- a temporary directory that is missing, or that other users could change under the loader,
# is refused with the reason and the ways out; a sticky one that all may write to is fine

extract_error="error: cannot load the PC/SC bridge: cannot extract the pcsc natives for $platform \(natives/$platform/libpcscjni\.so\) from the jar: "
way_out="; set talvoric\.smartcard\.tmpdir to a directory of your own where programs may run, or load the bridge from java\.library\.path with -Dtalvoric\.smartcard\.natives=library-path"
touch "$work/a-file"
mkdir -m 777 "$work/open"
mkdir -m 1777 "$work/sticky"
mkdir -m 770 "$work/group"
mkdir -m 755 "$work/open/mine"
chmod 777 "$work/open"  # whatever the umask took
chmod 1777 "$work/sticky"
chmod 770 "$work/group"
# property|directory|reason
while IFS='|' read -r property dir reason; do
  run "${jvm[@]}" "-D$property=$dir" -jar "$jar" --lib "$fake" list
  if [ -z "$reason" ]; then
    expect "$property=$dir" 0 "$(re "$reader")" ""
  else
    expect "$property=$dir is refused" 3 "" "$extract_error$reason$way_out"
  fi
done <<EOF2
java.io.tmpdir|$work/none|the temporary directory $(re "$work/none") \(java\.io\.tmpdir\) does not exist
talvoric.smartcard.tmpdir|$work/a-file|the temporary directory $(re "$work/a-file") \(talvoric\.smartcard\.tmpdir\) is not a directory
java.io.tmpdir|$work/open|the temporary directory $(re "$work/open") \(java\.io\.tmpdir\) may be written to by others than its owner and has no sticky bit
talvoric.smartcard.tmpdir|$work/group|the temporary directory $(re "$work/group") \(talvoric\.smartcard\.tmpdir\) may be written to by others than its owner and has no sticky bit
java.io.tmpdir|$work/open/mine|$(re "$work/open"), above the temporary directory $(re "$work/open/mine") \(java\.io\.tmpdir\), may be written to by others than its owner and has no sticky bit
java.io.tmpdir|$work/sticky|
talvoric.smartcard.tmpdir|$work/sticky|
EOF2
check "nothing was made in the refused directories" test -z "$(find "$work/open" "$work/group" -mindepth 1 ! -name mine)"

# A temporary directory that this JVM's encoding of file names cannot name, under LC_ALL=C,
# and the same one in a UTF-8 locale.
mkdir "$work/tmp-é"
set +e
LC_ALL=C timeout "$TOOL_TIMEOUT" "${jvm[@]}" -Djava.io.tmpdir="$work/tmp-é" -jar "$jar" --lib "$fake" list >"$work/run.out" 2>"$work/run.err" </dev/null
RC=$?
set -e
OUT=$(cat "$work/run.out") ERR=$(cat "$work/run.err")
expect "a temporary directory that LC_ALL=C cannot name" 3 "" \
  "${extract_error}the temporary directory $(re "$work")/tmp-[^ ]+ \(java\.io\.tmpdir\) cannot be named in this JVM's encoding of file names, [^ ]+ \(a UTF-8 locale, LANG=C\.UTF-8, can name it\)$way_out"
set +e
LC_ALL=C.UTF-8 timeout "$TOOL_TIMEOUT" "${jvm[@]}" -Djava.io.tmpdir="$work/tmp-é" -jar "$jar" --lib "$fake" list >"$work/run.out" 2>"$work/run.err" </dev/null
RC=$?
set -e
OUT=$(cat "$work/run.out") ERR=$(cat "$work/run.err")
expect "the same directory under LC_ALL=C.UTF-8" 0 "$(re "$reader")" ""

# --- an explicit path wins; one that names no file is a clear error

run "${jvm[@]}" -Dtalvoric.smartcard.pcsc.bridge="$bridge" -jar "$jar" --lib "$fake" info
expect "the library property wins over the jar" 0 \
  "version: $version"$'\n'"platform: $platform"$'\n'"bridge: $(re "$bridge") \(named by talvoric\.smartcard\.pcsc\.bridge\)"$'\n'"pcsc library: $(re "$fake")"$'\n'"pcsc library file: $(re "$fake_file")" ""
run "${jvm[@]}" -jar "$jar" --bridge "$bridge" --lib "$fake" info
expect "--bridge names the bridge" 0 \
  "version: $version"$'\n'"platform: $platform"$'\n'"bridge: $(re "$bridge") \(named by --bridge\)"$'\n'"pcsc library: $(re "$fake")"$'\n'"pcsc library file: $(re "$fake_file")" ""
check "nothing was extracted" test -z "$(leftovers)"

missing=$work/none/libpcscjni.so
run "${jvm[@]}" -Dtalvoric.smartcard.pcsc.bridge="$missing" -jar "$jar" --lib "$fake" list
expect "a library property naming no file" 3 "" \
  "error: cannot load the PC/SC bridge: talvoric\.smartcard\.pcsc\.bridge=$(re "$missing") names no file \($(re "$missing") does not exist\)"
# --bridge: one line that names the option and says why; no JVM warning about the file.
# The C library's math library of this JVM's own architecture: it loads, and has no natives.
case $("${jvm[@]}" -XshowSettings:properties -version 2>&1 | sed -n 's/^ *os\.arch = //p') in
  aarch64) libm=/lib/aarch64-linux-gnu/libm.so.6 ;;
  i386|x86) libm=/lib/i386-linux-gnu/libm.so.6 ;;
  *) libm=/lib/x86_64-linux-gnu/libm.so.6 ;;
esac
printf 'not a library\n' >"$work/notes.txt"
bridge_cases="none/libpcscjni.so|no such file
$work/notes.txt|not a shared library \(no ELF header\)
$work|a directory, not a library
$libm|it has no natives of talvoric\.smartcard\.pcsc\.PcscCalls
${ctapi:-}|it has no natives of talvoric\.smartcard\.pcsc\.PcscCalls"
while IFS='|' read -r file reason; do
  [ -n "$file" ] || continue
  run "${jvm[@]}" -jar "$jar" --bridge "$file" --lib "$fake" list
  expect "--bridge $file" 3 "" "error: not a PC/SC bridge: $(re "$file") \(--bridge\): $reason"
done <<<"$bridge_cases"
run "${jvm[@]}" -Dtalvoric.smartcard.pcsc.bridge="$libm" -jar "$jar" --lib "$fake" list
expect "the library property naming another library" 3 "" \
  "error: not a PC/SC bridge: $(re "$libm") \(named by talvoric\.smartcard\.pcsc\.bridge\): it has no natives of talvoric\.smartcard\.pcsc\.PcscCalls"

# --- the platform from os.name and os.arch; java.library.path when the jar has none for it

# os.name|os.arch|platform|file in the jar|name in java.library.path
while IFS='|' read -r os arch plat file name; do
  run "${jvm[@]}" -Dos.name="$os" -Dos.arch="$arch" -jar "$jar" --lib "$fake" list
  if [ "$plat" = "$platform" ]; then
    expect "$os/$arch finds the jar's natives for $plat" 0 "$(re "$reader")" ""
    continue
  fi
  expect "$os/$arch looks for $plat, then java.library.path" 3 "" \
    "error: cannot load the PC/SC bridge: no pcsc natives for $plat in the jar \(looked for natives/$plat/$(re "$file")\); java\.library\.path=/nonexistent: no $name"
done <<'EOF'
Linux|amd64|linux-x86_64|libpcscjni.so|pcscjni
Linux|x86_64|linux-x86_64|libpcscjni.so|pcscjni
Linux|i386|linux-x86|libpcscjni.so|pcscjni
Linux|i686|linux-x86|libpcscjni.so|pcscjni
Linux|x86|linux-x86|libpcscjni.so|pcscjni
Windows 10|amd64|windows-x86_64|pcscjni64.dll|pcscjni64
Windows Server 2019|x86_64|windows-x86_64|pcscjni64.dll|pcscjni64
Windows 7|x86|windows-x86|pcscjni.dll|pcscjni
Linux|aarch64|linux-aarch64|libpcscjni.so|pcscjni
Linux|arm64|linux-aarch64|libpcscjni.so|pcscjni
EOF

# The other Linux arch has no natives in this jar: java.library.path serves (this JVM's own file).
other_arch=$([ "$other" = linux-x86 ] && echo i686 || echo amd64)
bridge_dir=$(dirname "$bridge")
run "$java" -Djava.io.tmpdir="$tmp" -Djava.library.path="$bridge_dir" -Dos.arch="$other_arch" -jar "$jar" --lib "$fake" info
expect "no natives for $other in the jar: java.library.path" 0 \
  "version: $version"$'\n'"platform: $other"$'\n'"bridge: pcscjni \(from java\.library\.path\)"$'\n'"pcsc library: $(re "$fake")"$'\n'"pcsc library file: $(re "$fake_file")" ""

run "$java" -Djava.io.tmpdir="$tmp" -Djava.library.path="$bridge_dir" -Dtalvoric.smartcard.natives=library-path \
  -jar "$jar" --lib "$fake" list
expect "talvoric.smartcard.natives=library-path skips the jar" 0 "$(re "$reader")" ""
check "nothing was extracted" test -z "$(leftovers)"

run "${jvm[@]}" -Dtalvoric.smartcard.natives=library-path -jar "$jar" --lib "$fake" list
expect "talvoric.smartcard.natives=library-path without the bridge there" 3 "" \
  "error: cannot load the PC/SC bridge: talvoric\.smartcard\.natives=library-path; java\.library\.path=/nonexistent: no pcscjni"

run "${jvm[@]}" -Dtalvoric.smartcard.natives=bogus -jar "$jar" --lib "$fake" list
expect "an unknown talvoric.smartcard.natives" 3 "" \
  "error: cannot load the PC/SC bridge: talvoric\.smartcard\.natives is 'bogus'; it must be 'jar' or 'library-path'"

# --- the tool's main as scripts meet it

run "${jvm[@]}" -jar "$jar" --version
expect "--version" 0 "talvoric-smartcard [^ ]+" ""

set +e
"${jvm[@]}" -jar "$jar" --lib "$fake" send "$reader" 00A4000C023F00 >/dev/full 2>"$work/run.err"
RC=$?
set -e
OUT="" ERR=$(cat "$work/run.err")
expect "standard output on /dev/full" 4 "" "error: cannot write to standard output: No space left on device"

set +e
timeout "$TOOL_TIMEOUT" "${jvm[@]}" -jar "$jar" --lib "$fake" script "$reader" - <&- >"$work/run.out" 2>"$work/run.err"
RC=$?
set -e
OUT=$(cat "$work/run.out") ERR=$(cat "$work/run.err")
expect "script - with standard input closed" 2 "" \
  "error: script: standard input is closed \(give a file, or feed '-' from a file or a pipe\)"

# Input that never ends a line stops at the line's bound: one line, exit status 2, no card left
# connected, from a device given as the file and from standard input.
run "${jvm[@]}" -jar "$jar" --lib "$fake" script "$reader" /dev/zero
expect "script /dev/zero" 2 "" "error: /dev/zero:1: the line is longer than 262176 bytes .*"
set +e
timeout "$TOOL_TIMEOUT" "${jvm[@]}" -jar "$jar" --lib "$fake" --transaction script "$reader" - </dev/zero \
  >"$work/run.out" 2>"$work/run.err"
RC=$?
set -e
OUT=$(cat "$work/run.out") ERR=$(cat "$work/run.err")
expect "script - </dev/zero" 2 "" "error: <stdin>:1: the line is longer than 262176 bytes .*"

# Standard output holds the results and nothing else, with and without --output.
"${jvm[@]}" -jar "$jar" --lib "$fake" list >"$work/plain.out"
check "standard output holds the reader only" test "$(od -An -c "$work/plain.out" | tr -s ' ')" = "$(printf '%s\n' "$reader" | od -An -c | tr -s ' ')"
"${jvm[@]}" -jar "$jar" --lib "$fake" --output "$work/results.txt" list >"$work/block.out"
check "--output: the file holds the results" test "$(cat "$work/results.txt")" = "$reader"
check "--output: standard output is empty" test ! -s "$work/block.out"

finish
