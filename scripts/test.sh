#!/usr/bin/env bash
# Installs what is missing, builds Tessel for Linux and for Windows, and runs every test:
# natively, under ASan+UBSan, the Debian packages (as root), and the Windows build under Wine.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests || exit 1

status=0
run() { # run PRESET: configure, build and test one preset
    local preset=$1
    echo "=== $preset"
    if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset"; then
        echo "=== $preset: build failed"
        status=1
        return
    fi
    ctest --preset "$preset" -j2 || status=1
}
run linux
run linux-asan
# The Debian packages, built, installed, checked and purged (root only, as in CI).
if [ "$(id -u)" -eq 0 ]; then
    echo "=== packages"
    scripts/package-test.sh || status=1
fi
run windows
exit $status
