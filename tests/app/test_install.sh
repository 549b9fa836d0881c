#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build into a temporary DESTDIR as a package would, checks the desktop files, and
# runs the installed program from the read-only tree with HOME and the XDG folders in a temporary
# folder: its settings and last rhythm must land there, and its language file be found.
# Usage: test_install.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/x_display.sh"
tmp=$(mktemp -d)
XVFB_PID=
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  chmod -R u+w "$tmp" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR="$tmp/root" "$cmake" --install "$build" --prefix /usr >/dev/null
usr="$tmp/root/usr"
id=io.sourceforge.batuka
for f in bin/batuka bin/batuka-export bin/batuka-headless share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/mime/packages/$id.xml share/icons/hicolor/scalable/apps/$id.svg \
         share/icons/hicolor/16x16/apps/$id.png share/icons/hicolor/256x256/apps/$id.png \
         share/batuka/de_DE.lng share/man/man1/batuka.1 share/man/man1/batuka-export.1; do
  [ -s "$usr/$f" ] || fail "not installed: $f"
done

desktop-file-validate "$usr/share/applications/$id.desktop"
grep -qx 'Exec=batuka %f' "$usr/share/applications/$id.desktop" || fail "Exec line"
grep -qx 'MimeType=application/x-batuka-groove;application/x-batuka-rhythm;' "$usr/share/applications/$id.desktop" || fail "MimeType line"
appstreamcli validate --no-net "$usr/share/metainfo/$id.metainfo.xml"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$usr/share/metainfo/$id.metainfo.xml" || fail "project licence"
for type in application/x-batuka-groove application/x-batuka-rhythm; do
  grep -q "<mediatype>$type</mediatype>" "$usr/share/metainfo/$id.metainfo.xml" || fail "the metainfo does not provide $type"
done
# The project has no web host of its own, so the record names none.
! grep -Eq '<url|https?://' "$usr/share/metainfo/$id.metainfo.xml" || fail "the metainfo names a web host"
# The rhythm type is known by its extension and by its first bytes.
cp -r "$usr/share/mime" "$tmp/mime"
update-mime-database "$tmp/mime" >/dev/null 2>&1 || fail "update-mime-database"
grep -q 'application/x-batuka-rhythm:\*\.rhy' "$tmp/mime/globs2" || fail "no *.rhy glob"
grep -aq 'application/x-batuka-rhythm' "$tmp/mime/magic" || fail "no magic for rhythm files"
grep -q 'application/x-batuka-groove:\*\.batuka' "$tmp/mime/globs2" || fail "no *.batuka glob"
grep -aq 'application/x-batuka-groove' "$tmp/mime/magic" || fail "no magic for native rhythm files"
for page in batuka batuka-export; do
  [ -z "$(groff -man -ww -z -Tutf8 "$usr/share/man/man1/$page.1" 2>&1)" ] || fail "man page $page"
done

# The installed tree read-only, the user's folders empty. Root may write anywhere, so it runs
# the program as an ordinary user.
chmod -R a-w "$tmp/root"
home="$tmp/home"
mkdir -p "$home"
as_user=()
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$tmp"
  chown -R nobody "$home"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

start_x
env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home" LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 \
    QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0 \
    "${as_user[@]}" "$usr/bin/batuka" >"$tmp/out.log" 2>&1 &
pid=$!
# The German title proves the language file came from the data folder.
wait_for_window "Batuka Rhythmus-Generator" || { cat "$tmp/out.log"; fail "no German main window"; }
kill -TERM $pid
wait_for_end $pid || { kill -9 $pid; fail "did not end on SIGTERM"; }
wait $pid || true

grep -q '"format": *"batuka-rhythm"' "$home/data/batuka/batuka.batuka" 2>/dev/null || { ls -laR "$home"; cat "$tmp/out.log"; fail "no last rhythm in XDG_DATA_HOME"; }
grep -q '^\[Device\]' "$home/config/batuka/batuka.ini" || { ls -laR "$home"; cat "$tmp/out.log"; fail "no settings in XDG_CONFIG_HOME"; }
[ -z "$(find "$tmp/root" -newer "$tmp/out.log" -print -quit)" ] || fail "something was written into the install tree"

# Installed under a prefix the user owns (~/.local, say), with bin/ writable: the files still go
# to the user's folders, none into bin/.
chmod -R u+w "$tmp/root"
own="$tmp/own"
"$cmake" --install "$build" --prefix "$own" >/dev/null
home2="$tmp/home2"
mkdir -p "$home2"
[ "$(id -u)" = 0 ] && chown -R nobody "$own" "$home2"
env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$home2" XDG_CONFIG_HOME="$home2/config" \
    XDG_DATA_HOME="$home2/data" XDG_RUNTIME_DIR="$home2" QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0 \
    "${as_user[@]}" "$own/bin/batuka" >"$tmp/own.log" 2>&1 &
pid=$!
wait_for_window "Batuka Rhythm Generator" || { cat "$tmp/own.log"; fail "no main window from the user's prefix"; }
kill -TERM $pid
wait_for_end $pid || { kill -9 $pid; fail "did not end on SIGTERM"; }
wait $pid || true
[ -z "$(ls "$own/bin" | grep -v '^batuka\(-export\|-headless\)\?$')" ] || { ls -la "$own/bin"; fail "the program wrote into bin/"; }
grep -q '^\[Device\]' "$home2/config/batuka/batuka.ini" || { ls -laR "$home2"; cat "$tmp/own.log"; fail "no settings in XDG_CONFIG_HOME from the user's prefix"; }

# The installed export tool reads what the program wrote.
"${as_user[@]}" "$usr/bin/batuka-export" "$home/data/batuka/batuka.batuka" "$home/out.mid"
[ -s "$home/out.mid" ] || fail "batuka-export wrote nothing"
echo ok
