#!/usr/bin/env bash
# The sandboxed demonstration (started by scripts/run.sh inside scripts/sandbox.sh --tray):
# the firewall from a copy of the program folder, its service as root and
# its windows as an unprivileged desktop user, an echo server it trusts, and
# a demonstration client of that user that it has never seen, so that the
# client is frozen and asked about. Screenshots every few seconds and copies
# of the logs go to the output folder; Ctrl-C ends the service the orderly
# way (it thaws what it froze) and then everything else.
#
#   demo.sh PROGRAM_DIR BUILD_DIR OUTPUT_DIR
set -uo pipefail
program_src="$1"
build="$2"
out="$3"
[[ "${OV_IN_SANDBOX:-}" == 1 ]] || { echo "demo.sh runs only inside scripts/sandbox.sh" >&2; exit 2; }

# The desktop user, the service's and the windows' start-up.
source "$(dirname "$(readlink -f "$0")")/../tests/e2e/lib.bash"

KEEP_SCREENS=100 # the newest screenshots kept
# The service starts only from a folder that root owns all the way up, so
# the program folder is a copy in a fresh folder of its own under /tmp.
WORK=$(mktemp -d /tmp/ov-demo.XXXXXX)
chmod 755 "$WORK"
PROG="$WORK/program"
prog="$PROG"
mkdir -p "$out"
# What an earlier run left.
rm -rf "$out/program"
rm -f "$out"/screen-*.png "$out"/traffic.log "$out"/security.log "$out"/firewall.log \
    "$out"/service.log "$out"/ovecho.log "$out"/ovdemo.log
cp -r "$program_src" "$prog"
# Nothing of an earlier run of the copied folder: its freezes or its logs.
rm -rf "$prog/.frozen" "$prog/Logs"
chown -R root:root "$prog"
chmod -R go-w "$prog"
cp "$build/tools/ovdemo" "$build/tools/ovecho" "$prog/"
prepare_desktop_user

# The demonstration client is installed as a desktop program would be: a
# desktop entry in the system's application folder and a record in the
# package database, so that the firewall names it as the desktop does.
# Both folders are replaced by private ones inside the sandbox only.
mount -t tmpfs -o mode=0755 tmpfs /usr/share/applications
cat >/usr/share/applications/orvanta-demo.desktop <<ENTRY
[Desktop Entry]
Type=Application
Name=Orvanta Demo Client
Name[cs]=Ukázkový klient
Exec=$prog/ovdemo 127.0.0.1 8080
Terminal=true
ENTRY
mount -t tmpfs -o mode=0755 tmpfs /var/lib/dpkg
mkdir -p /var/lib/dpkg/info
cat >/var/lib/dpkg/status <<RECORD
Package: orvanta-demo
Status: install ok installed
Architecture: amd64
Version: 1.0.0-1
Description: demonstration client of the firewall

RECORD
echo "$prog/ovdemo" >/var/lib/dpkg/info/orvanta-demo.list
chmod 644 /usr/share/applications/orvanta-demo.desktop /var/lib/dpkg/status \
    /var/lib/dpkg/info/orvanta-demo.list

# The echo server is a program the user already trusts.
printf '[RULES]\n%s=2\n' "$prog/ovecho" >"$prog/Firewall.dat"

# A background, so that the black windows stand out in the screenshots.
display -window root -size 1280x800 gradient:'#2b4a6b-#0e1a28' >/dev/null 2>&1 || true

copy_logs() {
    cat "$prog"/Logs/Traffic/* >"$out/traffic.log" 2>/dev/null
    cat "$prog"/Logs/Security/* >"$out/security.log" 2>/dev/null
    cp "$WORK/service.log" "$out/service.log" 2>/dev/null
    cp "$WORK/fw.log" "$out/firewall.log" 2>/dev/null
}

"${AS_USER[@]}" "$prog/ovecho" 8080 127.0.0.1 >"$out/ovecho.log" 2>&1 &
if ! start_service; then
    echo "The firewall's service did not start:" >&2
    cat "$WORK/service.log" >&2
    exit 1
fi
svc=$SERVICE
start_windows
fw=$FW
for _ in $(seq 1 100); do
    xwininfo -root -tree 2>/dev/null | grep -q '"OV_FW"' && break
    sleep 0.1
done
echo "The firewall runs: its service as root, its windows as user $DESKTOP_UID;"
echo "its icon is in the tray (bottom right of the screenshots)."
"${AS_USER[@]}" "$prog/ovdemo" 127.0.0.1 8080 3000 >"$out/ovdemo.log" 2>&1 &
demo=$!
echo "The demonstration program connects to the echo server every few seconds."

stop() {
    trap '' INT TERM
    echo
    # The service's own exit thaws every program it froze.
    kill -TERM "$svc" 2>/dev/null
    for _ in $(seq 1 50); do
        kill -0 "$svc" 2>/dev/null || break
        sleep 0.1
    done
    if [[ "$(state "$demo")" == T ]]; then
        echo "The demonstration program was still frozen; continuing it."
        kill -CONT "$demo" 2>/dev/null
    else
        echo "The firewall ended and the demonstration program runs again."
    fi
    kill -TERM "$fw" 2>/dev/null
    copy_logs
    rm -rf "$WORK"
    echo "Screenshots: $out/screen-*.png"
    echo "Logs: $out/traffic.log, $out/security.log, $out/service.log and $out/firewall.log"
    exit 0
}
trap stop INT TERM

n=0
told=0
while kill -0 "$svc" 2>/dev/null && kill -0 "$fw" 2>/dev/null; do
    asked=0
    [[ "$(state "$demo")" == T ]] &&
        xdotool search --onlyvisible --name '^Orvanta Firewall$' >/dev/null 2>&1 && asked=1
    shot="$out/$(printf 'screen-%04d.png' "$n")"
    import -window root "$shot" 2>/dev/null
    ((n >= KEEP_SCREENS)) && rm -f "$out/$(printf 'screen-%04d.png' $((n - KEEP_SCREENS)))"
    copy_logs
    if [[ $told == 0 && $asked == 1 ]]; then
        echo "The demonstration program is frozen and the question window is open: $shot"
        echo "Press Ctrl-C to stop."
        told=1
    fi
    n=$((n + 1))
    sleep 3 &
    wait $!
done
copy_logs
kill -TERM "$svc" "$fw" 2>/dev/null
echo "The firewall ended."
