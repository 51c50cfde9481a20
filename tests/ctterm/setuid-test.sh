#!/usr/bin/env bash
# A setuid or setgid CT-API program must not load the PC/SC library that its caller names in
# TALVORIC_CTPCSC_PCSC_LIBRARY: the caller would run code of its choice with the program's
# rights. A throwaway user, added here and removed at the end, runs the stand-in program
# (SetuidStandIn.cpp) with the variable naming the probe (EuidProbe.cpp), whose constructor
# says when it is loaded and with which rights. As an ordinary program the stand-in loads it
# (the variable works); made setuid root, or setgid root, it must not.
#
#   setuid-test.sh STAND_IN LIBCTPCSC PROBE
#
# Needs root (to add the user and make the setuid file); skips otherwise (exit 77), and when
# the temporary directory's file system ignores the setuid bit.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: setuid-test.sh STAND_IN LIBCTPCSC PROBE" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root, to add a user and make a setuid program"
  exit 77
fi

# Root's own directory, readable by the throwaway user, writable by nobody else.
scratch=$(mktemp -d)
user=talvoric-ct-$$
created=0
cleanup() {
  [ "$created" = 0 ] || userdel "$user" || echo "setuid-test.sh: could not remove user $user" >&2
  rm -rf "$scratch"
}
trap cleanup EXIT
chmod 0755 "$scratch"

# Another test adding a user at the same moment holds the lock on /etc/passwd for a moment.
for attempt in $(seq 20); do
  if useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      --user-group "$user" 2>"$scratch/useradd.err"; then
    created=1
    break
  fi
  grep -q "cannot lock" "$scratch/useradd.err" && [ "$attempt" -lt 20 ] || { cat "$scratch/useradd.err" >&2; exit 1; }
  sleep 0.5
done
uid=$(id -u "$user")
gid=$(id -g "$user")

install -o root -g root -m 0755 "$1" "$scratch/stand-in"
install -o root -g root -m 0644 "$2" "$scratch/libctpcsc.so"
install -o root -g root -m 0644 "$3" "$scratch/libprobe.so"

# The stand-in's output, and its exit status when that is not 0.
run_as_user() {
  setpriv --reuid="$uid" --regid="$gid" --clear-groups -- \
    env TALVORIC_CTPCSC_PCSC_LIBRARY="$scratch/libprobe.so" "$scratch/stand-in" 2>&1 ||
    echo "exit status $?"
}

failures=0
output=$(run_as_user)
echo "ordinary program:"; sed 's/^/  /' <<<"$output"
if ! grep -qx "probe loaded, euid $uid egid $gid" <<<"$output"; then
  echo "FAIL: an ordinary program did not load the library the variable names"
  failures=$((failures + 1))
fi

# mode, and what the stand-in prints when the bit took effect
for row in "4755:euid 0 " "2755: egid 0"; do
  mode=${row%%:*} raised=${row#*:}
  chmod "$mode" "$scratch/stand-in"
  output=$(run_as_user)
  echo "mode $mode:"; sed 's/^/  /' <<<"$output"
  if ! grep -q "^stand-in .*$raised" <<<"$output"; then
    echo "SKIP: the setuid and setgid bits have no effect in $scratch"
    exit 77
  fi
  if grep -q "^probe loaded" <<<"$output"; then
    echo "FAIL: the program with mode $mode loaded the library its caller named"
    failures=$((failures + 1))
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "ok: only the ordinary program loaded the library the variable names"
