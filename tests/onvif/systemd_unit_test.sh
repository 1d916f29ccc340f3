#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# systemd_unit_test.sh BUILD_DIR: the service's systemd unit as an install
# writes it. The build is installed into a temporary prefix; there the unit
# must pass `systemd-analyze verify` (its program and man page found in that
# prefix), keep an exposure level of at most 2.0 in `systemd-analyze
# security --offline`, and its ExecStartPre and ExecStart lines, run as
# systemd would run them (%d a directory with the operator's users file as
# a credential, mode 0400; %S a state root with the service's empty
# directory), must copy the file into the state directory once, mode 0600,
# and start the service on it up to its ready line.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
service_pid=
cleanup() {
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"
unit=$prefix/lib/systemd/system/wsfocus-onvif.service
if [ ! -f "$unit" ]; then
  echo "no unit at $unit after the install" >&2
  exit 1
fi

echo "== systemd-analyze verify" >&2
if ! MANPATH=$prefix/share/man systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 ||
  [ -s "$work/verify.log" ]; then
  cat "$work/verify.log" >&2
  exit 1
fi

echo "== systemd-analyze security --offline" >&2
if ! systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security.log" 2>&1; then
  grep -e '✗' -e 'Overall' "$work/security.log" >&2 || cat "$work/security.log" >&2
  exit 1
fi

echo "== ExecStartPre and ExecStart as systemd runs them" >&2
credentials=$work/credentials
state=$work/state
mkdir "$credentials" "$state" && mkdir -m 0700 "$state/wsfocus"
printf 'operator:%s\n' "$(head -c 18 /dev/urandom | base64)" >"$credentials/onvif-users"
chmod 0400 "$credentials/onvif-users"
specifiers() { local line=${1//%d/$credentials}; echo "${line//%S/$state}"; }
exec_start_pre=$(specifiers "$(sed -n 's/^ExecStartPre=//p' "$unit")")
exec_start=$(specifiers "$(sed -n 's/^ExecStart=//p' "$unit")")
# The shell line of ExecStartPre, as systemd splits it (one quoted word).
pre_script=${exec_start_pre#/bin/sh -c \'}
pre_script=${pre_script%\'}
for run in first second; do
  if ! /bin/sh -c "$pre_script"; then
    echo "ExecStartPre failed on the $run start" >&2
    exit 1
  fi
done
copy=$state/wsfocus/onvif-users
if ! cmp -s "$copy" "$credentials/onvif-users" || [ "$(stat -c %a "$copy")" != 600 ]; then
  echo "ExecStartPre did not copy the users file, mode 0600, into the state directory" >&2
  exit 1
fi
# A file the service has written since is never replaced by the seed.
printf '[Administrator]\nchanged:%s\n' "$(head -c 18 /dev/urandom | base64)" >"$copy"
/bin/sh -c "$pre_script"
if ! grep -q '^changed:' "$copy"; then
  echo "ExecStartPre replaced the service's own users file" >&2
  exit 1
fi
# Without an operator's file the credential is "#": nothing is copied.
mkdir -m 0700 "$state/empty"
printf '#' >"$credentials/none"
no_seed=${pre_script//$credentials\/onvif-users/$credentials/none}
/bin/sh -c "${no_seed//$state\/wsfocus\//$state/empty/}" || true
if [ -e "$state/empty/onvif-users" ]; then
  echo "ExecStartPre made a users file without an operator's file" >&2
  exit 1
fi
read -r -a argv <<<"$exec_start"
# The installed program finds the installed library as on a target where
# the prefix is the system's; the unit's own port may be taken on this
# machine: any free one.
library_dir=$(dirname "$(find "$prefix" -name 'libwsfocus.so.1' -print -quit)")
LD_LIBRARY_PATH=$library_dir DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent \
  "${argv[@]}" --port 0 \
  >"$work/out" 2>"$work/err" &
service_pid=$!
for _ in $(seq 100); do
  grep -q '^wsfocus-onvif: listening on ' "$work/out" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^wsfocus-onvif: listening on http://127\.0\.0\.1:' "$work/out"; then
  echo "the unit's ExecStart did not start the service:" >&2
  cat "$work/out" "$work/err" >&2
  exit 1
fi
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=
if [ "$status" -ne 0 ]; then
  echo "the service ended with status $status on SIGTERM" >&2
  cat "$work/err" >&2
  exit 1
fi
