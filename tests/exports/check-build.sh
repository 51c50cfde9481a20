#!/usr/bin/env bash
# Runs check-exports.sh on files of a build tree: copies them into a scratch directory laid
# out as dist/ (one directory for the target) and checks the deliverables named.
#
#   check-build.sh TARGET BRIDGES FILE...
#
# BRIDGES is check-exports.sh's --bridges list; each FILE keeps its name.
set -euo pipefail

[ $# -ge 3 ] || { echo "usage: check-build.sh TARGET BRIDGES FILE..." >&2; exit 2; }
target=$1 bridges=$2
shift 2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/$target"
cp -- "$@" "$scratch/$target/"
bash "$(dirname "$0")/check-exports.sh" "$scratch" "$target" --bridges "$bridges"
