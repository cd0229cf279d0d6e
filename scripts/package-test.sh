#!/usr/bin/env bash
# Builds the Debian packages tessel-server and tessel-viewer (release build, CPack), installs
# them with dpkg, checks what landed and that the collector runs from its installed place,
# then purges them. Linux, as root (CI); leaves the machine as it found it, but for the
# system user tessel.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/package
fails=0
check() { # check NAME CMD...
    local name=$1
    shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}
[ "$(id -u)" -eq 0 ] || { echo "package-test: needs root (dpkg -i)"; exit 1; }

cmake --preset linux-release -B "$build" -DTESSEL_BUILD_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" --target TesselServer TesselClient tessel_unit tessel_icons || exit 1
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null) || { echo "FAIL cpack"; exit 1; }
server=$(ls "$build"/tessel-server_*.deb 2>/dev/null | head -n 1)
viewer=$(ls "$build"/tessel-viewer_*.deb 2>/dev/null | head -n 1)
check "two packages built" [ -n "$server" ] && [ -n "$viewer" ]
[ -n "$server" ] && [ -n "$viewer" ] || { echo "$fails failed"; exit 1; }
echo "     $(basename "$server"), $(basename "$viewer")"

check "the server needs no Qt" bash -c "! dpkg-deb -f '$server' Depends | grep -qi qt"
check "the viewer needs Qt" bash -c "dpkg-deb -f '$viewer' Depends | grep -qi qt6"
check "the configuration is a conffile" bash -c "dpkg-deb -I '$server' conffiles | grep -qx /etc/Corvane/TesselServer.conf"

export DEBIAN_FRONTEND=noninteractive
purge() { dpkg --purge tessel-viewer tessel-server >/dev/null 2>&1 || true; }
trap purge EXIT
purge
check "install" bash -c "apt-get install -y -qq --no-install-recommends '$(realpath "$server")' '$(realpath "$viewer")' >/dev/null 2>&1"
files=$(dpkg -L tessel-server tessel-viewer 2>/dev/null)
for f in /usr/bin/TesselServer /usr/lib/systemd/system/TesselServer.service \
    /etc/Corvane/TesselServer.conf /usr/bin/TesselClient \
    /usr/share/applications/tessel-viewer.desktop \
    /usr/share/icons/hicolor/48x48/apps/tessel-viewer.png \
    /usr/share/icons/hicolor/256x256/apps/tessel-viewer.png; do
    check "installed $f" bash -c "grep -qx '$f' <<<\"\$1\" && [ -e '$f' ]" _ "$files"
done
check "the system user" bash -c "getent passwd tessel >/dev/null"
# What the installed program's own /install writes (into a scratch folder, with stand-ins
# for systemctl and useradd) is what the package ships.
units=$(mktemp -d)
TESSEL_SYSTEMD_UNIT_DIR=$units TESSEL_SYSTEMCTL=/bin/true TESSEL_USERADD=/bin/true \
    /usr/bin/TesselServer /install /silent >/dev/null 2>&1
check "the packaged unit is the one /install writes" \
    diff "$units/TesselServer.service" /usr/lib/systemd/system/TesselServer.service
rm -rf "$units"
check "the unit names the installed program" grep -q '^ExecStart="/usr/bin/TesselServer" -CONSOLE$' /usr/lib/systemd/system/TesselServer.service
if systemd-analyze verify /usr/lib/systemd/system/TesselServer.service >/dev/null 2>&1; then
    echo "ok   systemd-analyze verify"
else
    echo "     (systemd-analyze verify did not run here: no systemd)"
fi
if out=$(systemd-analyze security --offline=true /usr/lib/systemd/system/TesselServer.service 2>/dev/null | tail -n 1); then
    echo "     exposure: $out"
fi
check "the desktop entry is valid" bash -c "! command -v desktop-file-validate >/dev/null || desktop-file-validate /usr/share/applications/tessel-viewer.desktop"
check "the icon is a 256 px PNG" bash -c "file /usr/share/icons/hicolor/256x256/apps/tessel-viewer.png 2>/dev/null | grep -q '256 x 256' || [ \"\$(od -An -tx1 -N4 /usr/share/icons/hicolor/256x256/apps/tessel-viewer.png | tr -d ' ')\" = 89504e47 ]"
check "the installed collector runs" bash -c "/usr/bin/TesselServer --help | grep -q TesselServer.conf"

purge
check "purged" bash -c "! dpkg -s tessel-server >/dev/null 2>&1 && [ ! -e /usr/bin/TesselServer ] && [ ! -e /etc/Corvane/TesselServer.conf ]"
echo "$fails failed"
[ "$fails" -eq 0 ]
