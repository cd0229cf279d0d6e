#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
# Runs as root (or through sudo); a no-op where everything is present.
set -euo pipefail
packages=(
    cmake ninja-build g++ pkg-config clang-format  # native build, formatting check
    libgtest-dev libgmock-dev googletest         # tests (sources also for the Windows build)
    libbenchmark-dev                             # benchmarks
    clang libclang-rt-14-dev                     # libFuzzer and sanitizers
    qt6-base-dev qt6-base-dev-tools libgl-dev    # the Linux viewer
    libsystemd-dev                               # service state over D-Bus
    g++-mingw-w64-x86-64-posix mingw-w64-tools   # the Windows build
    wine wine64 fonts-wine                       # running the Windows build
    xvfb xdotool imagemagick x11-utils           # windows on a virtual display, screenshots
    netcat-openbsd                               # datagrams from the shell
    dpkg-dev file desktop-file-utils             # Debian packages: dependencies, checks
    nsis                                         # the Windows setup program (makensis)
)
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
