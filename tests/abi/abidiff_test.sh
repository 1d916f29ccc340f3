#!/usr/bin/env bash
# abidiff_test.sh BASELINE LIBRARY: the built library's binary
# interface against the recorded one. Any difference fails, also the ones
# libabigail calls harmless (an added enumerator, an added function), since
# the interface is a fixed contract: a changed parameter or return type, a
# changed enum, a field moved, resized or renamed in the options record, a
# function lost or gained. The baseline is rewritten on purpose with
# scripts/abi-baseline.
#
# Both sides are read with --exported-interfaces-only: otherwise libabigail
# keeps the façade's declarations of the backend functions, which carry no
# symbol, and compares only the ten façade functions. No --headers-dir: the
# definitions' debug information names their source files, not the header,
# and a header filter would drop exactly the changes this test is for.
set -euo pipefail
baseline=$1
library=$2
status=0
abidiff --exported-interfaces-only --harmless "$baseline" "$library" || status=$?
if [ "$status" -ne 0 ]; then
  echo "abidiff: the interface of $(basename "$library") differs from $baseline (status $status);" >&2
  echo "if the change is meant and compatible, record it with scripts/abi-baseline" >&2
  exit 1
fi
echo "the interface of $(basename "$library") matches $(basename "$baseline")"
