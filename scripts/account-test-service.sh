#!/usr/bin/env bash
# Starts the project's own test account service (tests/support/fake_cloud_server.py)
# and its OpenID peer (tests/support/oidc-peer) on 127.0.0.1, so that the
# personal account can be tried on one computer. Prints the two build options
# that point a build at them and the test authority whose certificate the
# service's TLS front carries, then runs until Ctrl+C (or until one of them
# ends). Everything it makes lives in a temporary folder removed at the end;
# nothing is installed.
#
# Needs what `make test` needs for the account tests: /usr/bin/python3 with
# python3-cryptography, node with the peer's npm packages and openssl
# (scripts/setup.sh installs them).
#
#   scripts/account-test-service.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
python=/usr/bin/python3
peer="$root/tests/support/oidc-peer"

fail() {
  echo "account-test-service: $*" >&2
  exit 1
}

[ -x "$python" ] || fail "Debian's /usr/bin/python3 is not installed"
"$python" -c "import cryptography" 2>/dev/null || fail "python3-cryptography is not installed (run scripts/setup.sh)"
command -v node >/dev/null || fail "node is not installed (run scripts/setup.sh)"
[ -f "$peer/node_modules/oidc-provider/package.json" ] || fail "the peer's npm packages are missing (run scripts/setup.sh)"
command -v openssl >/dev/null || fail "openssl is not installed"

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

# A test authority and the front's certificate for 127.0.0.1, signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$dir/authority.key" -out "$dir/authority.pem" -days 2 \
  -subj "/CN=Tarnwick test authority" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$dir/front.key" -out "$dir/front.pem" -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -addext "basicConstraints=critical,CA:FALSE" \
  -addext "extendedKeyUsage=serverAuth" -CA "$dir/authority.pem" -CAkey "$dir/authority.key" 2>/dev/null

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
"$python" "$root/tests/support/fake_cloud_server.py" --cert "$dir/front.pem" --key "$dir/front.key" \
  <"$dir/cloud.in" >"$dir/cloud.out" &
cloud_pid=$!
exec 3>"$dir/cloud.in"
cloud_port="$(port_of "$dir/cloud.out" "$cloud_pid")" || fail "the test account service did not start"
origin="https://127.0.0.1:$cloud_port"

node "$peer/peer.mjs" --public-origin "$origin" <"$dir/peer.in" >"$dir/peer.out" &
peer_pid=$!
exec 4>"$dir/peer.in"
peer_port="$(port_of "$dir/peer.out" "$peer_pid")" || fail "the OpenID peer did not start"
echo "{\"do\":\"peer\",\"port\":$peer_port}" >&3

cp "$dir/authority.pem" "$dir/tarnwick-test-authority.crt"
cat <<EOF
The test account service listens on $origin, its OpenID peer behind it
(issuer $origin/tarnwick-auth/realms/tarnwick; its test user signs in
without a password page). It keeps everything in memory: a restart of
this script starts a new, empty account service.

1. Build against it (a build folder of its own keeps your normal build):

   cmake -S "$root" -B "$root/build-account" -G Ninja \\
     -DTARNWICK_CLOUD_BASE_URL=$origin \\
     -DTARNWICK_CLOUD_API_ISSUER=$origin/tarnwick-auth/realms/tarnwick
   cmake --build "$root/build-account" --target tarnwick

2. The program trusts only the system's certificate authorities. Trust
   the test authority while you try, and remove it afterwards:

   sudo cp "$dir/tarnwick-test-authority.crt" /usr/local/share/ca-certificates/
   sudo update-ca-certificates
   # afterwards:
   sudo rm /usr/local/share/ca-certificates/tarnwick-test-authority.crt
   sudo update-ca-certificates --fresh

   (The authority is made anew at every start of this script and lives
   two days.)

3. Start "$root/build-account/src/app/tarnwick" in a desktop session with a
   browser and an unlocked keyring, and press 登录 on the sidebar's account
   card. A second computer can be tried as a second user of this one.

Ctrl+C stops both and removes $dir.
EOF

wait -n "$cloud_pid" "$peer_pid" || true
fail "the test account service or its peer ended"
