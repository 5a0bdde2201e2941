#!/bin/sh
# Installs the build into a temporary prefix and checks what a desktop needs from it: the two
# executables, the desktop entry (desktop-file-validate) naming the installed executable and the
# window class, the AppStream metainfo (appstreamcli, without the network) and the hicolor icons.
set -eu
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install check: $*" >&2; exit 1; }
for program in velmarinth velmarinth-picture-worker; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
entry="$prefix/share/applications/com.velmarinth.app.desktop"
[ -f "$entry" ] || fail "the desktop entry is not installed"
desktop-file-validate "$entry"
grep -qx "Exec=$prefix/bin/velmarinth" "$entry" || fail "the desktop entry does not start $prefix/bin/velmarinth"
grep -qx "StartupWMClass=com.velmarinth.app" "$entry" || fail "StartupWMClass is not the application id"
grep -qx "Icon=com.velmarinth.app" "$entry" || fail "the desktop entry names another icon"
metainfo="$prefix/share/metainfo/com.velmarinth.app.metainfo.xml"
[ -f "$metainfo" ] || fail "the metainfo is not installed"
appstreamcli validate --no-net "$metainfo"
for size in 32 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/com.velmarinth.app.png"
  [ -f "$icon" ] || fail "no ${size} px icon"
  # The PNG header's width and height (big-endian, bytes 16 to 23).
  shown="$(od -An -tu1 -j16 -N8 "$icon" | awk '{print $3 * 256 + $4 "x" $7 * 256 + $8}')"
  [ "$shown" = "${size}x${size}" ] || fail "the ${size} px icon is $shown"
done
[ -f "$prefix/share/icons/hicolor/scalable/apps/com.velmarinth.app.svg" ] || fail "no scalable icon"
echo "install check: all in place under $prefix"
