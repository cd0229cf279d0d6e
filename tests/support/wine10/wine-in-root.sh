#!/bin/sh
# Runs the Wine command it is called as (wine, wineserver, wineboot: the links beside it) with
# Wine 10 from the Debian trixie root that `scripts/install-deps.sh --tests` makes; Debian 12's
# own Wine 8 has no TLS server side (Schannel). Each call gets a private mount namespace with
# /proc, /dev, the X sockets and the folders the tests use mounted into the root at the same
# paths, then chroots into it. The root's own /tmp is kept, so every call finds the same
# persistent wineserver of a prefix. The command is exec'ed, never forked: its process id is
# this script's, so a caller's kill or wait reaches the Windows program itself.
#
#   TESSEL_WINE_ROOT   the root (default /var/lib/tessel/wine10-root)
#   TESSEL_WINE_BINDS  more folders to mount, separated by ':' (the repository that holds this
#                      script and the prefix are always mounted; the prefix is made if missing)
# Passed into the root: WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES, DISPLAY, TZ, LANG, LC_ALL,
# GNUTLS_SYSTEM_PRIORITY_FILE and every TESSEL_* variable; the working folder is kept when it
# is one of the mounted ones. Needs root (mount, chroot).
root=${TESSEL_WINE_ROOT:-/var/lib/tessel/wine10-root}
command=$(basename "$0")
here=$(dirname "$(readlink -f "$0")")
repo=$(cd "$here/../../.." && pwd -P)
if [ ! -x "$root/usr/bin/wine" ]; then
    echo "$command: no Wine 10 root at $root (scripts/install-deps.sh --tests makes it)" >&2
    exit 127
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "$command: Wine 10 runs in a root that needs mount and chroot: run as root (or sudo)" >&2
    exit 126
fi
binds="$repo:${TESSEL_WINE_BINDS:-}"
if [ -n "${WINEPREFIX:-}" ]; then
    mkdir -p "$WINEPREFIX" && binds="$binds:$(cd "$WINEPREFIX" && pwd -P)"
fi
set -- "$command" "$@"
for name in WINEPREFIX WINEDEBUG WINEDLLOVERRIDES DISPLAY TZ LANG LC_ALL \
    GNUTLS_SYSTEM_PRIORITY_FILE $(env | sed -n 's/^\(TESSEL_[A-Za-z0-9_]*\)=.*/\1/p'); do
    eval "isset=\${$name+x}"
    [ -n "$isset" ] && eval "set -- \"$name=\${$name}\" \"\$@\""
done
exec unshare --mount --propagation private /bin/sh -c '
root=$1 binds=$2 cwd=$3
shift 3
mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" || exit 125
# A runtime folder, so that Wine does not complain on every start that there is none.
mkdir -p "$root/run/user/0" && chmod 0700 "$root/run/user/0"
if [ -d /tmp/.X11-unix ]; then
    mkdir -p "$root/tmp/.X11-unix" && mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix" || exit 125
fi
IFS=:
for dir in $binds; do
    case $dir in /* ) ;; *) continue ;; esac
    # Never over the root itself or its /tmp; a folder already inside a mounted one is seen.
    case $dir in / | /tmp | /tmp/ ) continue ;; esac
    [ -d "$dir" ] || continue
    [ "$root$dir" -ef "$dir" ] && continue
    mkdir -p "$root$dir" && mount --bind "$dir" "$root$dir" || exit 125
done
unset IFS
[ "$root$cwd" -ef "$cwd" ] || cwd=/
exec chroot "$root" /bin/sh -c "cd \"\$0\" && exec /usr/bin/env -i HOME=/root PATH=/usr/bin:/bin XDG_RUNTIME_DIR=/run/user/0 \"\$@\"" "$cwd" "$@"
' sh "$root" "$binds" "$(pwd -P)" "$@"
