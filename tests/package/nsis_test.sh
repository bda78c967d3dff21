#!/usr/bin/env bash
# Builds the Windows installer from a win64 build tree and installs it the
# way a user would, into the test Wine prefix (WINEPREFIX, set by
# scripts/test; a display for the running client):
#   tests/package/nsis_test.sh <win64 build dir> <WebView2 stand-in loader>
# Checks: two builds of the same tree are byte-identical; a silent install
# puts the program, the uninstaller, the Start-menu shortcut and the
# uninstall key in place; the installed `velquora.exe cleanup` restores a
# system proxy left on a dead core; an upgrade over a running client ends it,
# replaces the program in place and keeps the user's data; a silent
# uninstall gives back a proxy left on a dead core, leaves no file and no key
# of ours, and the data folder stays.
# Exits 77 (skipped) when makensis is missing, 1 under CI=true.
set -euo pipefail
build="$(cd "$1" && pwd)"
loader="$2"
src="$(cd "$(dirname "$0")/../.." && pwd)"
if ! command -v makensis >/dev/null; then
  echo "installer test skipped: makensis is missing (run scripts/setup)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
: "${WINEPREFIX:?the installer test runs in the test Wine prefix (scripts/test sets WINEPREFIX)}"

tmp=$(mktemp -d)
client_pid=
data_was_there=
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  # What the test made in the shared prefix goes; what was there stays.
  [ -n "${inst:-}" ] && rm -rf "$inst"
  [ -n "${data:-}" ] && [ -z "$data_was_there" ] && rm -rf "$data"
  [ -n "${shortcut:-}" ] && rm -f "$shortcut"
  "$src/cmake/wine-run" reg delete "$key" /f >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
