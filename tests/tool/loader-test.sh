#!/usr/bin/env bash
# The jar's loader, as root, beside another local user and on hostile file systems: a second
# user made for the run (useradd; removed at the end) attacks a stand-in for /tmp (a root-owned
# 1777 directory of this run's own under /tmp), and tmpfs mounts in a mount namespace of their
# own are noexec, read-only or full. Needs root; exits 77 (skipped) otherwise.
#
#   loader-test.sh --java JAVA --target TARGET --pcsc-bridge FILE --fakepcsc FILE --work DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
java= target= bridge= fake= work=
while [ $# -gt 0 ]; do
  case "$1" in
    --java) java=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    --pcsc-bridge) bridge=$2; shift 2 ;;
    --fakepcsc) fake=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "loader-test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
: "${java:?}" "${target:?}" "${bridge:?}" "${fake:?}" "${work:?}"
if [ "$(id -u)" -ne 0 ]; then
  echo "loader-test.sh: needs root (a second user, mounts); skipped"
  exit 77
fi
# A JVM that hangs is killed after this long, and the case fails.
TOOL_TIMEOUT=60
# shellcheck source=tests/tool/lib.sh
source "$here/lib.sh"

case $target in
  linux-x86_64) platform=linux-x86_64 ;;
  linux-i386) platform=linux-x86 ;;
  linux-arm64) platform=linux-aarch64 ;;
  *) echo "loader-test.sh: runs on the Linux targets only" >&2; exit 2 ;;
esac
python=/usr/bin/python3
[ -x "$python" ] || { echo "loader-test.sh: $python missing (scripts/install-deps.sh installs it)" >&2; exit 2; }

user=tsc-loader-$$
stand=
attacker=
cleanup() {
  if [ -n "$attacker" ]; then kill "$attacker" 2>/dev/null || true; wait "$attacker" 2>/dev/null || true; fi
  [ -n "$stand" ] && rm -rf "$stand"
  if id "$user" >/dev/null 2>&1; then userdel "$user" || true; fi
}
trap cleanup EXIT
trap '' PIPE

rm -rf "$work"
mkdir -p "$work/dist/$target"
cp "$bridge" "$work/dist/$target/"
bash "$root/scripts/build-jar.sh" --dist "$work/dist" --out "$work/talvoric-smartcard.jar" >/dev/null
jar=$work/talvoric-smartcard.jar
reader='Fake Reader 0'
useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
stand=$(mktemp -d /tmp/talvoric-loader-test.XXXXXX)
chmod 1777 "$stand"
jvm=("$java" -Djava.io.tmpdir="$stand" -Djava.library.path=/nonexistent -jar "$jar" --lib "$fake")
way_out="; set talvoric\.smartcard\.tmpdir to a directory of your own where programs may run, or load the bridge from java\.library\.path with -Dtalvoric\.smartcard\.natives=library-path"

