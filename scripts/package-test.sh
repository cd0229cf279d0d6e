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
cmake --build "$build" --target TesselServer TesselClient tessel_unit tessel_icons tessel_changelog || exit 1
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
# Debian's own checks: no error in either package (warnings are printed, not fatal).
if command -v lintian >/dev/null; then
    for deb in "$server" "$viewer"; do
        out=$(lintian --fail-on error "$deb" 2>&1)
        check "lintian: no errors in $(basename "$deb")" [ $? -eq 0 ]
        [ -n "$out" ] && sed 's/^/     /' <<<"$out"
    done
else
    check "lintian is installed (scripts/install-deps.sh --tests)" false
fi
check "the programs ship stripped" bash -c "dpkg-deb --fsys-tarfile '$server' | tar -xO ./usr/bin/TesselServer | file - | grep -q ', stripped'"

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
unitfile=/usr/lib/systemd/system/TesselServer.service
# Enabled the Debian way, also here where systemd may not run: the link is in place.
check "the service is enabled" bash -c "[ \"\$(systemctl is-enabled TesselServer.service 2>/dev/null)\" = enabled ]"
if out=$(systemd-analyze security --offline=true "$unitfile" 2>/dev/null | tail -n 1) && [ -n "$out" ]; then
    echo "     $out"
    exposure=$(grep -oE 'level for [^:]*: [0-9.]+' <<<"$out" | grep -oE '[0-9.]+$')
    check "exposure 2.0 or lower" awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }'
else
    echo "     (systemd-analyze security --offline did not run here)"
fi

# --- the README's TLS key recipe under the unit's identity and sandbox. Without systemd the
# unit's User=, Group=, SupplementaryGroups=, UMask= and InaccessiblePaths= are applied by
# hand (setpriv, a mount namespace), read from the installed unit file.
unit_value() { sed -n "s/^$1=//p" "$unitfile" | tail -n 1; }
uuser=$(unit_value User) ugroup=$(unit_value Group) ugroups=$(unit_value SupplementaryGroups)
umask_=$(unit_value UMask) hidden=$(unit_value InaccessiblePaths)
work=$(mktemp -d)
chmod 755 "$work"
tls=/etc/Corvane/tls
collector=""
cleanup_tls() {
    [ -n "$collector" ] && kill "$collector" 2>/dev/null
    rm -rf "$work" "$tls"
}
trap 'cleanup_tls; purge' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$work/server.key" -out "$work/server.pem" >/dev/null 2>&1
# The README's recipe, word for word.
install -d -m 0750 -g tessel "$tls"
install -m 0644 "$work/server.pem" "$tls/"
install -m 0640 -g tessel "$work/server.key" "$tls/"
udp=25614 tlsport=25615
printf 'Port = %s\nTlsPort = %s\nTlsCertificate = %s\nTlsKey = %s\n' \
    $udp $tlsport "$tls/server.pem" "$tls/server.key" >"$work/TesselServer.conf"
chmod 644 "$work/TesselServer.conf"
# The store as StateDirectory= makes it: the user's, group as the unit's Group=.
install -d -m 0755 "$work/data" "$work/data/Corvane"
install -d -m 0750 -o "$uuser" -g "$ugroup" "$work/data/Corvane/Tessel"
store=$work/data/Corvane/Tessel
# as_unit GROUPS CMD...: CMD as the unit's user and group with those supplementary groups
# (empty: none), its mask, and its inaccessible paths made unreachable (an empty folder
# without permissions mounted over each, as systemd does). Every step execs the next, so a
# process started in the background by `unshare ... &` is the command itself.
sandbox='
    hidden=$1 user=$2 group=$3 groups=$4 mask=$5 empty=$6
    shift 6
    for p in $hidden; do
        p=${p#-}
        [ -e "$p" ] && { mount --bind "$empty" "$p" || exit 125; }
    done
    umask "$mask"
    if [ -n "$groups" ]; then set -- --groups="$groups" "$@"; else set -- --clear-groups "$@"; fi
    exec setpriv --reuid="$user" --regid="$group" --inh-caps=-all --no-new-privs "$@"'
install -d -m 000 "$work/empty"
unit_env=(env TESSEL_CONFIG="$work/TesselServer.conf" TESSEL_COMMON_APPDATA="$work/data/")
as_unit() {
    local groups=$1
    shift
    unshare --mount --propagation private bash -c "$sandbox" sh "$hidden" "$uuser" "$ugroup" \
        "$groups" "$umask_" "$work/empty" "${unit_env[@]}" "$@"
}
check "the unit names its identity" [ -n "$uuser" ] && [ -n "$ugroup" ] && [ -n "$umask_" ]
unshare --mount --propagation private bash -c "$sandbox" sh "$hidden" "$uuser" "$ugroup" \
    "$ugroups" "$umask_" "$work/empty" "${unit_env[@]}" /usr/bin/TesselServer -CONSOLE >"$work/console.txt" 2>&1 &
collector=$!
listening() { ss -ltn | grep -q ":$tlsport "; }
wait_until() { # SECONDS CMD...: fails once SECONDS have passed or the collector has ended
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $until ] && kill -0 "$collector" 2>/dev/null || return 1
        sleep 0.2
    done
}
check "TLS: the collector starts with the README's key" wait_until 20 listening
echo '<13>1 - - pkg - - - over TLS under the unit' |
    timeout 10 openssl s_client -connect 127.0.0.1:$tlsport -quiet -no_ign_eof >/dev/null 2>&1
