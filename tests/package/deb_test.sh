#!/usr/bin/env bash
# Builds the Debian package from a build tree and installs it the way a user
# would, into a throw-away root:
#   tests/package/deb_test.sh <build dir>
# Checks, in order: lintian finds no error or warning; a second build from a
# differently staged copy (other file times, other umask) is byte-identical;
# the installed file list; the desktop entries, the metainfo and the polkit
# action validate, and the action is the one pkexec picks for the elevated
# host; the installed program's cleanup run restores a proxy left pointing at
# a dead core; removing and purging the package leave the user's data.
#
# The root is installed with `dpkg --root`; as an ordinary user dpkg runs in a
# user namespace where it is root (chown to root works there), else under
# fakeroot. Exits 77 (skipped) when a tool is missing, 1 under CI=true.
set -euo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"

for tool in dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli xmllint gsettings; do
  if ! command -v "$tool" >/dev/null; then
    echo "package test skipped: $tool is missing (run scripts/setup)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
done
dtd=/usr/share/polkit-1/policyconfig-1.dtd
if [ ! -f "$dtd" ]; then
  echo "package test skipped: $dtd is missing (run scripts/setup)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^VQ_VERSION:STRING=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no VQ_VERSION in $build/CMakeCache.txt"
export SOURCE_DATE_EPOCH=1767225600

# --- build twice from differently staged copies -------------------------
DESTDIR="$tmp/stage" cmake --install "$build" >/dev/null
cp -a "$tmp/stage" "$tmp/stage2"
find "$tmp/stage2" -exec touch -h -d @1000000000 {} +
chmod -R go+w "$tmp/stage2"
deb=$("$src/packaging/linux/make-deb" --stage "$tmp/stage" --version "$version" --out "$tmp/a")
deb2=$( (umask 077 && "$src/packaging/linux/make-deb" --stage "$tmp/stage2" --version "$version" --out "$tmp/b") )
cmp "$deb" "$deb2" || fail "two builds of the same tree differ"
echo "package: $(basename "$deb") $(stat -c %s "$deb") bytes, reproducible"

lintian_ok=true
lintian --fail-on error,warning "$deb" > "$tmp/lintian" 2>&1 || lintian_ok=false
grep -v 'running with root privileges' "$tmp/lintian" || true
$lintian_ok || fail "lintian reports errors or warnings"

dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' > "$tmp/depends"
for want in fonts-noto-cjk libayatana-appindicator3-1 libwebkit2gtk-4.1-0 libcurl4; do
  grep -qx "$want" "$tmp/depends" || fail "Depends lacks $want: $(dpkg-deb -f "$deb" Depends)"
done
for field in preinst postinst prerm postrm config triggers; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx "./$field" && fail "the package carries a $field script"
done

# --- install into a throw-away root ---------------------------------------
root="$tmp/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: > "$root/var/lib/dpkg/status"
: > "$root/var/lib/dpkg/available"
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif unshare --user --map-root-user true 2>/dev/null; then unshare --user --map-root-user "$@"
  else fakeroot "$@"
  fi
}
dpkg_root() { as_root dpkg --root="$root" --log=/dev/null --force-not-root --force-depends "$@"; }
dpkg_root -i "$deb" >/dev/null 2>"$tmp/dpkg.err" || { cat "$tmp/dpkg.err" >&2; fail "dpkg -i"; }

(cd "$root" && find usr -type f -o -type l | LC_ALL=C sort) > "$tmp/files"
cat > "$tmp/want" <<FILES
usr/bin/velquora
usr/lib/velquora/webext/libvelquora-webext.so
usr/share/applications/velquora.desktop
usr/share/doc/velquora/changelog.gz
usr/share/doc/velquora/copyright
$(for s in 128 16 22 24 256 32 48 64; do echo "usr/share/icons/hicolor/${s}x${s}/apps/velquora.png"; done)
usr/share/man/man1/velquora.1.gz
usr/share/metainfo/com.velquora.Velquora.metainfo.xml
usr/share/polkit-1/actions/com.velquora.Velquora.policy
usr/share/velquora/velquora-tray.desktop
FILES
diff -u "$tmp/want" "$tmp/files" || fail "installed file list"
[ "$(stat -c %a "$root/usr/bin/velquora")" = 755 ] || fail "usr/bin/velquora is not 0755"

