#!/usr/bin/env bash
# Compares every deliverable's export and import tables with what a JVM and the platform
# need, name by name:
#   .so:  the defined dynamic symbols are exactly the bridge's Java_ natives; NEEDED names
#         only the C library (and the dynamic loader, libdl); the ELF class and machine fit
#         the target; every symbol version the file needs is a glibc one no newer than 2.17,
#         so that it loads on the oldest systems still maintained.
#   .dll: the exported names are exactly the natives as this architecture's JVM looks them
#         up (_Java_..._name@N on x86, plain on x86-64); only KERNEL32.dll and msvcrt.dll
#         are imported; the PE format fits the target.
# The CT-API terminal library (ctpcsc) is held to the same, its exports being exactly
# CT_init, CT_data and CT_close, undecorated on every target.
# The expected natives are in expected-natives.txt beside this script. A missing
# deliverable is a failure.
#
#   check-exports.sh DIST_DIR [TARGET...] [--bridges pcsc,ctapi,ctpcsc]
#
# DIST_DIR holds one directory per target (dist/<target>/); without TARGETs all five are
# checked. --bridges limits the check to some deliverables.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
expected_file=$here/expected-natives.txt

usage() { echo "usage: check-exports.sh DIST_DIR [TARGET...] [--bridges pcsc,ctapi,ctpcsc]" >&2; exit 2; }

dist=
targets=()
bridges=(pcsc ctapi ctpcsc)
while [ $# -gt 0 ]; do
  case "$1" in
    --bridges) [ $# -ge 2 ] || usage; IFS=, read -r -a bridges <<<"$2"; shift 2 ;;
    -*) usage ;;
    *) if [ -z "$dist" ]; then dist=$1; else targets+=("$1"); fi; shift ;;
  esac
done
[ -n "$dist" ] || usage
[ ${#targets[@]} -gt 0 ] || targets=(linux-x86_64 linux-i386 linux-arm64 windows-x86_64 windows-x86)

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# deliverable TARGET BRIDGE: the file name the bridge has on that target.
deliverable() {
  case "$1:$2" in
    linux-*:pcsc) echo libpcscjni.so ;;
    linux-*:ctapi) echo libctapijni.so ;;
    windows-x86_64:pcsc) echo pcscjni64.dll ;;
    windows-x86:pcsc) echo pcscjni.dll ;;
    windows-*:ctapi) echo ctapijni.dll ;;
    linux-*:ctpcsc) echo libctpcsc.so ;;
    windows-*:ctpcsc) echo ctpcsc.dll ;;
    *) return 1 ;;
  esac
}

# expected_exports TARGET BRIDGE: the sorted export names the deliverable must have.
expected_exports() {
  local target=$1 bridge=$2
  awk -v target="$target" -v bridge="$bridge" '
    /^[a-z]/ && $1 == bridge && ($5 == "all" || ($5 == "windows" && target ~ /^windows-/)) {
      if ($2 == "-") print $3
      else if (target == "windows-x86") print "_Java_" $2 "_" $3 "@" $4
      else print "Java_" $2 "_" $3
    }' "$expected_file" | LC_ALL=C sort
}

# compare WHAT FILE EXPECTED ACTUAL: a unified diff of two sorted name lists on mismatch.
compare() {
  local what=$1 file=$2 expected=$3 actual=$4 differences
  if ! differences=$(diff -u --label "expected" --label "$file" \
      <(grep . <<<"$expected" || true) <(grep . <<<"$actual" || true)); then
    fail "$file: $what differ (-: expected, missing; +: present, not expected):"
    sed -n '3,$p' <<<"$differences" | grep '^[-+]' | sed 's/^/    /'
  fi
}

check_so() {
  local target=$1 file=$2 expected=$3
  local class machine
  class=$(readelf -h "$file" | awk -F: '/Class:/ { gsub(/ /, "", $2); print $2 }')
  machine=$(readelf -h "$file" | awk -F: '/Machine:/ { sub(/^ +/, "", $2); print $2 }')
  case "$target" in
    linux-x86_64) [ "$class:$machine" = "ELF64:Advanced Micro Devices X86-64" ] ||
                    fail "$file: $class $machine, not an x86-64 ELF" ;;
    linux-i386) [ "$class:$machine" = "ELF32:Intel 80386" ] || fail "$file: $class $machine, not an i386 ELF" ;;
    linux-arm64) [ "$class:$machine" = "ELF64:AArch64" ] || fail "$file: $class $machine, not an AArch64 ELF" ;;
  esac

  local actual needed unexpected
  actual=$(nm -D --defined-only --format=posix "$file" | awk '{ print $1 }' | LC_ALL=C sort)
  compare "defined dynamic symbols" "$file" "$expected" "$actual"

  needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  unexpected=$(grep -vxE 'libc\.so\.6|libdl\.so\.2|ld-linux\.so\.2|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1' <<<"$needed" || true)
  [ -z "$unexpected" ] || fail "$file: needs more than the C library: $(echo $unexpected)"
  echo "     $file: $(grep -c . <<<"$actual") exports; NEEDED: $(echo $needed)"
}