day=$store/Tessel.$(date +%u).log
check "TLS: the message is stored" wait_until 20 grep -q 'over TLS under the unit' "$day"
check "the stored file is 0640, group $ugroup" bash -c "[ \"\$(stat -c '%a %G' '$day')\" = '640 $ugroup' ]"
kill "$collector" 2>/dev/null
wait_for_end() { # SECONDS: until the collector has ended
    local until=$((SECONDS + $1))
    while kill -0 "$collector" 2>/dev/null; do
        [ $SECONDS -lt $until ] || return 1
        sleep 0.2
    done
}
check "the collector ended" wait_for_end 10
[ "$fails" -eq 0 ] || sed 's/^/     /' "$work/console.txt"
# Without the supplementary group (Group=adm alone, as before) the same start fails: the
# folder of the key is closed to it.
as_unit "" timeout 20 /usr/bin/TesselServer -CONSOLE >"$work/console.txt" 2>&1
status=$?
check "without the tessel group the start fails on $tls" bash -c "[ $status -ne 0 ] && [ $status -ne 124 ] && grep -q '$tls/.*Permission denied' '$work/console.txt'"
sed 's/^/     /' "$work/console.txt" | grep -F "$tls"
# Nobody else: a member of adm, which reads the logs, cannot read the key.
check "adm alone cannot read the key" bash -c "! setpriv --reuid=nobody --regid=adm --clear-groups cat '$tls/server.key' >/dev/null 2>&1"
# Group adm reads the system's logs; the collector's process cannot.
admlog=$(find /var/log -maxdepth 2 -type f -group adm -perm -g=r 2>/dev/null | head -n 1)
unit_cannot_read() { ! as_unit "$ugroups" cat "$1" >/dev/null 2>&1; }
if [ -n "$admlog" ]; then
    check "group $ugroup alone reads $admlog" bash -c "setpriv --reuid='$uuser' --regid='$ugroup' --clear-groups cat '$admlog' >/dev/null"
    check "the unit cannot read $admlog" unit_cannot_read "$admlog"
fi
cleanup_tls
check "the desktop entry is valid" bash -c "! command -v desktop-file-validate >/dev/null || desktop-file-validate /usr/share/applications/tessel-viewer.desktop"
check "the icon is a 256 px PNG" bash -c "file /usr/share/icons/hicolor/256x256/apps/tessel-viewer.png 2>/dev/null | grep -q '256 x 256' || [ \"\$(od -An -tx1 -N4 /usr/share/icons/hicolor/256x256/apps/tessel-viewer.png | tr -d ' ')\" = 89504e47 ]"
check "the installed collector runs" bash -c "/usr/bin/TesselServer --help | grep -q TesselServer.conf"

purge
check "purged" bash -c "! dpkg -s tessel-server >/dev/null 2>&1 && [ ! -e /usr/bin/TesselServer ] && [ ! -e /etc/Corvane/TesselServer.conf ]"
echo "$fails failed"
[ "$fails" -eq 0 ]
