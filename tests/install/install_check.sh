#!/usr/bin/env bash
# Installs a build folder into a temporary DESTDIR under a prefix of its own
# and checks what lands there: every file, the links, the desktop entry and
# the metainfo through the desktop's own validators, and the installed
# command line creating and finding a note with LD_LIBRARY_PATH unset.
#   install_check.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install check: $*" >&2; exit 1; }

prefix=/opt/quillora-check
root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
top=$root$prefix
programs=$top/libexec/quillora

expected=(
  libexec/quillora/Quillora
  libexec/quillora/cli/quillora
  libexec/quillora/document-converter/x86_64/QuilloraDocumentConverter
  libexec/quillora/share-target/QuilloraShareTarget
  bin/Quillora
  bin/quillora
  share/applications/com.quillora.desktop.desktop
  share/metainfo/com.quillora.desktop.metainfo.xml
  share/icons/hicolor/scalable/apps/com.quillora.desktop.svg
)
for size in 16 24 32 48 64 128 256 512; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/com.quillora.desktop.png")
done
for file in "${expected[@]}"; do
  [ -f "$top/$file" ] || fail "$prefix/$file is missing"
done
for program in Quillora cli/quillora document-converter/x86_64/QuilloraDocumentConverter share-target/QuilloraShareTarget; do
  [ -x "$programs/$program" ] || fail "$program is not executable"
  # Nothing the installed programs load may come from the build folder.
  if readelf -d "$programs/$program" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$program looks for libraries in $build"
  fi
done
[ "$(readlink "$top/bin/quillora")" = ../libexec/quillora/cli/quillora ] || fail "bin/quillora is not a relative link"
[ "$(readlink "$top/bin/Quillora")" = ../libexec/quillora/Quillora ] || fail "bin/Quillora is not a relative link"
for size in 16 256; do
  png=$top/share/icons/hicolor/${size}x${size}/apps/com.quillora.desktop.png
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is not a PNG"
  width=$(od -An -tu1 -j 16 -N 4 "$png" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
  [ "$width" = "$size" ] || fail "$png is $width pixels wide"
done

entry=$top/share/applications/com.quillora.desktop.desktop
# The Exec= value the desktop program's scheme registration writes for the installed program.
grep -qxF "Exec=\"$prefix/libexec/quillora/Quillora\" %u" "$entry" || fail "the entry does not start $prefix/libexec/quillora/Quillora"
grep -qx 'MimeType=.*x-scheme-handler/quillora;.*' "$entry" || fail "the entry does not handle quillora:// links"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
appstreamcli validate --no-net "$top/share/metainfo/com.quillora.desktop.metainfo.xml" >"$tmp/appstream.log" 2>&1 ||
  { cat "$tmp/appstream.log" >&2; fail "appstreamcli refused the metainfo"; }

# The installed command line, through its link, in folders of its own.
mkdir -p "$tmp/home" "$tmp/notes"
run() {
  env -u LD_LIBRARY_PATH -u QUILLORA_NOTES_DIR HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" \
    XDG_CONFIG_HOME="$tmp/home/config" QUILLORA_DATA_DIR="$tmp/data" "$top/bin/quillora" "$@"
}
created=$(run new "安装 check 笔记" --content "明月几时有 installed" --notes-dir "$tmp/notes") ||
  fail "the installed quillora could not create a note"
case $created in *"安装 check 笔记"*) ;; *) fail "new answered: $created" ;; esac
[ -f "$tmp/notes/安装 check 笔记.md" ] || fail "the note is not in the notes folder"
found=$(run search 明月 --notes-dir "$tmp/notes") || fail "the installed quillora could not search"
[ "$found" = "安装 check 笔记" ] || fail "search answered: $found"
status=$(run --notes-dir "$tmp/notes" status) || fail "the installed quillora could not tell its status"
case $status in *"Indexed notes: 1"*) ;; *) fail "status answered: $status" ;; esac
echo "install check: ${#expected[@]} files under $prefix; the installed quillora created and found a note"
