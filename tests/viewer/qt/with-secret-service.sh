#!/usr/bin/env bash
# Runs a test program against a real Secret Service of its own: a private D-Bus session with
# gnome-keyring-daemon (its login keyring unlocked with a throw-away password) in a fresh
# HOME, so the user's own keyring is never touched. Exit 77 (skipped) where they are missing.
set -u
for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing (scripts/install-deps.sh --tests installs it): skipped"
        exit 77
    fi
done
home=$(mktemp -d "${TMPDIR:-/tmp}/tessel-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The daemon daemonizes and lives as long as the bus; dbus-run-session ends both.
dbus-run-session -- bash -c '
    printf %s "throw-away" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
        { echo "gnome-keyring-daemon did not start"; exit 1; }
    exec "$@"' bash "$@" 2> >(grep -v "Failed to set fd limit" >&2)
