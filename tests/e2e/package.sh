#!/usr/bin/env bash
# The Debian package, end to end, without installing it on the machine: it is
# unpacked into a throwaway root on a private tmpfs inside the sandbox. Read
# from the package: lintian finds no error, every file belongs to root and
# nobody else may write it, the unit, the menu and autostart entries, the
# icon. The maintainer scripts run in a chroot of that root, with stand-ins
# for addgroup and the systemd helpers that record how they were called,
# once without systemd and once with it. The unpacked program folder is then
# mounted on the sandbox's own /opt, and the program runs from it: the
# service as root, the windows as the desktop user; a blocked program is
# cut, an unknown one is frozen and asked about. At last the package is
# removed (the rules and logs stay) and purged (they go).
#
#   scripts/sandbox.sh --display bash tests/e2e/package.sh BUILD_DIR
#
# The package is the one in build/package; where there is none yet,
# scripts/package.sh makes it first.
set -uo pipefail

source "$(dirname "$0")/lib.bash"
require_display_sandbox
BUILD=$(readlink -f "$1")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/ov-package.XXXXXX)
# The desktop user reaches the programs; only root writes here.
chmod 755 "$WORK"
PROG=/opt/orvanta-firewall
UNIT=orvanta-firewall.service
BIN="$WORK/bin"
R="$WORK/root"
mkdir -p "$BIN" "$R"
prepare_desktop_user
PASSED=0
ok() { pass "$@"; PASSED=$((PASSED + 1)); }

# --- the package ---------------------------------------------------------------

newest_deb() { ls -t "$ROOT"/build/package/orvanta-firewall_*.deb 2>/dev/null | head -1; }
DEB=$(newest_deb)
if [[ -z $DEB ]]; then
    echo "no package in build/package: bash scripts/package.sh"
    timeout 480 bash "$ROOT/scripts/package.sh" >"$WORK/package.log" 2>&1 ||
        fail "scripts/package.sh failed: $(tail -n 5 "$WORK/package.log")"
    DEB=$(newest_deb)
fi
[[ -n $DEB ]] || fail "no package in build/package"
echo "package: $DEB ($(date -r "$DEB" '+%F %T'))"
VERSION=$(dpkg-deb -f "$DEB" Version)
[[ "$(basename "$DEB")" == "orvanta-firewall_${VERSION}_$(dpkg --print-architecture).deb" ]] ||
    fail "the file name does not name the package's version $VERSION and this architecture"
[[ "$(dpkg-deb -f "$DEB" Package)" == orvanta-firewall ]] || fail "not the package orvanta-firewall"
ok "the package orvanta-firewall $VERSION"

command -v lintian >/dev/null || fail "lintian is not installed (scripts/deps.sh)"
lintian --tag-display-limit 0 "$DEB" >"$WORK/lintian.txt" 2>&1
LINTIAN_RC=$?
grep '^[EW]:' "$WORK/lintian.txt"
grep -q '^E:' "$WORK/lintian.txt" && fail "lintian reports errors"
[[ $LINTIAN_RC == 0 ]] || fail "lintian ended with status $LINTIAN_RC: $(cat "$WORK/lintian.txt")"
ok "lintian reports no error"

