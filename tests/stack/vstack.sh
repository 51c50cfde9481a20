#!/usr/bin/env bash
# Starts and stops a private PC/SC stack for tests: its own pcscd with the vpcd
# virtual reader driver, in its own mount and network namespace, and a vicc
# virtual card. The system's pcscd, /run/pcscd and network are left alone.
#
#   vstack.sh start [--no-reader] [--no-card]   prints the export lines for clients
#   vstack.sh card-stop | card-start            remove / insert the virtual card
#   vstack.sh stop [--purge]                    stop everything (idempotent)
#   vstack.sh env                               print the export lines again
#   vstack.sh exec -- cmd...                    run cmd with the client env set
#
# State (pids, logs, the daemon's socket) lives in $VSTACK_DIR; start makes a
# fresh directory under ${TMPDIR:-/tmp} when it is unset. Needs root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PY=/usr/bin/python3              # Debian's, with pyscard; not the first python on PATH
WAIT_TIMEOUT=${VSTACK_TIMEOUT:-20}   # seconds for each wait on the daemon or the card
STOP_TIMEOUT_TICKS=100           # 0.05 s ticks before SIGKILL
PIDFILE_TICKS=100                # 0.05 s ticks for a spawned process to report its pid
SUN_PATH_MAX=107                 # sockaddr_un.sun_path minus the terminating NUL
SYSTEM_VPCD_CONF=/etc/reader.conf.d/vpcd
CARD_READER="Virtual PCD 00 00"
EMPTY_READER="Virtual PCD 00 01"
VPCD_READERS=2

log() { echo "vstack: $*" >&2; }
die() { log "$*"; exit 1; }

usage() {
  { echo usage:; sed -n '6,10s/^# //p' "${BASH_SOURCE[0]}"; } >&2
  exit 2
}

# --- process records: "pid starttime", so a reused pid is never mistaken for ours

proc_starttime() {
  local stat rest
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  rest=${stat##*) }
  local -a fields
  read -ra fields <<<"$rest"
  case ${fields[0]} in Z|X) return 1 ;; esac
  echo "${fields[19]}"
}

# Prints the pid if the process recorded in $1 still runs.
recorded_alive() {
  local pid st now
  [ -s "$1" ] || return 1
  read -r pid st <"$1" || return 1
  now=$(proc_starttime "$pid") || return 1
  [ "$now" = "$st" ] || return 1
  echo "$pid"
}

# Waits for the spawned wrapper to write its pid to $1, then adds its start time.
record_spawned() {
  local f=$1 i pid st
  for ((i = 0; i < PIDFILE_TICKS; i++)); do
    if [ -s "$f.tmp" ] && read -r pid <"$f.tmp" && [ -n "$pid" ]; then
      st=$(proc_starttime "$pid") || return 1
      echo "$pid $st" >"$f"
      rm -f "$f.tmp"
      echo "$pid"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

terminate_recorded() {
  local f=$1 name=$2 pid i
  if pid=$(recorded_alive "$f"); then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < STOP_TIMEOUT_TICKS; i++)); do
      recorded_alive "$f" >/dev/null || break
      sleep 0.05
    done
    if recorded_alive "$f" >/dev/null; then
      log "$name (pid $pid) ignored SIGTERM; killing it"
      kill -KILL "$pid" 2>/dev/null || true
      for ((i = 0; i < STOP_TIMEOUT_TICKS; i++)); do
        recorded_alive "$f" >/dev/null || break
        sleep 0.05
      done
    fi
    recorded_alive "$f" >/dev/null && die "$name (pid $pid) does not exit"
  fi
  rm -f "$f" "$f.tmp"
}

# --- state directory

resolve_dir() {
  [ -n "${VSTACK_DIR:-}" ] || die "VSTACK_DIR is not set (use the lines printed by 'start')"
  dir=$(realpath -m "$VSTACK_DIR")
  st=$dir/state
  pcscd_rec=$st/pcscd.proc
  vicc_rec=$st/vicc.proc
  envfile=$dir/env
  sock=$dir/run/pcscd.comm
}

lock_dir() {
  exec 9>"$st/lock"
  flock -w "$WAIT_TIMEOUT" 9 || die "another vstack command holds $st/lock"
}

