#!/usr/bin/env bash
# Starts the project's own test account service (tests/support/fake_cloud_server.py)
# and its OpenID peer (tests/support/oidc-peer) on 127.0.0.1, so that the
# personal account can be tried on one computer, then runs until Ctrl+C (or
# until one of them ends).
#
# Its address and its test certificate authority are kept in a state folder
# ($XDG_STATE_HOME/tarnwick-account-test-service, else
# ~/.local/state/tarnwick-account-test-service): the first start picks a free
# port and makes the authority (valid a year), every later start uses both
# again, so one build made against it keeps working across restarts. What
# the service holds (accounts, devices, vaults) stays in memory and is gone
# at each stop. Remove the folder to start over (a new port and authority:
# configure the build again).
#
# Needs what `make test` needs for the account tests: /usr/bin/python3 with
# python3-cryptography, node with the peer's npm packages and openssl
# (scripts/setup.sh installs them).
#
#   scripts/account-test-service.sh             start the service
#   scripts/account-test-service.sh --options   print the build options for it
#                                               (making the state if needed)
#                                               and end
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
python=/usr/bin/python3
peer="$root/tests/support/oidc-peer"
state="${XDG_STATE_HOME:-$HOME/.local/state}/tarnwick-account-test-service"

fail() {
  echo "account-test-service: $*" >&2
  exit 1
}

mode=start
case "${1:-}" in
  "") ;;
  --options) mode=options ;;
  *) fail "unknown argument $1 (none, or --options)" ;;
esac

command -v openssl >/dev/null || fail "openssl is not installed"
[ -x "$python" ] || fail "Debian's /usr/bin/python3 is not installed"

# The state: the port, the authority and the front's certificate for
# 127.0.0.1 signed by it. Made when missing; a certificate that ends within
# a day is made again (a new authority needs the build configured again).
umask 077
mkdir -p "$state"
valid_for_a_day() {
  [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend 86400 >/dev/null 2>&1
}
if ! valid_for_a_day "$state/authority.pem" || [ ! -s "$state/authority.key" ]; then
  rm -f "$state/front.pem" "$state/front.key"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$state/authority.key" -out "$state/authority.pem" -days 365 \
    -subj "/CN=Tarnwick test authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null \
    || fail "openssl could not make the test authority"
  echo "account-test-service: made a new test authority in $state (configure the build again)" >&2
fi
if ! valid_for_a_day "$state/front.pem" || [ ! -s "$state/front.key" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$state/front.key" -out "$state/front.pem" -days 364 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" -addext "basicConstraints=critical,CA:FALSE" \
    -addext "extendedKeyUsage=serverAuth" -CA "$state/authority.pem" -CAkey "$state/authority.key" 2>/dev/null \
    || fail "openssl could not make the service's certificate"
fi
chmod 644 "$state/authority.pem"
if ! grep -qxE '[0-9]{1,5}' "$state/port" 2>/dev/null; then
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' \
    >"$state/port.new" || fail "no free port on 127.0.0.1"
  mv "$state/port.new" "$state/port"
fi
cloud_port="$(cat "$state/port")"
origin="https://127.0.0.1:$cloud_port"
issuer="$origin/tarnwick-auth/realms/tarnwick"
options="-DTARNWICK_CLOUD_BASE_URL=$origin -DTARNWICK_CLOUD_API_ISSUER=$issuer -DTARNWICK_CLOUD_TEST_AUTHORITY=$state/authority.pem"

if [ "$mode" = options ]; then
  echo "$options"
  exit 0
fi

"$python" -c "import cryptography" 2>/dev/null || fail "python3-cryptography is not installed (run scripts/setup.sh)"
command -v node >/dev/null || fail "node is not installed (run scripts/setup.sh)"
[ -f "$peer/node_modules/oidc-provider/package.json" ] || fail "the peer's npm packages are missing (run scripts/setup.sh)"

dir="$(mktemp -d -t tarnwick-account-service.XXXXXX)"
cloud_pid=""
peer_pid=""
cleanup() {
  trap - EXIT INT TERM
  # Closing their input ends both; a kill only for one that does not.
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in $peer_pid $cloud_pid; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits for the line "port N" in a process's output file and prints N.
port_of() {
  local output="$1" pid="$2" line
  for _ in $(seq 1 600); do
    line="$(head -n 1 "$output" 2>/dev/null || true)"
    case "$line" in
      port\ *) echo "${line#port }"; return 0 ;;
    esac
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Both read commands on standard input and stop at its end: each gets a pipe
# this script holds open.
mkfifo "$dir/cloud.in" "$dir/peer.in"
"$python" "$root/tests/support/fake_cloud_server.py" --cert "$state/front.pem" --key "$state/front.key" \
  --port "$cloud_port" <"$dir/cloud.in" >"$dir/cloud.out" 2>"$dir/cloud.err" &
cloud_pid=$!
exec 3>"$dir/cloud.in"
if ! port_of "$dir/cloud.out" "$cloud_pid" >/dev/null; then
  cat "$dir/cloud.err" >&2
  fail "the test account service did not start on port $cloud_port (is another one running? Stop it, or remove $state to choose another port, then configure the build again)"
fi

node "$peer/peer.mjs" --public-origin "$origin" <"$dir/peer.in" >"$dir/peer.out" &
peer_pid=$!
exec 4>"$dir/peer.in"
peer_port="$(port_of "$dir/peer.out" "$peer_pid")" || fail "the OpenID peer did not start"
echo "{\"do\":\"peer\",\"port\":$peer_port}" >&3

cat <<EOF
The test account service listens on $origin, its OpenID peer behind it
(issuer $issuer; its test user signs in without a password page). Its
port and test authority are kept in $state
and stay the same at the next start; what it holds (accounts, devices,
vaults) is kept in memory and is gone when it stops.

Build against it once (the normal build folder, its deployment switched
to this service's; \`make build\` switches it back; the build trusts the
test authority for this service alone):

   make account-build

or by hand:

   cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
     $options
   cmake --build "$root/build" --target tarnwick

Then start "$root/build/src/app/tarnwick" (or \`make account-run\`)
in a desktop session with a browser and an unlocked keyring, and press 登录
on the sidebar's account card. The browser warns once about the test
authority: accept it for $origin, or import
$state/authority.pem
as an authority in the browser. A second computer can be tried as a second
user of this one.

Ctrl+C stops both.
EOF

wait -n "$cloud_pid" "$peer_pid" || true
fail "the test account service or its peer ended"
