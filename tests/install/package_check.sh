#!/usr/bin/env bash
# Builds the Debian package from the first build folder given that has its
# package rules and all four programs (a release build first: the computed
# dependencies of its programs take seconds, those of the sanitised ones
# about a minute), then reads its dependencies back.
#   package_check.sh BUILD_DIR...
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

build=""
for candidate in "$@"; do
  if [ -f "$candidate/CPackConfig.cmake" ] && [ -x "$candidate/bin/Quillora" ] && [ -x "$candidate/bin/cli/quillora" ] &&
     [ -x "$candidate/bin/document-converter/x86_64/QuilloraDocumentConverter" ] &&
     [ -x "$candidate/bin/share-target/QuilloraShareTarget" ]; then
    build=$candidate
    break
  fi
done
[ -n "$build" ] || fail "no build folder with the four programs among: $*"

# No compression: the check is of the rules, not of the archive's size.
cpack --config "$build/CPackConfig.cmake" -B "$tmp" -D CPACK_DEBIAN_COMPRESSION_TYPE=none >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$tmp" -maxdepth 1 -name 'quillora_*.deb')
[ -n "$deb" ] || fail "cpack made no package"
info=$(dpkg-deb --info "$deb")
depends=$(printf '%s\n' "$info" | sed -n 's/^ Depends: //p')
[ -n "$depends" ] || fail "the package names no dependencies"
# The libraries each program loads, as Debian's packages name them.
# libcurl4, libssl3 and libicu72 hold libraries the programs open themselves.
for package in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libpoppler-cpp0v5 libsqlite3-0 libicu72 libcurl4 libssl3; do
  printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$package" ||
    fail "the dependencies leave out $package: $depends"
done
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/quillora ./usr/libexec/quillora/Quillora ./usr/libexec/quillora/cli/quillora \
            ./usr/share/applications/com.quillora.desktop.desktop ./usr/share/metainfo/com.quillora.desktop.metainfo.xml; do
  printf '%s\n' "$contents" | grep -qF " $path" || fail "the package leaves out $path"
done
grep -qxF 'Exec="/usr/libexec/quillora/Quillora" %u' <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/applications/com.quillora.desktop.desktop) ||
  fail "the packaged entry does not start /usr/libexec/quillora/Quillora"
echo "package check: $(basename "$deb") from $build depends on $depends"