logs_shown=0
show_logs() {
  local f
  [ "$logs_shown" = 0 ] || return 0
  logs_shown=1
  for f in "$dir/pcscd.log" "$dir/vicc.log"; do
    [ -s "$f" ] || continue
    log "--- last lines of $f"
    tail -n 20 "$f" >&2
  done
}

probe() {
  PCSCLITE_CSOCK_NAME=$sock "$PY" -I -B "$here/vstack_probe.py" --timeout "$WAIT_TIMEOUT" "$@"
}

daemon_pid() {
  recorded_alive "$pcscd_rec" || die "no daemon runs for $dir (run 'start' first)"
}

print_env() {
  [ -s "$envfile" ] || die "no stack runs in $dir"
  cat "$envfile"
}

# --- the parts

check_tools() {
  [ "$(id -u)" = 0 ] || die "needs root (private mount and network namespaces)"
  local t
  for t in pcscd unshare nsenter ip setsid flock mount realpath; do
    command -v "$t" >/dev/null || die "'$t' is missing; run scripts/install-deps.sh"
  done
  "$PY" -I -c 'import smartcard.scard' 2>/dev/null ||
    die "$PY cannot import pyscard (python3-pyscard); run scripts/install-deps.sh"
}

# Debian installs vicc's Python package outside sys.path; ask dpkg where it is.
find_vicc() {
  vicc_script=${VSTACK_VICC_SCRIPT:-$(dpkg -L vsmartcard-vpicc 2>/dev/null | grep -m1 '/bin/vicc$' || true)}
  [ -n "$vicc_script" ] && [ -f "$vicc_script" ] ||
    die "vicc not found (vsmartcard-vpicc); run scripts/install-deps.sh"
  local m
  m=${VSTACK_VICC_MODULES:-$(dpkg -L python3-virtualsmartcard 2>/dev/null |
    grep -m1 '/virtualsmartcard/VirtualSmartcard\.py$' || true)}
  case $m in *.py) m=$(dirname "$(dirname "$m")") ;; esac
  [ -n "$m" ] && [ -d "$m/virtualsmartcard" ] ||
    die "vicc's Python package not found (python3-virtualsmartcard); run scripts/install-deps.sh"
  vicc_modules=$m
}

# Our own reader.conf: the system's vpcd entry, but with the driver reached via
# a path in the state dir, because the drivers directory is hidden (below).
write_reader_conf() {
  local name dev lib chan
  [ -r "$SYSTEM_VPCD_CONF" ] || die "$SYSTEM_VPCD_CONF is missing (vsmartcard-vpcd); run scripts/install-deps.sh"
  name=$(sed -n 's/^FRIENDLYNAME[[:space:]]*//p' "$SYSTEM_VPCD_CONF")
  dev=$(sed -n 's/^DEVICENAME[[:space:]]*//p' "$SYSTEM_VPCD_CONF")
  lib=$(sed -n 's/^LIBPATH[[:space:]]*//p' "$SYSTEM_VPCD_CONF")
  chan=$(sed -n 's/^CHANNELID[[:space:]]*//p' "$SYSTEM_VPCD_CONF")
  [ -n "$name" ] && [ -n "$dev" ] && [ -f "$lib" ] && [ -n "$chan" ] ||
    die "cannot read the vpcd entry in $SYSTEM_VPCD_CONF"
  vpcd_lib=$lib
  : >"$dir/lib/libifdvpcd.so"   # mount point for the real driver
  cat >"$dir/reader.conf.d/vpcd" <<EOF
FRIENDLYNAME $name
DEVICENAME   $dev
LIBPATH      $dir/lib/libifdvpcd.so
CHANNELID    $chan
EOF
  card_port=$((chan))   # vpcd's first slot listens on the channel id as TCP port
}

