#!/usr/bin/env bash
# The sandboxed demonstration (started by scripts/run.sh inside scripts/sandbox.sh):
# the firewall from a copy of the program folder, an echo server it trusts,
# and a demonstration client that it has never seen.
#
#   demo.sh PROGRAM_DIR BUILD_DIR OUTPUT_DIR
set -uo pipefail
program_src="$1"
build="$2"
out="$3"
[[ "${OV_IN_SANDBOX:-}" == 1 ]] || { echo "demo.sh runs only inside scripts/sandbox.sh" >&2; exit 2; }

prog="$out/program"
rm -rf "$prog"
cp -a "$program_src" "$prog"
cp "$build/tools/ovdemo" "$build/tools/ovecho" "$prog/"

# The echo server is a program the user already trusts.
printf '[RULES]\n%s=2\n' "$prog/ovecho" > "$prog/Firewall.dat"

"$prog/ovecho" 8080 127.0.0.1 > "$out/ovecho.log" 2>&1 &
"$prog/OV_FW" > "$out/firewall.log" 2>&1 &
fw=$!
sleep 3
"$prog/ovdemo" 127.0.0.1 8080 3000 > "$out/ovdemo.log" 2>&1 &

stop() {
    # Ask the firewall to end (it thaws what it froze), then end everything.
    kill -TERM "$fw" 2>/dev/null
    sleep 1
    pkill -CONT -f "$prog/ovdemo" 2>/dev/null
    echo
    echo "Logs: $prog/Logs/Traffic and $prog/Logs/Security; screenshots: $out/screen-*.png"
    exit 0
}
trap stop INT TERM

n=0
while kill -0 "$fw" 2>/dev/null; do
    import -window root "$out/$(printf 'screen-%03d.png' "$n")" 2>/dev/null
    n=$((n + 1))
    sleep 3
done
echo "The firewall ended."