# The newest glibc version a Linux target's files may need: glibc 2.17, what RHEL/CentOS 7
# (x86-64 and arm64, and its i686 libraries) ships. Debian 11, Ubuntu 20.04 and RHEL 8 have
# newer ones.
glibc_ceiling=2.17

# check_version_needs FILE: each version in the file's version needs section (whatever
# symbol, or the file itself, needs it) is a GLIBC_ release no newer than the ceiling; a
# failure names the version and the symbols bound to it. And a file that imports a loader
# call needs libdl.so.2: before glibc 2.34 the calls are there, not in libc.so.6.
check_version_needs() {
  local file=$1
  local imports versions version symbols
  # Undefined symbols as "dlopen@GLIBC_2.34": field 8 of readelf's line.
  imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" && $8 ~ /@/ { print $8 }')
  versions=$(readelf -V -W "$file" |
    sed -n '/^Version needs section/,/^$/s/.* Name: \([^ ]*\) .*/\1/p' | LC_ALL=C sort -u)
  for version in $versions; do
    symbols=$(awk -F@ -v version="$version" '$2 == version { print $1 }' <<<"$imports" | LC_ALL=C sort -u)
    symbols=${symbols:+ (for $(echo $symbols))}
    if [[ ! "$version" =~ ^GLIBC_[0-9]+(\.[0-9]+)*$ ]]; then
      fail "$file: needs $version$symbols, which is no glibc release version"
    elif [ "$(printf '%s\n' "${version#GLIBC_}" "$glibc_ceiling" | sort -V | tail -n 1)" != "$glibc_ceiling" ]; then
      fail "$file: needs $version$symbols, newer than GLIBC_$glibc_ceiling"
    fi
  done

  local loader_calls
  loader_calls=$(grep -E '^(dlopen|dlclose|dlsym|dlvsym|dlerror|dladdr|dladdr1|dlinfo|dlmopen)@' <<<"$imports" |
    sed 's/@.*//' | LC_ALL=C sort -u || true)
  if [ -n "$loader_calls" ] && ! readelf -d "$file" | grep -q '(NEEDED).*\[libdl\.so\.2\]'; then
    fail "$file: imports $(echo $loader_calls) but does not need libdl.so.2, where glibc before 2.34 has them"
  fi
  echo "     $file: version needs: $(echo $versions)"
}

check_dll() {
  local target=$1 file=$2 expected=$3
  local objdump=objdump format
  case "$target" in
    windows-x86_64) format=pei-x86-64; command -v x86_64-w64-mingw32-objdump >/dev/null && objdump=x86_64-w64-mingw32-objdump ;;
    windows-x86) format=pei-i386; command -v i686-w64-mingw32-objdump >/dev/null && objdump=i686-w64-mingw32-objdump ;;
  esac
  local table
  table=$("$objdump" -p "$file")
  grep -q "file format $format\$" <<<"$table" || fail "$file: not $format"

  local actual imports unexpected
  # The names of the export table's name pointer table, one "[ n] name" line each.
  actual=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { in_table = 1; next }
                in_table && /^[ \t]*$/ { in_table = 0 }
                in_table { sub(/^[ \t]*\[ *[0-9]+\] /, ""); print }' <<<"$table" | LC_ALL=C sort)
  compare "exported names" "$file" "$expected" "$actual"

  imports=$(sed -n 's/^[ \t]*DLL Name: //p' <<<"$table")
  unexpected=$(grep -vixE 'KERNEL32\.dll|msvcrt\.dll' <<<"$imports" || true)
  [ -z "$unexpected" ] || fail "$file: imports more than KERNEL32.dll and msvcrt.dll: $(echo $unexpected)"
  echo "     $file: $(grep -c . <<<"$actual") exports; imports: $(echo $imports)"
}

for target in "${targets[@]}"; do
  for bridge in "${bridges[@]}"; do
    name=$(deliverable "$target" "$bridge") || { echo "check-exports.sh: unknown target or bridge: $target $bridge" >&2; exit 2; }
    file=$dist/$target/$name
    if [ ! -f "$file" ]; then
      fail "$file: missing"
      continue
    fi
    before=$failures
    expected=$(expected_exports "$target" "$bridge")
    case "$name" in
      *.so) check_so "$target" "$file" "$expected"; check_version_needs "$file" ;;
      *.dll) check_dll "$target" "$file" "$expected" ;;
    esac
    [ "$failures" -gt "$before" ] || echo "ok   $file"
  done
done

if [ "$failures" -gt 0 ]; then
  echo "check-exports.sh: $failures failure(s)"
  exit 1
fi
echo "check-exports.sh: all deliverables match"