# Runs as the first process of the new namespaces and becomes pcscd.
# - /run gets a private tmpfs holding /run/pcscd, bound to $dir/run: the daemon
#   always uses /run/pcscd, and this way nothing is created on the real /run.
# - the drivers directory is replaced by an empty one, so no USB reader of the
#   machine is picked up by hotplug; only reader.conf.d entries load.
# - lo comes up in the private network namespace for vpcd's TCP ports.
# shellcheck disable=SC2016
PCSCD_INIT='
set -eu
dir=$1 drivers=$2 vpcd_lib=$3; shift 3
echo $$ >"$dir/state/pcscd.proc.tmp"
ip link set lo up
mount -t tmpfs -o mode=0755,size=1m vstack-run /run
mkdir /run/pcscd
mount --bind "$dir/run" /run/pcscd
if [ -n "$vpcd_lib" ]; then mount --bind "$vpcd_lib" "$dir/lib/libifdvpcd.so"; fi
if [ -d "$drivers" ]; then mount --bind "$dir/drivers" "$drivers"; fi
unset LISTEN_FDS LISTEN_PID LISTEN_FDNAMES NOTIFY_SOCKET
exec pcscd --foreground -c "$dir/reader.conf.d" "$@"
'

start_pcscd() {
  local drivers=/usr/lib/pcsc/drivers lib=${vpcd_lib:-} pid
  # shellcheck disable=SC2086  # VSTACK_PCSCD_ARGS is a list of options
  setsid -f unshare --mount --net --propagation private -- \
    sh -c "$PCSCD_INIT" vstack-pcscd "$dir" "$drivers" "$lib" ${VSTACK_PCSCD_ARGS:-} \
    >"$dir/pcscd.log" 2>&1 </dev/null 9>&-
  pid=$(record_spawned "$pcscd_rec") || die "pcscd did not start; see $dir/pcscd.log"
  log "pcscd runs as pid $pid, log $dir/pcscd.log"
}

start_vicc() {
  local pcscd_pid=$1 pid
  # Only the card needs the daemon's network namespace; clients use the socket.
  # shellcheck disable=SC2016,SC2086
  VSTACK_VICC_SCRIPT=$vicc_script VSTACK_VICC_MODULES=$vicc_modules \
    VSTACK_CONNECT_TIMEOUT=$WAIT_TIMEOUT \
    setsid -f nsenter --net="/proc/$pcscd_pid/ns/net" -- \
    sh -c 'f=$1; shift; echo $$ >"$f"; exec "$@"' vstack-vicc "$vicc_rec.tmp" \
    "$PY" -I -B "$here/vicc_launcher.py" --type iso7816 -H 127.0.0.1 -P "$card_port" \
    ${VSTACK_VICC_ARGS:-} >>"$dir/vicc.log" 2>&1 </dev/null 9>&-
  pid=$(record_spawned "$vicc_rec") || die "vicc did not start; see $dir/vicc.log"
  log "vicc runs as pid $pid, log $dir/vicc.log"
}

wait_card() {
  local want=$1 watch
  # Waiting for a card fails early when vicc exits, else when the daemon does.
  if [ "$want" = present ]; then
    watch=$(recorded_alive "$vicc_rec") || { show_logs; die "vicc exited; see $dir/vicc.log"; }
  else
    watch=$(daemon_pid) || exit 1
  fi
  probe --watch-pid "$watch" --card "$CARD_READER" "$want" ||
    { show_logs; die "the card did not become $want in '$CARD_READER'; logs in $dir"; }
}

# --- subcommands

