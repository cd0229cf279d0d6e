#!/usr/bin/env bash
# Installs the Debian packages the Linux build and programs need; with --tests also what every
# test needs (the Windows toolchain, sanitizers, virtual displays, packaging tools) and the
# Debian trixie root with Wine 10 that runs the Windows tests (Debian 12's Wine 8 has no TLS
# server side): made once by mmdebstrap (2 to 10 minutes by the mirror's speed, 1.1 GB) in
# $TESSEL_WINE_ROOT (default /var/lib/tessel/wine10-root), never upgraded, and reused while it
# is there.
# Runs as root (or through sudo); a no-op where everything is present.
set -euo pipefail
packages=(
    cmake ninja-build g++ pkg-config             # native build
    libgtest-dev libgmock-dev googletest         # tests (sources also for the Windows build)
    libbenchmark-dev                             # benchmarks
    qt6-base-dev qt6-base-dev-tools libgl-dev    # the Linux viewer
    qtkeychain-qt6-dev libsecret-1-0             # its password in the desktop's secret service
    libsystemd-dev                               # readiness (sd_notify), service state (sd-bus)
    libssl-dev                                   # reception over TLS (OpenSSL 3)
    libcurl4-openssl-dev                         # forwarding to ClickHouse over HTTP(S)
    netcat-openbsd                               # datagrams from the shell
)
if [ "${1:-}" = --tests ]; then
    packages+=(
        clang-format                                 # formatting check
        clang libclang-rt-14-dev                     # libFuzzer and sanitizers
        g++-mingw-w64-x86-64-posix mingw-w64-tools   # the Windows build
        mmdebstrap                                   # the root with Wine 10 (below)
        fonts-wine                                   # fonts copied into the test prefixes
        wine wine64                                  # Wine 8: only bench/viewer/win32 (its
                                                     # figures are Wine 8's); tests use Wine 10
        xvfb xdotool imagemagick x11-utils           # windows on a virtual display, screenshots
        dpkg-dev file desktop-file-utils lintian     # Debian packages: dependencies, checks
        nsis                                         # the Windows setup program (makensis)
        rsyslog                                      # a real TCP sender (omfwd) in the tests
        openssl rsyslog-openssl rsyslog-gnutls       # TLS: test certificates, s_client, omfwd
        clickhouse-server                            # a real ClickHouse for the forwarding tests
        logrotate                                    # a real copytruncate rotation in the tests
        gnome-keyring dbus-daemon                    # a private secret service for the viewer's tests
    )
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "${1:-}" = --tests ]; then
    # The Windows tests run in a root with trixie's Wine 10 (tests/support/wine10/). It is
    # made under a temporary name and renamed when whole, so a root that is there is complete;
    # a lock keeps two builds of it from running at once.
    root=${TESSEL_WINE_ROOT:-/var/lib/tessel/wine10-root}
    if [ ! -x "$root/usr/bin/wine" ]; then
        SUDO=""
        [ "$(id -u)" -ne 0 ] && SUDO=sudo
        # trixie's packages are signed by keys that only later updates of Debian 12's
        # keyring hold.
        if [ ! -e /usr/share/keyrings/debian-archive-trixie-stable.gpg ]; then
            $SUDO apt-get update -qq
            $SUDO apt-get install -y -qq --only-upgrade debian-archive-keyring >/dev/null
        fi
        $SUDO mkdir -p "$(dirname "$root")"
        $SUDO flock "$root.lock" sh -c '
            root=$1
            [ -x "$root/usr/bin/wine" ] && exit 0
            if [ -e "$root" ]; then
                echo "$root is there but holds no Wine: remove it, or name another folder in TESSEL_WINE_ROOT" >&2
                exit 1
            fi
            rm -rf "$root.partial"
            echo "making the Wine 10 root in $root (once, a few minutes)"
            mmdebstrap --quiet --variant=apt --components=main \
                --include=wine,wine64,libgnutls30t64 trixie "$root.partial" \
                http://deb.debian.org/debian && mv "$root.partial" "$root"' sh "$root"
    fi
fi
