#!/usr/bin/env bash
# Runs a command as an unprivileged user when started as root, which writes regardless of
# permissions: the tests of refused writes need a user whom permissions bind. Anyone else runs the
# command as it is. Usage: tests/unprivileged.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if [[ "$(id -u)" -ne 0 ]]; then
  exec "$@"
fi
user=65534
# Below the shared /tmp, which every user may enter; the folder is the unprivileged user's own.
work="$(mktemp -d /tmp/vlm-unprivileged-XXXXXX)"
trap 'rm -rf "$work"' EXIT
chown "$user:$user" "$work"
TMPDIR="$work" HOME="$work" setpriv --reuid="$user" --regid="$user" --clear-groups -- "$@"
