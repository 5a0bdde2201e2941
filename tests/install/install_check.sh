#!/bin/sh
# Installs the build into a temporary prefix and checks what a desktop needs from it: the two
# executables, the desktop entry (desktop-file-validate) naming the installed executable and the
# window class, the AppStream metainfo (appstreamcli, without the network) and the hicolor icons.
# The prefix holds a space and characters the entry's Exec must quote or escape, as a home folder
# may; the entry is read back through GLib (desktop_entry_argv.cpp), as a desktop reads it. A second
# install, under a prefix with a percent sign too, is read by the Desktop Entry rules alone:
# GLib's own loader looks for the program before it reads %% (see desktop_entry_argv.cpp).
set -eu
build="$1"
entry_argv="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "install check: $*" >&2; exit 1; }
percent="$scratch/100% sure \$HOME"
cmake --install "$build" --prefix "$percent" >/dev/null
desktop-file-validate "$percent/share/applications/com.velmarinth.app.desktop"
started="$("$entry_argv" "$percent/share/applications/com.velmarinth.app.desktop")" ||
  fail "GLib cannot read the desktop entry under $percent"
[ "$started" = "$percent/bin/velmarinth" ] || fail "the desktop entry starts $started, not $percent/bin/velmarinth"
prefix="$scratch/My Apps \$HOME \`x\` \"q\" it's (new); done"
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in velmarinth velmarinth-picture-worker; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
entry="$prefix/share/applications/com.velmarinth.app.desktop"
[ -f "$entry" ] || fail "the desktop entry is not installed"
desktop-file-validate "$entry"
started="$("$entry_argv" --as-application "$entry")" || fail "GLib does not take the desktop entry"
[ "$started" = "$prefix/bin/velmarinth" ] || fail "the desktop entry starts $started, not $prefix/bin/velmarinth"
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