# --- what the desktop reads -------------------------------------------------
for d in usr/share/applications/velquora.desktop usr/share/velquora/velquora-tray.desktop; do
  desktop-file-validate "$root/$d" || fail "desktop-file-validate $d"
done
grep -qx 'Exec=velquora tray' "$root/usr/share/velquora/velquora-tray.desktop" || fail "the autostart entry does not start in the tray"
grep -qx 'Categories=Network;' "$root/usr/share/applications/velquora.desktop" || fail "desktop categories"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/com.velquora.Velquora.metainfo.xml" \
  > "$tmp/appstream" 2>&1 || { cat "$tmp/appstream" >&2; fail "appstreamcli validate"; }
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/com.velquora.Velquora.metainfo.xml" ||
  fail "metainfo release is not $version"

policy="$root/usr/share/polkit-1/actions/com.velquora.Velquora.policy"
xmllint --noout --dtdvalid "$dtd" "$policy" || fail "polkit action does not match its DTD"
xp() { xmllint --xpath "$1" "$policy"; }
# pkexec picks the action whose exec.path is the program it runs (and argv1
# its first argument): the supervisor runs /usr/bin/velquora --core-host.
[ "$(xp 'string(//action/annotate[@key="org.freedesktop.policykit.exec.path"])')" = /usr/bin/velquora ] ||
  fail "polkit exec.path"
[ "$(xp 'string(//action/annotate[@key="org.freedesktop.policykit.exec.argv1"])')" = --core-host ] ||
  fail "polkit exec.argv1"
[ "$(xp 'string(//action/defaults/allow_active)')" = auth_admin_keep ] || fail "polkit allow_active"
xp 'string(//action/message[not(@xml:lang)])' | grep -q '管理员权限' || fail "polkit message is not the Chinese one"

# --- the installed program's cleanup run ----------------------------------
# A client killed while connected left the desktop proxy on its core's port
# and the user's own settings in the backup file.
home="$tmp/home"
mkdir -p "$home/data/Velquora" "$home/config"
export GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" HOME="$home"
unset DISPLAY WAYLAND_DISPLAY
gsettings set org.gnome.system.proxy.http host 127.0.0.1
gsettings set org.gnome.system.proxy.http port 17890
gsettings set org.gnome.system.proxy mode manual
[ "$(gsettings get org.gnome.system.proxy mode)" = "'manual'" ] || fail "could not plant the stale proxy"
printf '{"enabled":false,"server":"","override":"localhost;127.0.0.0/8","mode":"none"}' \
  > "$home/data/Velquora/sysproxy.json"
echo "left by the user" > "$home/data/Velquora/settings.json"
"$root/usr/bin/velquora" cleanup > "$tmp/cleanup.out" 2>&1 || { cat "$tmp/cleanup.out" >&2; fail "velquora cleanup"; }
[ "$(gsettings get org.gnome.system.proxy mode)" = "'none'" ] ||
  fail "cleanup left the proxy mode at $(gsettings get org.gnome.system.proxy mode)"
[ ! -e "$home/data/Velquora/sysproxy.json" ] || fail "cleanup kept the backup file"

# --- removal and purge keep the user's data ---------------------------------
dpkg_root -r velquora >/dev/null 2>&1 || fail "dpkg -r"
[ ! -e "$root/usr/bin/velquora" ] || fail "removal left usr/bin/velquora"
dpkg_root --purge velquora >/dev/null 2>&1 || fail "dpkg --purge"
left=$(cd "$root" && find . -path ./var -prune -o \( -type f -o -type l \) -print)
[ -z "$left" ] || fail "purge left files: $left"
[ "$(cat "$home/data/Velquora/settings.json")" = "left by the user" ] || fail "the user's data folder changed"
echo "package test passed"
