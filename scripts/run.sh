#!/usr/bin/env bash
# Installs what is missing, builds Tessel (release) and decodes the log lines given to it:
# files named on the command line, or standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target tessel-decode >/dev/null
exec build/linux-release/tools/tessel-decode "$@"