# as_user MODE ARGS...: the attacker (below) in the background as the other user; its pid in $attacker.
as_user() {
  setpriv --reuid="$user" --regid="$user" --clear-groups -- "$python" - "$@" <"$work/attacker.py" \
    >"$work/attacker.log" 2>&1 &
  attacker=$!
}
stop_attacker() {
  kill "$attacker" 2>/dev/null || true
  wait "$attacker" 2>/dev/null || true
  attacker=
}
wait_for_file() {  # wait_for_file FILE: until the attacker made it, for at most TOOL_TIMEOUT
  local i
  for ((i = 0; i < TOOL_TIMEOUT * 10; i++)); do
    [ -e "$1" ] && return 0
    kill -0 "$attacker" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
cat >"$work/attacker.py" <<'EOF'
import os, sys, time

mode, stand = sys.argv[1], sys.argv[2]
if mode == "swap":
    # A directory named like the loader's, full of files; when an entry of it is deleted, it is
    # swapped for a link to the victim's directory, in which the same names stand.
    victim, count, ready = sys.argv[3], int(sys.argv[4]), sys.argv[5]
    d = os.path.join(stand, "talvoric-smartcard-4242-4242")
    os.mkdir(d)
    os.chmod(d, 0o777)
    for i in range(20000):
        open(os.path.join(d, "filler%05d" % i), "w").close()
    for i in range(count):
        open(os.path.join(d, "v%03d" % i), "w").close()
    before = os.stat(d).st_mtime_ns
    open(ready, "w").close()
    while os.stat(d).st_mtime_ns == before:
        pass
    os.rename(d, d + ".moved")
    os.symlink(victim, d)
    print("swapped")
elif mode == "hostile":
    # Markers that flip between a file and a FIFO; a link at the name of each directory that a
    # new marker announces; a directory of this user's that looks like a loader's, and one
    # whose marker is a FIFO; a FIFO and a link to the victim's stale-looking directory at
    # names of the loader's.
    ready, victim = sys.argv[3], sys.argv[4]
    look_alike = os.path.join(stand, "talvoric-smartcard-5-5")
    os.mkdir(look_alike, 0o700)
    for name in ("lock", "libpcscjni.so"):
        open(os.path.join(look_alike, name), "w").close()
    fifo_marker = os.path.join(stand, "talvoric-smartcard-6-6")
    os.mkdir(fifo_marker, 0o700)
    os.mkfifo(os.path.join(fifo_marker, "lock"))
    open(os.path.join(fifo_marker, "libpcscjni.so"), "w").close()
    os.mkfifo(os.path.join(stand, "talvoric-smartcard-7-7"))
    os.symlink(victim, os.path.join(stand, "talvoric-smartcard-8-8"))
    markers = [os.path.join(stand, "talvoric-smartcard-%d.lock" % k) for k in range(1, 6)]
    target = os.path.join(stand, "elsewhere")
    os.mkdir(target)
    linked = set()
    open(ready, "w").close()
    fifo = False
    while True:
        for m in markers:
            try:
                os.unlink(m)
            except FileNotFoundError:
                pass
            if fifo:
                os.mkfifo(m)
            else:
                open(m, "w").close()
        fifo = not fifo
        for e in os.scandir(stand):
            if e.name.endswith(".lock") and os.path.join(stand, e.name) not in markers and e.name not in linked:
                linked.add(e.name)
                try:
                    os.symlink(target, os.path.join(stand, e.name[: -len(".lock")]))
                except OSError:
                    pass
EOF

# --- the other user's directory is swapped for a link to root's own during the clean-up

mkdir -m 700 "$work/victim"
for i in $(seq -f '%03g' 0 199); do echo "root's $i" >"$work/victim/v$i"; done
as_user swap "$stand" "$work/victim" 200 "$stand/swap-ready"
if wait_for_file "$stand/swap-ready"; then
  run "${jvm[@]}" list
  expect "list beside the other user's directory" 0 "$(re "$reader")" ""
else
  fail "the attacker's directory is ready" "$(cat "$work/attacker.log")"
fi
stop_attacker
check "none of root's files went" test "$(find "$work/victim" -type f | wc -l)" -eq 200
check "none of the other user's files went" \
  test "$(find "$stand/talvoric-smartcard-4242-4242" -maxdepth 1 -type f | wc -l)" -eq 20200
rm -rf "${stand:?}"/*

# --- FIFOs flipped in for markers, links at the names of new directories, a look-alike of the
# other user's: every start loads, none hangs, nothing of the other user's is touched

# Root's own directory as a killed JVM of root's would have left it, but elsewhere.
mkdir -m 700 "$work/victim-stale"
touch "$work/victim-stale/lock" "$work/victim-stale/libpcscjni.so"
as_user hostile "$stand" "$stand/hostile-ready" "$work/victim-stale"
if wait_for_file "$stand/hostile-ready"; then
  for n in 1 2 3 4 5 6; do
    run "${jvm[@]}" list
    expect "start $n in the hostile temporary directory" 0 "$(re "$reader")" ""
  done
else
  fail "the attacker's directory is ready" "$(cat "$work/attacker.log")"
fi
stop_attacker
check "the other user's look-alikes are as it made them" \
  test "$(cd "$stand" && ls talvoric-smartcard-5-5 talvoric-smartcard-6-6 | tr '\n' ' ')" = "talvoric-smartcard-5-5: libpcscjni.so lock  talvoric-smartcard-6-6: libpcscjni.so lock "
check "its FIFO and link are there" test -p "$stand/talvoric-smartcard-7-7" -a -L "$stand/talvoric-smartcard-8-8"
check "root's directory behind the link is as it was" \
  test "$(cd "$work/victim-stale" && ls | tr '\n' ' ')" = "libpcscjni.so lock "
check "no directory of root's is left" test -z "$(find "$stand" -mindepth 1 -maxdepth 1 -user root)"
rm -rf "${stand:?}"/*

# --- a temporary directory that the other user owns, or under one that it owns, is refused

mkdir -m 755 "$stand/theirs"
mkdir -m 1777 "$stand/theirs-sticky"
chown "$user" "$stand/theirs" "$stand/theirs-sticky"
mkdir -m 755 "$stand/theirs/mine"
# directory|reason
while IFS='|' read -r dir reason; do
  run "$java" -Djava.io.tmpdir="$dir" -jar "$jar" --lib "$fake" list
  expect "java.io.tmpdir=$dir is refused" 3 "" \
    "error: cannot load the PC/SC bridge: cannot extract the pcsc natives for $platform \(natives/$platform/libpcscjni\.so\) from the jar: $reason$way_out"
done <<EOF
$stand/theirs|the temporary directory $(re "$stand/theirs") \(java\.io\.tmpdir\) belongs to another user, $user
$stand/theirs-sticky|the temporary directory $(re "$stand/theirs-sticky") \(java\.io\.tmpdir\) belongs to another user, $user
$stand/theirs/mine|$(re "$stand/theirs"), above the temporary directory $(re "$stand/theirs/mine") \(java\.io\.tmpdir\), belongs to another user, $user
EOF
check "nothing was made in them" test -z "$(find "$stand/theirs" "$stand/theirs-sticky" -mindepth 1 ! -name mine)"
rm -rf "${stand:?}"/*

# --- a temporary directory on a tmpfs mounted noexec, read-only or full: a clear error that
# names the way out; the full one is left empty (no part of a library)

mkdir "$work/mnt"
# run_mounted OPTIONS: the tool in a mount namespace of its own with a tmpfs on $work/mnt as
# java.io.tmpdir; what the tmpfs holds after the JVM's exit in $work/mnt.left.
run_mounted() {
  set +e
  timeout "$TOOL_TIMEOUT" unshare --mount --propagation private bash -c '
    mount -t tmpfs -o "$1,mode=1777" tmpfs "$2" || exit 99
    "${@:4}" >"$3.out" 2>"$3.err" </dev/null
    rc=$?
    find "$2" -mindepth 1 >"$3.left"
    exit $rc' loader-mount "$1" "$work/mnt" "$work/run" "$java" -Djava.io.tmpdir="$work/mnt" -jar "$jar" --lib "$fake" list
  RC=$?
  set -e
  OUT=$(cat "$work/run.out") ERR=$(cat "$work/run.err")
  cp "$work/run.left" "$work/mnt.left"
}
dir_re="$(re "$work/mnt")/talvoric-smartcard-[0-9]+-[0-9]+"
if ! unshare --mount --propagation private mount -t tmpfs tmpfs "$work/mnt" 2>"$work/mount.err"; then
  # A container without CAP_SYS_ADMIN: root, but no mount namespace.
  echo "skipped: the noexec, read-only and full temporary directories need a mount namespace ($(cat "$work/mount.err"))"
  finish
  exit $?
fi
if [ "$platform" = linux-aarch64 ] && [ "$(uname -m)" != aarch64 ]; then
  # qemu-user maps the guest's code itself: a noexec mount does not stop it loading a library.
  echo "skipped: a temporary directory mounted noexec (the arm64 JVM runs under emulation, which loads from noexec mounts)"
else
  run_mounted noexec
  expect "a temporary directory mounted noexec" 3 "" \
    "error: cannot load the PC/SC bridge: cannot load the pcsc natives for $platform from the jar \(natives/$platform/libpcscjni\.so, extracted to $dir_re/libpcscjni\.so\): .+; a temporary directory mounted noexec cannot hold them: set talvoric\.smartcard\.tmpdir .*"
fi
run_mounted ro
expect "a temporary directory mounted read-only" 3 "" \
  "error: cannot load the PC/SC bridge: cannot extract the pcsc natives for $platform \(natives/$platform/libpcscjni\.so\) from the jar: $dir_re: Read-only file system$way_out"
run_mounted size=64k
expect "a temporary directory on a full file system" 3 "" \
  "error: cannot load the PC/SC bridge: cannot extract the pcsc natives for $platform \(natives/$platform/libpcscjni\.so\) from the jar: cannot write $dir_re/libpcscjni\.so\.part: No space left on device$way_out"
check "the full file system holds nothing after the JVM's exit" test ! -s "$work/mnt.left"

finish
