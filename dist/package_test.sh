#!/usr/bin/env bash
# Builds the .deb of a built tree with cpack, checks what it declares and
# holds, then lints it. Exits 77 (CTest's skip) when lintian is not installed.
#   package_test.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$(realpath "$1")
out=$2
rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; exit 1; }
debs=("$out"/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "not one .deb in $out"; ls "$out"; exit 1; }
deb=${debs[0]}
echo "package: $deb"

field() { dpkg-deb --field "$deb" "$1"; }
dpkg-deb --extract "$deb" "$out/root"
version=$("$out/root/usr/bin/telvo" --version)
[ "$version" = "telvo $(field Version)" ] || fail "telvo --version says \"$version\", the package $(field Version)"
[ "$(field Package)" = telvo ] || fail "Package: $(field Package)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"

# Ours, loaded at run time, and what dpkg-shlibdeps found the binaries link.
depends=$(field Depends | tr -d ' ' | tr ',' '\n' | sed 's/(.*//')
for package in libqt6svg6 fonts-dejavu-core libqt6widgets6 libqt6network6 libsecret-1-0 libc6 \
    libstdc++6; do
    grep -qx "$package" <<<"$depends" || fail "Depends lacks $package: $(field Depends)"
done

[ "$(field Recommends)" = "gnome-keyring | keepassxc" ] || fail "Recommends: $(field Recommends)"

contents=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
id=io.github.telvo.Telvo
expected=(./usr/bin/telvo
    ./usr/bin/telvo-rcon
    ./usr/share/man/man1/telvo-rcon.1.gz
    ./usr/share/bash-completion/completions/telvo-rcon
    "./usr/share/applications/$id.desktop"
    "./usr/share/metainfo/$id.metainfo.xml"
    "./usr/share/icons/hicolor/scalable/apps/$id.svg"
    ./usr/share/man/man1/telvo.1.gz
    ./usr/share/doc/telvo/copyright
    ./usr/share/doc/telvo/changelog.gz
    ./usr/share/doc/telvo/LICENSE)
for size in 16 22 24 32 48 64 128 256; do
    expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
for path in "${expected[@]}"; do
    grep -qxF -- "$path" <<<"$contents" || fail "no $path"
done
if grep -E '^\./usr/share/man/.*[^/]$' <<<"$contents" | grep -v '\.gz$'; then
    fail "man pages above are not compressed"
fi
for program in "$out"/root/usr/bin/*; do
    if readelf --section-headers "$program" | grep -q '\.debug_info'; then
        fail "$program is not stripped"
    fi
done

# The C++ runtime is the system's, as Debian's policy wants, so its security updates reach us.
for program in "$out"/root/usr/bin/*; do
    readelf --dynamic "$program" | grep -q 'NEEDED.*libstdc++\.so' ||
        fail "$program does not link libstdc++ dynamically"
done
# Each program's page and the metainfo name the other program.
zcat "$out/root/usr/share/man/man1/telvo.1.gz" | grep -q 'telvo\\-rcon' || fail "telvo.1 does not name telvo-rcon"
zcat "$out/root/usr/share/man/man1/telvo-rcon.1.gz" | grep -q '^\.BR telvo (1)' || fail "telvo-rcon.1 does not name telvo"
grep -q '<binary>telvo-rcon</binary>' "$out/root/usr/share/metainfo/$id.metainfo.xml" ||
    fail "the metainfo does not name telvo-rcon"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "package fields and contents ok"

if ! command -v lintian >/dev/null; then
    echo "lintian not installed (Debian package 'lintian'): not linted"
    exit 77
fi
# Errors fail; warnings and the rest are shown.
lintian --fail-on error --display-info --tag-display-limit 0 "$deb"
echo "lintian: no errors"
