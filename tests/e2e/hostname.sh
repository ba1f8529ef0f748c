#!/usr/bin/env bash
# The question names the host, end to end: the real firewall and windows
# under Xvfb, /etc/resolv.conf naming a responder of this script at
# 127.0.0.53 (a file bound over it in the sandbox's mount namespace only). A
# program no rule names looks a name up and connects: the lookup brings no
# question, the connection brings one window, held at the gate until "Ano".
# Saves the screen with the question as question-hostname.png in the folder
# given as the second argument (default: the work folder).
#
#   scripts/sandbox.sh --display bash tests/e2e/hostname.sh BUILD_DIR [OUT_DIR]
set -uo pipefail

source "$(dirname "$0")/lib.bash"
require_display_sandbox
BUILD=$(readlink -f "$1")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/ov-hostname.XXXXXX)
OUT=$(readlink -f "${2:-$WORK}")
chmod 755 "$WORK"
PROG="$WORK/prog"
BIN="$WORK/bin"
mkdir -p "$PROG" "$BIN"
chmod 755 "$BIN"
prepare_desktop_user
install_program || fail "cannot install the build"
PORT=8080
PYTHON=$(readlink -f /usr/bin/python3)
# The client: a copy of the interpreter under a name of its own, which no
# rule names; the responder runs on the interpreter itself, trusted.
cp "$PYTHON" "$BIN/lookup-client"
printf '[RULES]\r\n%s=2\r\n' "$PYTHON" >"$PROG/Firewall.dat"

printf 'nameserver 127.0.0.53\noptions attempts:1\n' >"$WORK/resolv.conf"
chmod 644 "$WORK/resolv.conf"
mount --bind "$WORK/resolv.conf" /etc/resolv.conf || fail "cannot bind over /etc/resolv.conf"
trap 'umount /etc/resolv.conf 2>/dev/null' EXIT

# The responder (A www.example.com -> 127.0.0.2, every other query: no
# records) and a server on port 8080 of every address; logs each query.
"$PYTHON" - "$PORT" >"$WORK/responder.log" 2>&1 <<'PY' &
import socket, struct, sys, threading
port = int(sys.argv[1])
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("0.0.0.0", port)); srv.listen(16)
held = []
def serve():
    while True:
        held.append(srv.accept()[0])
threading.Thread(target=serve, daemon=True).start()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.53", 53))
print("ready", flush=True)
while True:
    q, peer = u.recvfrom(1500)
    pos, labels = 12, []
    while q[pos]:
        labels.append(q[pos + 1:pos + 1 + q[pos]].decode().lower()); pos += 1 + q[pos]
    name, qtype = ".".join(labels), struct.unpack("!H", q[pos + 1:pos + 3])[0]
    print("query", name, qtype, flush=True)
    rec = b""
    if name == "www.example.com" and qtype == 1:
        rec = struct.pack("!HHHIH", 0xC00C, 1, 1, 300, 4) + socket.inet_aton("127.0.0.2")
    head = q[:2] + b"\x81\x80" + struct.pack("!HHHH", 1, 1 if rec else 0, 0, 0)
    u.sendto(head + q[12:pos + 5] + rec, peer)
PY
RESPONDER=$!
wait_for 50 grep -q ready "$WORK/responder.log" || fail "the responder did not start"

start_service || fail "the service did not start: $(cat "$WORK/service.log")"
start_windows
wait_for 100 connected_to_service "$FW" || fail "the windows did not connect"

windows() { xdotool search --onlyvisible --name '^Orvanta Firewall$' 2>/dev/null | sort; }
# Without a tray the main window shows at start, under the same title: the
# questions are the windows that come after it.
sleep 2
BEFORE=$(windows)
questions() { comm -13 <(echo "$BEFORE") <(windows) | grep -c .; }

# The lookup, then the connection.
"${AS_USER[@]}" env PYTHONHOME=/usr "$BIN/lookup-client" -c "
import socket, time
a = socket.getaddrinfo('www.example.com', $PORT, socket.AF_INET, socket.SOCK_STREAM)[0][4]
print('resolved', a[0], flush=True)
s = socket.create_connection(a)
print('connected', flush=True)
time.sleep(600)" >"$WORK/client.out" 2>&1 &
CLIENT=$!

one_question() { [[ "$(questions)" == 1 ]] && grep -q resolved "$WORK/client.out"; }
wait_for 200 one_question || fail "no question window (client: $(cat "$WORK/client.out"))"
grep -q "query www.example.com 1" "$WORK/responder.log" || fail "the responder had no query"
pass "the lookup passed unasked and the connection is asked about"
sleep 1
[[ "$(questions)" == 1 ]] || fail "more than one question"
grep -q connected "$WORK/client.out" && fail "the connection completed before the answer"
pass "one question; the connection waits for it"
import -window root "$OUT/question-hostname.png" 2>/dev/null && echo "screen: $OUT/question-hostname.png"
grep -F "Low - Neznámá aplikace \"$BIN/lookup-client\" se pokusila připojit k síti." \
    "$PROG"/Logs/Security/* >/dev/null || fail "no \"Low\" line for the client"
grep -F "(127.0.0.53, port 53) projdou bez dotazu" "$PROG"/Logs/Security/* >/dev/null ||
    fail "the security log does not name the resolvers"
pass "the security log keeps its lines and names the resolvers"

kill "$CLIENT" "$RESPONDER" 2>/dev/null
kill "$FW" 2>/dev/null
stop_service TERM
echo "all passed"
