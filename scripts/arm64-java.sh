#!/usr/bin/env bash
# Debian's arm64 JVM on this x86-64 host, as the linux-arm64 tests start every JVM: directly
# when the kernel runs aarch64 programs (scripts/binfmt-aarch64.sh setup), otherwise under
# qemu-aarch64-static. There the JVM forks its child processes itself: its usual aarch64
# spawn helper is a program the kernel could not start.
#
#   arm64-java.sh [JVM arguments...]
set -euo pipefail

java=/usr/lib/jvm/java-17-openjdk-arm64/bin/java
here=$(cd "$(dirname "$0")" && pwd)
if bash "$here/binfmt-aarch64.sh" active; then
  exec "$java" "$@"
fi
exec qemu-aarch64-static "$java" -Djdk.lang.Process.launchMechanism=FORK "$@"
