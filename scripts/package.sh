#!/usr/bin/env bash
# Builds the Debian packages from a copy of the tree (the work tree gets no build litter),
# checks them with lintian, unpacks them into a scratch root and checks that every file is in
# the package it belongs to and that the programs run there.
#   scripts/package.sh            build and check; the .debs are left in build-deb/
# DEB_BUILD_OPTIONS may be set; by default the tests are left out (scripts/test.sh runs them)
# and four jobs build.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
version=$(sed -n '1s/^qxns (\([^)]*\)).*/\1/p' debian/changelog)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d "${TMPDIR:-/tmp}/qxns-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tracked and the new (not ignored) files of the tree; a copy of it without git otherwise.
tree=$work/qxns-$version
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$tree"
else
  tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$tree"
fi

echo "== package: dpkg-buildpackage (log in build-deb/build.log) =="
mkdir -p "$src/build-deb"
rm -f "$src"/build-deb/*.deb
if ! (cd "$tree" && DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-"nocheck parallel=4"} \
      dpkg-buildpackage -us -uc -b) >"$src/build-deb/build.log" 2>&1; then
  tail -n 40 "$src/build-deb/build.log"
  echo "package: dpkg-buildpackage failed (build-deb/build.log)" >&2
  exit 1
fi
changes=$work/qxns_${version}_${arch}.changes

echo "== package: lintian =="
# Errors fail; warnings and the rest are shown.
lintian --fail-on error --tag-display-limit 0 "$changes" | tee "$src/build-deb/lintian.log"

# Each package holds exactly its own files (directories aside).
status=0
root=$work/root
mkdir -p "$root"
lib=usr/lib/$triplet
declare -A want=(
  [libqxp0]="$lib/libqxp.so.0 $lib/libqxp.so.$version usr/share/doc/libqxp0/copyright usr/share/doc/libqxp0/changelog.gz"
  [libqxns0]="$lib/libqxns.so.0 $lib/libqxns.so.$version usr/share/doc/libqxns0/copyright usr/share/doc/libqxns0/changelog.gz"
  [libqxns-dev]="$lib/libqxp.so $lib/libqxns.so $lib/pkgconfig/qxns.pc $lib/cmake/qxns/qxnsConfig.cmake
    $lib/cmake/qxns/qxnsConfigVersion.cmake $lib/cmake/qxns/qxnsTargets.cmake usr/include/qxns/ns/nsaetnames.h
    usr/include/qxns/qxp/oid.h usr/share/doc/libqxns-dev/copyright usr/share/doc/libqxns-dev/changelog.gz"
  [qxns-nameserver]="usr/bin/qx_nameserver usr/share/man/man8/qx_nameserver.8.gz
    lib/systemd/system/qx_nameserver.service lib/systemd/system/qx_nameserver.socket
    usr/share/doc/qxns-nameserver/copyright usr/share/doc/qxns-nameserver/changelog.gz"
  [qxns-tools]="usr/bin/aetns usr/share/man/man1/aetns.1.gz usr/share/bash-completion/completions/aetns
    usr/share/doc/qxns-tools/copyright usr/share/doc/qxns-tools/changelog.gz"
)
# Files a package may hold beside those: more headers and CMake files.
may="^(usr/include/qxns/(ns|qxp)/[A-Za-z0-9_]+\.h|$lib/cmake/qxns/qxnsTargets-[a-z]+\.cmake)$"
for pkg in "${!want[@]}"; do
  deb=$work/${pkg}_${version}_${arch}.deb
  if [ ! -f "$deb" ]; then
    echo "package: $pkg was not built" >&2
    status=1
    continue
  fi
  cp "$deb" "$src/build-deb/"
  dpkg -x "$deb" "$root"
  files=$(dpkg -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort)
  for f in ${want[$pkg]}; do
    grep -qxF "$f" <<<"$files" || { echo "package: $pkg lacks $f" >&2; status=1; }
  done
  while read -r f; do
    [ -n "$f" ] || continue
    case " ${want[$pkg]//$'\n'/ } " in *" $f "*) continue ;; esac
    [[ $f =~ $may ]] || { echo "package: $pkg holds $f, which is not its own" >&2; status=1; }
  done <<<"$files"
done

# The programs run from the scratch root on its libraries; the man pages render; the
# development package serves pkg-config; the completion is valid bash.
run() {
  if ! out=$("$@" 2>&1); then
    echo "package: failed: $*" >&2
    echo "$out" >&2
    status=1
  fi
}
export LD_LIBRARY_PATH=$root/$lib
for prog in aetns qx_nameserver; do
  run "$root/usr/bin/$prog" --version
  head -n 1 <<<"$out" | grep -qxF "$prog $version" || { echo "package: $prog --version: $out" >&2; status=1; }
done
run "$root/usr/bin/aetns" parse 1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.3.0
grep -q 'label: *"qx_nameserver"' <<<"$out" || { echo "package: aetns parse: $out" >&2; status=1; }
for page in man1/aetns.1.gz man8/qx_nameserver.8.gz; do
  run env MANWIDTH=80 man -l "$root/usr/share/man/$page"
  grep -q "^SYNOPSIS" <<<"$out" || { echo "package: $page does not render" >&2; status=1; }
done
run env PKG_CONFIG_PATH="$root/$lib/pkgconfig" pkg-config --modversion qxns
[ "$out" = "$version" ] || { echo "package: pkg-config says qxns is '$out'" >&2; status=1; }
run bash -n "$root/usr/share/bash-completion/completions/aetns"
unset LD_LIBRARY_PATH

if [ "$status" -ne 0 ]; then
  echo "package: FAILED" >&2
  exit 1
fi
echo "package: ok (${!want[*]} in build-deb/)"