depends=$(dpkg-deb -f "$DEB" Depends)
for lib in libc6 libqt6widgets6 libqt6svg6 adduser iptables nftables; do
    [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
        fail "the package does not depend on $lib: $depends"
done
ok "dependencies: $depends"

dpkg-deb -c "$DEB" >"$WORK/contents.txt" || fail "dpkg-deb cannot list the package"
# Columns: mode, owner/group, size, date, time, path.
wrong=$(awk '$2 != "root/root" || (substr($1, 1, 1) != "l" && (substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w"))' \
    "$WORK/contents.txt")
[[ -z $wrong ]] || fail "files that are not root's or that others may write: $wrong"
listed() { awk '{print $6}' "$WORK/contents.txt" | grep -qxF -- "$1"; }
for f in ./opt/orvanta-firewall/OV_FW ./opt/orvanta-firewall/ovfwd ./opt/orvanta-firewall/ovnetstat \
    ./opt/orvanta-firewall/Guard.dat ./opt/orvanta-firewall/if.htm ./opt/orvanta-firewall/art/start.svg \
    ./opt/orvanta-firewall/art/alert.svg ./lib/systemd/system/$UNIT \
    ./usr/share/applications/orvanta-fw.desktop ./etc/xdg/autostart/orvanta-fw.desktop \
    ./usr/share/icons/hicolor/scalable/apps/orvanta-fw.svg ./usr/share/doc/orvanta-firewall/copyright \
    ./usr/share/doc/orvanta-firewall/changelog.gz ./etc/orvanta-firewall/rules.d/ \
    ./opt/orvanta-firewall/ovfwctl ./usr/bin/ovfwctl ./usr/share/man/man1/ovfwctl.1.gz; do
    listed "$f" || fail "the package lacks $f"
done
for f in ./opt/orvanta-firewall/Firewall.dat ./opt/orvanta-firewall/Logs/; do
    listed "$f" && fail "the package holds $f, which belongs to the service"
done
for f in ./opt/orvanta-firewall/OV_FW ./opt/orvanta-firewall/ovfwd ./opt/orvanta-firewall/ovnetstat; do
    awk -v f="$f" '$6 == f {exit $1 != "-rwxr-xr-x"}' "$WORK/contents.txt" ||
        fail "$f is not rwxr-xr-x: $(grep -F " $f" "$WORK/contents.txt")"
done
ok "$(grep -c . "$WORK/contents.txt") entries, all root's, none writable by others"

# --- unpacked into a throwaway root --------------------------------------------

mount -t tmpfs -o mode=755 ov-package "$R" || fail "no tmpfs for the throwaway root"
dpkg-deb -x "$DEB" "$R" || fail "dpkg-deb cannot unpack the package"
dpkg-deb -e "$DEB" "$WORK/control" || fail "dpkg-deb cannot unpack the control files"
grep -qxF /etc/xdg/autostart/orvanta-fw.desktop "$WORK/control/conffiles" ||
    fail "the autostart entry is not a configuration file"
[[ -d $R$PROG && "$(stat -c %u:%g:%a "$R$PROG")" == 0:0:755 ]] ||
    fail "the program folder is not root's with mode 755: $(stat -c %U:%G:%a "$R$PROG")"
wrong=$(find "$R/opt" "$R/etc" "$R/lib" "$R/usr" \( ! -uid 0 -o ! -gid 0 -o \( ! -type l -perm /022 \) \) -printf '%M %u:%g %p\n')
[[ -z $wrong ]] || fail "unpacked files that are not root's or that others may write: $wrong"
for f in OV_FW ovfwd ovnetstat; do
    [[ -x $R$PROG/$f ]] || fail "$PROG/$f is not executable"
done
ok "unpacked: $PROG is root's, nobody else may write in it"

unit="$R/lib/systemd/system/$UNIT"
grep -qx "ExecStart=$PROG/ovfwd" "$unit" || fail "the unit does not start $PROG/ovfwd"
grep -qx "WantedBy=multi-user.target" "$unit" || fail "the unit is not wanted by multi-user.target"
menu="$R/usr/share/applications/orvanta-fw.desktop"
autostart="$R/etc/xdg/autostart/orvanta-fw.desktop"
for entry in "$menu" "$autostart"; do
    grep -qx '\[Desktop Entry\]' "$entry" || fail "$entry: no [Desktop Entry]"
    grep -qx 'Type=Application' "$entry" || fail "$entry: not an application"
    grep -qx "Exec=$PROG/OV_FW" "$entry" || fail "$entry: does not start $PROG/OV_FW"
    grep -qx 'Icon=orvanta-fw' "$entry" || fail "$entry: not the icon orvanta-fw"
done
grep -qx 'Name=Orvanta Firewall' "$menu" || fail "the menu entry has no English name"
grep -q '^Name\[cs\]=.' "$menu" || fail "the menu entry has no Czech name"
grep -q '^Comment\[cs\]=.' "$menu" || fail "the menu entry has no Czech comment"
grep -q '<svg' "$R/usr/share/icons/hicolor/scalable/apps/orvanta-fw.svg" || fail "the icon is no SVG"
png="$R/usr/share/icons/hicolor/48x48/apps/orvanta-fw.png"
if [[ -e $png ]]; then
    file -b "$png" | grep -q 'PNG image data, 48 x 48' || fail "the 48x48 icon is $(file -b "$png")"
fi
ok "the unit, the menu and autostart entries and the icon"

# --- the maintainer scripts, in a chroot of the throwaway root -----------------

# The machine's programs, read-only; the root's own /lib and /usr/share stay
# the package's.
for d in usr/bin usr/sbin usr/lib usr/lib32 usr/lib64 usr/libexec bin sbin lib lib32 lib64; do
    if [[ -L /$d && -d $R/$d ]]; then
        # A folder of the package where the machine has a link (/lib ->
        # usr/lib): the rest of that folder is reached through links.
        for e in "/$d"/*; do
            [[ -e $R/$d/${e##*/} ]] || ln -s "/$(readlink "/$d")/${e##*/}" "$R/$d/${e##*/}"
        done
    elif [[ -L /$d ]]; then
        ln -s "$(readlink "/$d")" "$R/$d"
    elif [[ -d /$d && -d $R/$d ]]; then
        # The package's own entries there are only the link to its tool; the
        # maintainer scripts run the machine's programs, lent over it.
        [[ "$(readlink "$R/usr/bin/ovfwctl")" == "$PROG/ovfwctl" ]] ||
            fail "/usr/bin/ovfwctl does not lead to $PROG/ovfwctl"
        extra=$(find "$R/$d" -mindepth 1 ! -path "$R/usr/bin/ovfwctl" -printf '%p ')
        [[ -z $extra ]] || fail "the package's /$d would hide the machine's: $extra"
        { mount --bind "/$d" "$R/$d" && mount -o remount,bind,ro "$R/$d"; } ||
            fail "cannot lend /$d to the chroot"
    elif [[ -d /$d ]]; then
        mkdir -p "$R/$d"
        { mount --bind "/$d" "$R/$d" && mount -o remount,bind,ro "$R/$d"; } ||
            fail "cannot lend /$d to the chroot"
    fi