wine_run() { "$src/cmake/wine-run" "$@"; }
# A Windows path as a path of this system.
unix_path() { wine_run winepath -u "$1" | tr -d '\r'; }
# The data of one registry value, empty when it is not there.
reg_value() { wine_run reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velquora'
inet='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
version=$(sed -n 's/^VQ_VERSION:STRING=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no VQ_VERSION in $build/CMakeCache.txt"
export SOURCE_DATE_EPOCH=1767225600

# --- build twice ------------------------------------------------------------
cmake --install "$build" --prefix "$tmp/stage" >/dev/null
cp "$loader" "$tmp/stage/WebView2Loader.dll"
cp -a "$tmp/stage" "$tmp/stage2"
touch -d @1000000000 "$tmp/stage2"/*
setup=$("$src/packaging/windows/make-installer" --stage "$tmp/stage" --version "$version" --out "$tmp/a" 2>/dev/null)
setup2=$("$src/packaging/windows/make-installer" --stage "$tmp/stage2" --version "$version" --out "$tmp/b" 2>/dev/null)
cmp "$setup" "$setup2" || fail "two builds of the same tree differ"
# The newer version's program differs (bytes past the image's end, which
# Windows ignores), so the upgrade can be seen to replace it.
cp -a "$tmp/stage" "$tmp/stage3"
printf 'newer build' >> "$tmp/stage3/velquora.exe"
upgrade=$("$src/packaging/windows/make-installer" --stage "$tmp/stage3" --version 99.0.1 --out "$tmp/c" 2>/dev/null)
echo "installer: $(basename "$setup") $(stat -c %s "$setup") bytes, reproducible"

localappdata_win=$(wine_run cmd /c 'echo %LOCALAPPDATA%' | tr -d '\r')
localappdata=$(unix_path "$localappdata_win")
appdata=$(unix_path "$(wine_run cmd /c 'echo %APPDATA%' | tr -d '\r')")
inst="$localappdata/Programs/Velquora"
data="$localappdata/Velquora"
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Velquora.lnk"
# A run cut short (killed at its time limit) may have left its install in
# this prefix, which only tests use.
rm -rf "$inst"
wine_run reg delete "$key" /f >/dev/null 2>&1 || true
[ -e "$data" ] && data_was_there=1

# --- silent install -----------------------------------------------------------
wine_run "$(wine_run winepath -w "$setup" | tr -d '\r')" /S || fail "silent install"
for f in velquora.exe WebView2Loader.dll uninstall.exe; do
  [ -f "$inst/$f" ] || fail "install lacks $f"
done
cmp "$tmp/stage/velquora.exe" "$inst/velquora.exe" || fail "installed velquora.exe differs from the build's"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
[ "$(reg_value "$key" DisplayVersion)" = "$version" ] || fail "uninstall key: DisplayVersion"
[ "$(reg_value "$key" InstallLocation)" = "$localappdata_win\\Programs\\Velquora" ] ||
  fail "uninstall key: InstallLocation is $(reg_value "$key" InstallLocation)"
reg_value "$key" QuietUninstallString | grep -q 'uninstall.exe" /S$' || fail "uninstall key: QuietUninstallString"

# --- the installed program's cleanup run --------------------------------------
# A client killed while connected: the proxy on its core's port, the user's
# own settings in the backup file.
plant_stale_proxy() {
  mkdir -p "$data"
  printf '{"enabled":false,"server":"http=proxy.corp:80","override":"<local>"}' > "$data/sysproxy.json"
  wine_run reg add "$inet" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null
  wine_run reg add "$inet" /v ProxyServer /d 127.0.0.1:17890 /f >/dev/null
  wine_run reg add "$inet" /v ProxyOverride /d '<local>' /f >/dev/null
}
expect_restored() {
  [ "$(reg_value "$inet" ProxyEnable)" = 0x0 ] || fail "$1 left ProxyEnable at $(reg_value "$inet" ProxyEnable)"
  [ "$(reg_value "$inet" ProxyServer)" = http=proxy.corp:80 ] || fail "$1 did not restore ProxyServer"
  [ ! -e "$data/sysproxy.json" ] || fail "$1 kept the backup file"
}
plant_stale_proxy
wine_run "$localappdata_win\\Programs\\Velquora\\velquora.exe" cleanup || fail "velquora.exe cleanup"
expect_restored "the cleanup run"

# --- upgrade over a running client --------------------------------------------
echo '{"mode":"proxy"}' > "$tmp/settings.json"
cp "$tmp/settings.json" "$data/settings.json"
wine_run "$localappdata_win\\Programs\\Velquora\\velquora.exe" >/dev/null 2>&1 &
client_pid=$!
for _ in $(seq 1 100); do
  ls "$data/logs"/app-*.log >/dev/null 2>&1 && break
  sleep 0.1
done
ls "$data/logs"/app-*.log >/dev/null 2>&1 || fail "the installed client did not start"
wine_run "$(wine_run winepath -w "$upgrade" | tr -d '\r')" /S || fail "silent upgrade"
for _ in $(seq 1 100); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$client_pid" 2>/dev/null && fail "the upgrade left the running client running"
client_pid=
[ "$(reg_value "$key" DisplayVersion)" = 99.0.1 ] || fail "upgrade: DisplayVersion"
[ "$(wine_run reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' | tr -d '\r' | grep -ci 'velquora')" = 1 ] ||
  fail "upgrade: more than one uninstall key"
cmp "$tmp/stage3/velquora.exe" "$inst/velquora.exe" || fail "upgrade did not replace velquora.exe"
cmp "$tmp/settings.json" "$data/settings.json" || fail "upgrade changed the user's data"

# --- silent uninstall -----------------------------------------------------------
# The uninstaller copies itself elsewhere and returns at once; the copy does
# the work and removes the uninstall key last.
# It runs the cleanup first: a stale proxy from a killed client is given back.
plant_stale_proxy
wine_run "$localappdata_win\\Programs\\Velquora\\uninstall.exe" /S || fail "silent uninstall"
for _ in $(seq 1 100); do wine_run reg query "$key" >/dev/null 2>&1 || break; sleep 0.3; done
wine_run reg query "$key" >/dev/null 2>&1 && fail "uninstall left the uninstall key"
[ ! -e "$inst" ] || fail "uninstall left $(ls -A "$inst")"
[ ! -e "$shortcut" ] || fail "uninstall left the shortcut"
expect_restored "the uninstaller"
cmp "$tmp/settings.json" "$data/settings.json" || fail "uninstall removed the user's data"
echo "installer test passed"