cmd_start() {
  local no_reader=0 no_card=0 a
  for a in "$@"; do
    case $a in
      --no-reader) no_reader=1 ;;
      --no-card) no_card=1 ;;
      *) usage ;;
    esac
  done
  [ "$no_reader" = 1 ] && no_card=1
  check_tools
  [ "$no_card" = 1 ] || find_vicc

  if [ -z "${VSTACK_DIR:-}" ]; then
    VSTACK_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vstack.XXXXXX")
  fi
  resolve_dir
  case $dir/ in /run/*) die "VSTACK_DIR must not be under /run (the daemon gets a private /run)" ;; esac
  case $dir in *[!A-Za-z0-9._/-]*) die "VSTACK_DIR may hold only letters, digits and . _ / - (reader.conf cannot quote the driver path)" ;; esac
  [ ${#sock} -le $SUN_PATH_MAX ] || die "socket path $sock is longer than $SUN_PATH_MAX bytes; use a shorter VSTACK_DIR"
  mkdir -p "$st"
  lock_dir
  if recorded_alive "$pcscd_rec" >/dev/null; then
    die "a stack already runs in $dir; run 'stop' first"
  fi

  # Leftovers of an earlier run in the same directory go; logs start afresh.
  terminate_recorded "$vicc_rec" vicc
  rm -rf "${dir:?}/run" "${dir:?}/reader.conf.d" "${dir:?}/drivers" "${dir:?}/lib" "$envfile"
  mkdir -p "$dir/run" "$dir/reader.conf.d" "$dir/drivers" "$dir/lib"
  : >"$dir/vicc.log"
  vpcd_lib=
  if [ "$no_reader" = 0 ]; then
    write_reader_conf
    echo reader >"$st/mode"
  else
    echo no-reader >"$st/mode"
  fi

  trap 'if [ $? != 0 ]; then show_logs; log "start failed; stopping what was started"; stop_all; fi' EXIT
  trap 'exit 130' INT TERM HUP   # so an interrupted start also cleans up
  start_pcscd
  local pid
  pid=$(recorded_alive "$pcscd_rec")
  if [ "$no_reader" = 1 ]; then
    probe --watch-pid "$pid" --readers 0 ||
      die "the daemon does not answer on $sock; see $dir/pcscd.log"
  else
    probe --watch-pid "$pid" --readers "$VPCD_READERS" ||
      die "the daemon does not show the vpcd readers on $sock; see $dir/pcscd.log"
    echo "$card_port" >"$st/card_port"
    if [ "$no_card" = 0 ]; then
      start_vicc "$pid"
      wait_card present
    fi
  fi

  {
    printf 'export %s=%q\n' VSTACK_DIR "$dir" PCSCLITE_CSOCK_NAME "$sock" \
      VSTACK_NETNS "/proc/$pid/ns/net"
    if [ "$no_reader" = 0 ]; then
      printf 'export %s=%q\n' VSTACK_READER "$CARD_READER" VSTACK_EMPTY_READER "$EMPTY_READER"
    fi
  } >"$envfile"
  trap - EXIT
  cat "$envfile"
}

stop_all() {
  terminate_recorded "$vicc_rec" vicc
  terminate_recorded "$pcscd_rec" pcscd
  # The daemon removes its socket on a clean exit; not after SIGKILL.
  rm -f "$sock" "$dir/run/pcscd.pid" "$envfile"
}

cmd_stop() {
  local purge=0
  case ${1:-} in --purge) purge=1 ;; "") ;; *) usage ;; esac
  resolve_dir
  [ -d "$st" ] || return 0
  lock_dir
  stop_all
  if [ "$purge" = 1 ]; then
    exec 9>&-
    rm -rf "$dir"
  fi
}

card_prepare() {
  resolve_dir
  [ -d "$st" ] || die "no stack in $dir"
  lock_dir
  daemon_pid >/dev/null
  [ "$(cat "$st/mode")" = reader ] || die "the stack in $dir was started with --no-reader"
  card_port=$(cat "$st/card_port")
}

cmd_card_stop() {
  card_prepare
  terminate_recorded "$vicc_rec" vicc
  wait_card absent
}

cmd_card_start() {
  card_prepare
  if recorded_alive "$vicc_rec" >/dev/null; then
    log "the card is already inserted"
  else
    # A card that died by itself (an exchange it could not frame) can still show as present
    # until the daemon next polls the reader; started before the daemon saw it go, the new
    # card would not be a new insertion and its first exchange would fail.
    wait_card absent
    find_vicc
    start_vicc "$(daemon_pid)"
  fi
  wait_card present
}

cmd_env() {
  resolve_dir
  print_env
}

cmd_exec() {
  [ "${1:-}" = -- ] && shift
  [ $# -gt 0 ] || usage
  resolve_dir
  daemon_pid >/dev/null
  local lines
  lines=$(print_env) || exit 1
  eval "$lines"
  exec "$@"
}

case ${1:-} in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  card-stop) cmd_card_stop ;;
  card-start) cmd_card_start ;;
  env) cmd_env ;;
  exec) shift; cmd_exec "$@" ;;
  *) usage ;;
esac
