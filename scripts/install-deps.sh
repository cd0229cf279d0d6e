#!/usr/bin/env bash
# Installs the Debian packages the Linux build and programs need; with --tests also what every
# test needs (the Windows toolchain and Wine, sanitizers, virtual displays, packaging tools).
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
        wine wine64 fonts-wine                       # running the Windows build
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