done
mkdir -p "$R/dev" "$R/etc" "$R/run" "$R/tmp" "$R/fake" "$R/var/lib/dpkg/info"
touch "$R/dev/null"
mount --bind /dev/null "$R/dev/null" || fail "cannot lend /dev/null to the chroot"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$R/etc/passwd"
printf 'root:x:0:\n' >"$R/etc/group"
printf 'passwd: files\ngroup: files\n' >"$R/etc/nsswitch.conf"
for s in postinst prerm postrm; do
    [[ -x $WORK/control/$s ]] || fail "the package has no executable $s"
    cp "$WORK/control/$s" "$R/var/lib/dpkg/info/orvanta-firewall.$s"
done
# The stand-ins record their calls; addgroup also adds the group.
cat >"$R/fake/record" <<'EOF'
#!/bin/sh
name=${0##*/}
echo "$name $*" >>/calls
if [ "$name" = addgroup ]; then
    for group; do :; done
    echo "$group:x:999:" >>/etc/group
fi
exit 0
EOF
chmod 755 "$R/fake/record"
for tool in addgroup adduser groupadd useradd systemctl deb-systemd-helper deb-systemd-invoke; do
    ln -s record "$R/fake/$tool"
done

# Runs a maintainer script in the chroot as dpkg would; its output in
# WORK/SCRIPT.out, the stand-ins' calls in R/calls.
maint() { # SCRIPT ARGS...
    : >"$R/calls"
    chroot "$R" /usr/bin/env -i PATH=/fake:/usr/sbin:/usr/bin:/sbin:/bin \
        DPKG_MAINTSCRIPT_NAME="$1" DPKG_MAINTSCRIPT_PACKAGE=orvanta-firewall \
        /bin/sh "/var/lib/dpkg/info/orvanta-firewall.$1" "${@:2}" >"$WORK/$1.out" 2>&1
}
called() { grep -qxF -- "$1" "$R/calls"; }
calls() { tr '\n' ';' <"$R/calls"; }
no_call() { # PATTERN
    ! grep -q -- "$1" "$R/calls"
}

# Installed where systemd does not run.
maint postinst configure || fail "postinst configure failed: $(cat "$WORK/postinst.out")"
called "addgroup --quiet --system orvanta" || fail "postinst did not add the group: $(calls)"
grep -q '^orvanta:' "$R/etc/group" || fail "the group orvanta was not added"
grep -q 'adduser USER orvanta' "$WORK/postinst.out" ||
    fail "postinst does not say how to join the group: $(cat "$WORK/postinst.out")"
called "deb-systemd-helper enable $UNIT" || fail "postinst did not enable the unit: $(calls)"
no_call '^systemctl\|^deb-systemd-invoke' ||
    fail "postinst started the service without systemd: $(calls)"
ok "postinst without systemd: group added, joining explained, unit enabled, nothing started"

# Configured again where systemd runs: the group stays, the service starts.
mkdir -p "$R/run/systemd/system"
maint postinst configure || fail "postinst configure failed: $(cat "$WORK/postinst.out")"
no_call '^addgroup' || fail "postinst added the group twice: $(calls)"
[[ "$(grep -c '^orvanta:' "$R/etc/group")" == 1 ]] || fail "the group orvanta is there twice"
called "systemctl --system daemon-reload" || fail "postinst did not reload systemd: $(calls)"
called "deb-systemd-invoke start $UNIT" || fail "postinst did not start the service: $(calls)"
maint postinst configure 0.9 || fail "postinst configure 0.9 failed: $(cat "$WORK/postinst.out")"
called "deb-systemd-invoke restart $UNIT" || fail "an upgrade did not restart the service: $(calls)"
ok "postinst with systemd: the service is started, and restarted on an upgrade"

# --- the unpacked program at work ----------------------------------------------

# The program folder at its own place, in this sandbox only.
mount --bind "$R/opt" /opt || fail "cannot mount the unpacked /opt"
for tool in ovdemo ovecho; do
    [[ -x $BUILD/tools/$tool ]] || fail "no $BUILD/tools/$tool"
done
cp "$BUILD/tools/ovecho" "$BIN/server"
cp "$BUILD/tools/ovdemo" "$BIN/blocked"
cp "$BUILD/tools/ovdemo" "$BIN/unknown"
PORT=8080
printf '[RULES]\r\n%s=2\r\n%s=1\r\n' "$BIN/server" "$BIN/blocked" >"$PROG/Firewall.dat"
chmod 600 "$PROG/Firewall.dat"

ALERT='Orvanta Firewall'
windows() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | sort; }
nwindows() { [[ "$(windows "$1" | grep -c .)" == "$2" ]]; }
security() { cat "$PROG"/Logs/Security/* 2>/dev/null; }
traffic() { cat "$PROG"/Logs/Traffic/* 2>/dev/null; }

start_trayer || fail "no tray host"
start_service || fail "the unpacked service did not start: $(cat "$WORK/service.log")"
grep -qF "běží ve složce $PROG," "$WORK/service.log" ||
    fail "the service does not run from $PROG: $(cat "$WORK/service.log")"
[[ "$(stat -c %u:%g "$PROG/Logs")" == "0:$ADMIN_GID" ]] ||
    fail "the logs are not readable by the administrators' group: $(stat -c %u:%g "$PROG/Logs")"
start_windows
wait_for 150 connected_to_service "$FW" || fail "the windows did not connect: $(cat "$WORK/fw.log")"
[[ "$(readlink "/proc/$FW/exe")" == "$PROG/OV_FW" ]] || fail "the windows are not $PROG/OV_FW"
ok "the service runs from $PROG as root, the windows as the desktop user"

"${AS_USER[@]}" "$BIN/server" $PORT 127.0.0.1 >/dev/null 2>&1 &
SERVER=$!
listening() { ss -Hltn "sport = :$PORT" | grep -q .; }
wait_for 50 listening || fail "the server does not listen on port $PORT"
"${AS_USER[@]}" "$BIN/blocked" 127.0.0.1 $PORT 60000 >"$WORK/blocked.out" 2>&1 &
BLOCKED=$!
# The gate refuses the connection before it exists (connect() fails); a
# connection that got through anyway is cut.
stopped() { grep -qE "^(connect: Connection refused|connection ended: )" "$WORK/blocked.out"; }
wait_for 100 stopped || fail "the blocked program's connection was not refused: $(cat "$WORK/blocked.out")"
! grep -q "^answer: " "$WORK/blocked.out" ||
    fail "the blocked program reached the server: $(cat "$WORK/blocked.out")"
wait_for 50 eval 'traffic | grep -qF "Blocked - $BIN/blocked "' || fail "no \"Blocked\" traffic line"
running $BLOCKED || fail "the blocked program was frozen or killed (state $(state $BLOCKED))"
nwindows "$ALERT" 0 || fail "the blocked program was asked about"
ok "a program under rule Block is refused"

"${AS_USER[@]}" "$BIN/unknown" 127.0.0.1 $PORT 60000 >"$WORK/unknown.out" 2>&1 &
UNKNOWN=$!
wait_for 100 frozen $UNKNOWN || fail "the unknown program was not frozen (state $(state $UNKNOWN))"
wait_for 50 nwindows "$ALERT" 1 || fail "no question window appeared"
WIN=$(windows "$ALERT")
[[ "$(xprop -id "$WIN" _NET_WM_PID | awk '{print $3}')" == "$FW" ]] ||
    fail "the question window is not the windows' own"
security | grep -qF "Low - Neznámá aplikace \"$BIN/unknown\" se pokusila připojit k síti." ||
    fail "no \"Low\" line for the unknown program"
import -window root "$WORK/question.png" 2>/dev/null
python3 "$ROOT/tests/e2e/xclose.py" "$WIN"
wait_for 50 nwindows "$ALERT" 0 || fail "the close box did not close the question"
wait_for 50 running $UNKNOWN || fail "closing the question did not thaw the program"
ok "an unknown program is frozen and asked about"

kill "$FW" 2>/dev/null
wait "$FW" 2>/dev/null
stop_service TERM || fail "the service did not end on SIGTERM"
[[ $SERVICE_RC == 0 ]] || fail "the service ended with status $SERVICE_RC"
kill $BLOCKED $UNKNOWN $SERVER "$TRAYER" 2>/dev/null
wait $BLOCKED $UNKNOWN $SERVER 2>/dev/null
umount /opt || fail "cannot unmount the unpacked /opt"
ok "the service ends on SIGTERM"

# --- removal and purge ---------------------------------------------------------

rm -r "$R/run/systemd"
maint prerm remove || fail "prerm remove failed: $(cat "$WORK/prerm.out")"
[[ ! -s $R/calls ]] || fail "prerm acted without systemd: $(calls)"
mkdir -p "$R/run/systemd/system"
maint prerm remove || fail "prerm remove failed: $(cat "$WORK/prerm.out")"
called "deb-systemd-invoke stop $UNIT" || fail "prerm did not stop the service: $(calls)"

# What dpkg then does: the package's files go, the configuration files and
# the folders that still hold something stay.
awk '{print $6}' "$WORK/contents.txt" | sed 's|^\.||' | grep -v '/$' | grep -v '^/etc/' |
    while read -r f; do rm -f "$R$f"; done
awk '{print $6}' "$WORK/contents.txt" | sed 's|^\.||' | grep '/$' | sort -r |
    while read -r d; do rmdir "$R$d" 2>/dev/null; done
maint postrm remove || fail "postrm remove failed: $(cat "$WORK/postrm.out")"
called "deb-systemd-helper mask $UNIT" || fail "postrm did not mask the unit: $(calls)"
called "systemctl --system daemon-reload" || fail "postrm did not reload systemd: $(calls)"
[[ ! -e $R$PROG/ovfwd ]] || fail "the removal left the program"
grep -qF "$BIN/blocked=1" "$R$PROG/Firewall.dat" || fail "the removal did not keep the rules"
[[ -n "$(ls "$R$PROG/Logs/Traffic" "$R$PROG/Logs/Security" 2>/dev/null)" ]] ||
    fail "the removal did not keep the logs"
ok "removal stops the service and keeps the rules and the logs"

maint postrm purge || fail "postrm purge failed: $(cat "$WORK/postrm.out")"
called "deb-systemd-helper purge $UNIT" || fail "postrm did not purge the unit's state: $(calls)"
[[ ! -e $R$PROG ]] || fail "the purge left $PROG: $(ls -A "$R$PROG")"
[[ -d $R/usr/bin && -d $R/opt ]] || fail "the purge deleted more than the program folder"
ok "purge deletes the rules, the logs and the program folder"

umount -R "$R" && rm -rf --one-file-system "$WORK"
echo "$PASSED passed, 0 failed"
