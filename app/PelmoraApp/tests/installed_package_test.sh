#!/usr/bin/env bash
# The Debian package of a build folder, unpacked into a temporary root: it holds the program,
# the core's library, the desktop entry (which desktop-file-validate accepts) and the icon;
# it depends on what the program links and loads, all installed here; and the unpacked
# program finds its libraries and QML modules and shows the sign-in screen, offscreen.
#
#   installed_package_test.sh BUILD_FOLDER APPLICATION_ID
set -euo pipefail
build=$1
app_id=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-package-XXXXXX")
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack did not make the package"; }
deb=$(find "$work/package" -maxdepth 1 -name 'pelmora_*.deb' | head -n 1)
[ -n "$deb" ] || fail "no pelmora_*.deb in $work/package"
echo "package: $(basename "$deb")"

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/pelmora ./usr/share/applications/pelmora.desktop \
    "./usr/share/icons/hicolor/scalable/apps/$app_id.svg" 'libpelmora_core\.so'; do
  grep -q -- "$path" <<<"$contents" || fail "the package holds no $path"
done

# Its dependencies: the linked libraries' packages (Qt's among them) and what it loads.
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for package in libqt6gui6 libqt6quick6 libqt6keychain1 libsecret-1-0 qml6-module-qtquick \
    qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-templates \
    qml6-module-qtquick-window qml6-module-qtqml-workerscript; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "the package does not depend on $package"
done
installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)" = installed ]
}
# One clause of the field after the other; a clause holds when one of its alternatives does.
while IFS= read -r clause; do
  held=0
  for package in $(sed -E 's/\([^)]*\)//g; s/\|/ /g' <<<"$clause"); do
    if installed "$package"; then held=1; fi
  done
  [ "$held" = 1 ] || fail "the dependency \"$clause\" is not installed on this machine"
done < <(tr ',' '\n' <<<"$depends")

root="$work/root"
dpkg -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/pelmora.desktop" ||
  fail "desktop-file-validate refuses the desktop entry"
grep -qx "Icon=$app_id" "$root/usr/share/applications/pelmora.desktop" || fail "the entry names another icon"
# (Captured first: grep -q leaves early, and under pipefail ldd's broken pipe would count.)
libraries=$(ldd "$root/usr/bin/pelmora")
if grep -q 'not found' <<<"$libraries"; then
  echo "$libraries" >&2
  fail "the unpacked program misses a library"
fi
grep -q "$root/.*libpelmora_core\.so" <<<"$libraries" ||
  fail "the unpacked program does not load the core's library from the package"

# The unpacked program, signed out, with no service to reach (a closed port on 127.0.0.1):
# it shows the sign-in screen, and its QML loads without a warning.
mkdir -p -m 700 "$work/home" "$work/secrets"
: >"$work/app.log"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" \
  XDG_RUNTIME_DIR="$work/home" PELMORA_SECRET_DIR="$work/secrets" PELMORA_SERVICE=http://127.0.0.1:9 \
  QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software QT_LOGGING_RULES="pelmora.screens.info=true" \
  "$root/usr/bin/pelmora" >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 300); do
  grep -q 'pelmora.screens: showing signInView' "$work/app.log" && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
shown=0
grep -q 'pelmora.screens: showing signInView' "$work/app.log" && shown=1
kill "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=
if [ "$shown" != 1 ]; then
  cat "$work/app.log" >&2
  fail "the unpacked program did not show the sign-in screen within 30 s"
fi
if grep -Eq 'qrc:|QQmlApplicationEngine|is not installed|module .* not found' "$work/app.log"; then
  cat "$work/app.log" >&2
  fail "the unpacked program's QML warned"
fi
echo "the unpacked program shows the sign-in screen"
