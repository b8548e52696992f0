#!/usr/bin/env bash
# Builds the installable packages from a build folder:
#   pavoli-kids_<V>_amd64.deb            the client (Debian 12)
#   pavoli-kids-<V>-1.x86_64.rpm         the same content as an RPM (only where rpmbuild exists)
#   pavoli-family-service_<V>_amd64.deb  the family service with its systemd unit and user
# Each package's client carries its package kind, version and update public
# key in its release settings block (scripts/stamp-release.mjs); the key is
# the one the build was configured with (PAVOLI_UPDATE_PUBKEY_FILE).
#
# Usage: package.sh --build DIR [--out DIR] [--version V] [--shell EXECUTABLE]
#                   [--kinds "deb rpm service"] [--pubkey-file FILE]
#   --shell      the executable to pack as /usr/bin/pavoli-kids (default DIR/pavoli-kids)
#   --version    default: the executable's own version
# Prints the paths of the packages it wrote, one a line.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build='' out='' version='' shell_exe='' kinds='deb rpm service' pubkey_file=''
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --shell) shell_exe=$2; shift 2 ;;
    --kinds) kinds=$2; shift 2 ;;
    --pubkey-file) pubkey_file=$2; shift 2 ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] || { echo "usage: package.sh --build DIR [--out DIR] [--version V] [--shell EXE] [--kinds LIST]" >&2; exit 2; }
build=$(cd "$build" && pwd)
out=${out:-$build/packages}
shell_exe=${shell_exe:-$build/pavoli-kids}
mkdir -p "$out"
out=$(cd "$out" && pwd)
stamp() { node "$here/scripts/stamp-release.mjs" "$@"; }
[ -n "$version" ] || version=$(stamp "$shell_exe" --show | node -e 'process.stdin.on("data",d=>console.log(JSON.parse(d).version))')
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]*)?$ ]]; then
  echo "package.sh: not a semantic version: $version" >&2; exit 2
fi
key_args=()
[ -z "$pubkey_file" ] || key_args=(--pubkey-file "$pubkey_file")

umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/pavoli-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
maintainer='Pavoli maintainers <maintainers@pavoli.example>'
date_rfc=$(LC_ALL=C date -u -R)
date_iso=$(date -u +%F)
# Debian versions sort "~" before a release; semantic pre-releases ("1.0.0-rc.1") become "1.0.0~rc.1".
deb_version=${version/-/\~}
deb_version=${deb_version//+/.}

# ---- the client's files, shared by the .deb and the .rpm
client=$work/client
stage_client() {  # $1 = package kind
  local root=$client-$1
  install -d "$root/usr/bin" "$root/usr/share/applications" "$root/usr/share/metainfo" "$root/usr/share/doc/pavoli-kids"
  strip --strip-unneeded -o "$work/pavoli-kids.stripped" "$shell_exe"
  stamp "$work/pavoli-kids.stripped" "$root/usr/bin/pavoli-kids" --version "$version" --bundle "$1" "${key_args[@]}"
  chmod 0755 "$root/usr/bin/pavoli-kids"
  install -m 0644 "$here/packaging/com.pavoli.kids.desktop" "$root/usr/share/applications/"
  sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date_iso/" "$here/packaging/com.pavoli.kids.metainfo.xml.in" \
    > "$root/usr/share/metainfo/com.pavoli.kids.metainfo.xml"
  # The hicolor icons, all made from the one source image.
  for size in 16 24 32 48 64 128 256; do
    install -d "$root/usr/share/icons/hicolor/${size}x${size}/apps"
    convert "$here/shell/assets/app-icon.png" -resize "${size}x${size}" -strip -define png:exclude-chunks=date,time \
      "PNG32:$root/usr/share/icons/hicolor/${size}x${size}/apps/com.pavoli.kids.png"
  done
  install -m 0644 "$here/packaging/copyright" "$root/usr/share/doc/pavoli-kids/copyright"
  echo "$root"
}

changelog() {  # $1 = source package name
  printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' "$1" "$deb_version" "$version" "$maintainer" "$date_rfc" | gzip -9n
}

# dpkg-shlibdeps wants a debian/control to read; it answers "shlibs:Depends=…".
shlib_depends() {
  local dir=$work/shlibs
  mkdir -p "$dir/debian"
  printf 'Source: pavoli-kids\n\nPackage: pavoli-kids\nArchitecture: amd64\n' > "$dir/debian/control"
  (cd "$dir" && dpkg-shlibdeps -O "$@" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

build_deb() {  # $1 = staged root, $2 = control text; prints the file
  local root=$1 name
  install -d "$root/DEBIAN"
  printf '%s\n' "$2" > "$root/DEBIAN/control"
  printf 'Installed-Size: %s\n' "$(du -sk --exclude=DEBIAN "$root" | cut -f1)" >> "$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -print0 | sort -z | xargs -0 md5sum | sed 's| \./| |') > "$root/DEBIAN/md5sums"
  name=$(sed -n 's/^Package: //p' "$root/DEBIAN/control")_${deb_version}_amd64.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/$name" >/dev/null
  echo "$out/$name"
}

description='Description: videos, music and picture books for young children
 暖豆 plays what a family has published on its family service for children
 of three to six: video series, music albums and picture books (PDF). A
 parent gives the child a numeric passcode to sign in.
 .
 While the child watches, the family'"'"'s eye-care rules apply: a daily
 watch-time allowance and a camera distance guard that reminds the child by
 voice when the face comes too close to the screen.'

for kind in $kinds; do
  case "$kind" in
    deb)
      root=$(stage_client deb)
      changelog pavoli-kids > "$root/usr/share/doc/pavoli-kids/changelog.gz"
      depends=$(shlib_depends "$root/usr/bin/pavoli-kids")
      build_deb "$root" "Package: pavoli-kids
Version: $deb_version
Architecture: amd64
Maintainer: $maintainer
Section: education
Priority: optional
Depends: $depends, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-libav
Recommends: speech-dispatcher, speech-dispatcher-espeak-ng, gstreamer1.0-gl, fonts-noto-color-emoji, fonts-wqy-microhei | fonts-noto-cjk
Homepage: https://pavoli.example/
$description"
      ;;
    rpm)
      if ! command -v rpmbuild >/dev/null 2>&1; then
        echo "package.sh: no rpmbuild here; the .rpm is skipped" >&2
        continue
      fi
      root=$(stage_client rpm)
      rpm_version=${version//-/\~}
      spec=$work/pavoli-kids.spec
      {
        printf 'Name: pavoli-kids\nVersion: %s\nRelease: 1\nLicense: LicenseRef-proprietary\n' "$rpm_version"
        printf 'Summary: Videos, music and picture books for young children\nURL: https://pavoli.example/\n'
        printf 'Requires: gstreamer1-plugins-good, gstreamer1-plugins-bad-free, gstreamer1-libav\n'
        printf 'Recommends: speech-dispatcher, speech-dispatcher-espeak-ng\n'
        printf '%%global debug_package %%{nil}\n%%global __os_install_post %%{nil}\n%%global _build_id_links none\n\n'
        printf '%%description\n%s\n\n' "$(printf '%s\n' "$description" | sed -e '1d' -e 's/^ //' -e 's/^\.$//')"
        printf '%%install\nmkdir -p %%{buildroot}\ncp -a %s/. %%{buildroot}/\n\n' "$root"
        printf '%%files\n%%doc /usr/share/doc/pavoli-kids/copyright\n/usr/bin/pavoli-kids\n/usr/share/applications/com.pavoli.kids.desktop\n'
        printf '/usr/share/metainfo/com.pavoli.kids.metainfo.xml\n/usr/share/icons/hicolor/*/apps/com.pavoli.kids.png\n'
      } > "$spec"
      rpmbuild -bb --quiet --define "_topdir $work/rpmbuild" --define "_rpmdir $work/rpms" \
        --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" "$spec" >/dev/null
      for f in "$work"/rpms/*.rpm; do mv "$f" "$out/"; echo "$out/$(basename "$f")"; done
      ;;
    service)
      root=$work/service
      install -d "$root/usr/bin" "$root/lib/systemd/system" "$root/usr/share/pavoli-family-service" \
        "$root/usr/share/doc/pavoli-family-service"
      strip --strip-unneeded -o "$root/usr/bin/pavoli-family-service" "$build/family-service"
      chmod 0755 "$root/usr/bin/pavoli-family-service"
      install -m 0644 "$here/packaging/pavoli-family-service.service" "$root/lib/systemd/system/"
      install -m 0755 "$here/scripts/make-deployment-env.sh" "$root/usr/share/pavoli-family-service/make-deployment-env"
      install -m 0644 "$here/packaging/copyright" "$root/usr/share/doc/pavoli-family-service/copyright"
      install -m 0644 "$here/packaging/family-service.README" "$root/usr/share/doc/pavoli-family-service/README"
      changelog pavoli-family-service > "$root/usr/share/doc/pavoli-family-service/changelog.gz"
      install -d "$root/DEBIAN"
      install -m 0755 "$here/packaging/family-service.postinst" "$root/DEBIAN/postinst"
      install -m 0755 "$here/packaging/family-service.postrm" "$root/DEBIAN/postrm"
      depends=$(shlib_depends "$root/usr/bin/pavoli-family-service")
      build_deb "$root" "Package: pavoli-family-service
Version: $deb_version
Architecture: amd64
Maintainer: $maintainer
Section: net
Priority: optional
Depends: $depends, adduser, glib-networking, ffmpeg, poppler-utils, fonts-wqy-microhei | fonts-noto-cjk
Homepage: https://pavoli.example/
Description: family service for the 暖豆 children's client
 The server the 暖豆 client signs in to: the family's collections, media and
 eye-care rules, the parents' page, snapshot uploads and the client's update
 feed. It runs as its own user with its data in /var/lib/pavoli-family-service."
      ;;
    *) echo "package.sh: unknown package kind $kind" >&2; exit 2 ;;
  esac
done
