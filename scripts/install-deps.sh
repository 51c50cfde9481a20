#!/usr/bin/env bash
# Installs everything the build, the tests and the virtual card stack need on Debian 12.
# Idempotent: packages already present are left as they are.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

stamp_dir=${XDG_CACHE_HOME:-$HOME/.cache}/talvoric-smartcard
mkdir -p "$stamp_dir"

# Native build, Java build and tests, the real PC/SC stack with its virtual reader and card,
# Maven and its packaged plugins for the artifact's consumer build.
base_packages=(
  cmake ninja-build g++ make pkg-config binutils file
  openjdk-17-jdk-headless junit5
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libpcsclite-dev libpcsclite1 pcscd pcsc-tools
  vsmartcard-vpcd vsmartcard-vpicc python3 python3-pycryptodome python3-pyscard
  util-linux iproute2 procps
  clang libclang-rt-14-dev
  gnuplot-nox valgrind linux-perf
  libctapimkt1
  maven libmaven-compiler-plugin-java libmaven-resources-plugin-java libmaven-jar-plugin-java libsurefire-java
  libmaven-install-plugin-java
)

# The cross builds: Windows DLLs under Wine, Linux i386 on a 32-bit JVM.
cross_packages=(
  g++-mingw-w64-x86-64 g++-mingw-w64-i686
  gcc-multilib g++-multilib
  wine wine64 wine32:i386
  libpcsclite1:i386 libc6-dev-i386
  openjdk-17-jre-headless:i386
  libctapimkt1:i386
)

# Linux arm64: clang for aarch64 with Debian's cross libraries (g++-aarch64-linux-gnu would
# remove gcc-multilib and g++-multilib), the arm64 JRE and pcsc-lite client under qemu.
arm64_packages=(
  lld libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross libgcc-12-dev-arm64-cross
  qemu-user-static
  libstdc++6:arm64 openjdk-17-jre-headless:arm64 libpcsclite1:arm64 libctapimkt1:arm64
)

want_cross=1
[ "${1:-}" = "--no-cross" ] && want_cross=0

if [ "$want_cross" = 1 ]; then
  for arch in i386 arm64; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch"
  done
fi

missing=()
check=("${base_packages[@]}")
[ "$want_cross" = 1 ] && check+=("${cross_packages[@]}" "${arm64_packages[@]}")
for p in "${check[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update
  # Simulated first: nothing another target uses may go. Multi-Arch: same packages (the arm64
  # and i386 JREs beside the amd64 JDK) may move every architecture of their source to one
  # newer version; that is an upgrade, not a removal.
  simulation=$($SUDO apt-get install -s -y --no-install-recommends "${missing[@]}") ||
    { echo "$simulation"; echo "install-deps.sh: apt-get cannot install ${missing[*]}" >&2; exit 1; }
  removals=$(grep '^Remv ' <<<"$simulation" || true)
  if [ -n "$removals" ]; then
    echo "install-deps.sh: installing ${missing[*]} would remove:" >&2
    sed 's/^Remv /  /' <<<"$removals" >&2
    echo "install-deps.sh: nothing installed; those packages are needed by other targets" >&2
    exit 1
  fi
  upgrades=$(sed -n 's/^Inst \([^ ]*\) \[\([^]]*\)\] (\([^ ]*\).*/  \1 \2 -> \3/p' <<<"$simulation")
  [ -z "$upgrades" ] || printf 'upgrading with them:\n%s\n' "$upgrades"
  $SUDO apt-get install -y --no-install-recommends --no-remove "${missing[@]}"
fi
