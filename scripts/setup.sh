#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tarnwick needs
# ("setup.sh fuzz": the same with clang for make fuzz, without the test peers' npm packages).
# Idempotent: asks dpkg what is already there and calls apt only for what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build make pkg-config ccache git
  # Qt 6 and async
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev qcoro-qt6-dev
  qt6-qpa-plugins qt6-svg-dev qt6-translations-l10n
  # data, crypto, secrets
  nlohmann-json3-dev libssl-dev libsecret-1-dev libsqlite3-dev
  # the account's HTTPS client (libcurl over OpenSSL), and the HTTP/2 server
  # its transport test meets (nghttpd)
  libcurl4-openssl-dev nghttp2-server
  # Unicode's character tables and spoof checker
  libicu-dev
  # the redaction table's linear-time matcher
  libre2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  gnome-keyring dbus dbus-bin dbus-daemon libsecret-tools
  # the keyring's prompt library: the tests' stand-in for the desktop's
  # unlock prompt (tests/support/KeyringPrompter.cpp) is built on it
  libgcr-3-dev
  # the X server the benchmarks of drawn windows run under (xwininfo for the
  # start-up benchmark)
  xvfb xauth x11-utils
  # SSH: the embedded client, the system client path and the loopback test server
  # (pkill and pgrep, which the test fixtures and the systemd peer's script use)
  libssh-dev openssh-client openssh-server sshpass sudo procps
  # crontab, which the background collector's tests install and remove lines with
  cron
  # the systemd peer of the integration tests (scripts/systemd-peer.sh): a
  # Debian root file system booted in a container, cached as a zstd tarball
  systemd-container debootstrap zstd
  # the private Docker Engine of the Docker tests (tests/support/
  # DockerPeerFixture) and the static busybox its tiny image is made of
  docker.io busybox-static
  # the full-screen program the loopback terminal test drives
  less
  # the fake Proxmox VE API server and the fake model provider of the tests:
  # Python's standard library, certificates made with the openssl program;
  # curl, which the model stream benchmark compares with
  python3 openssl curl
  # the fake cloud service of the account tests checks Ed25519 proofs and
  # RS256 tokens with it (Debian's /usr/bin/python3)
  python3-cryptography
  # the tests' own Secret Service that prompts (tests/support/
  # prompting_secret_service.py): D-Bus and the GLib main loop for Debian's
  # /usr/bin/python3
  python3-dbus python3-gi
  # the OpenID provider of the sign-in tests (tests/support/oidc-peer): the
  # npm package oidc-provider on node; npm is added below when no npm is on
  # the machine (a node build of another origin brings its own)
  nodejs
  # websockets (the terminal engine, libvterm, is built from third_party/)
  qt6-websockets-dev
  # Proxmox consoles: the web engine and its channel, noVNC (bundled into the
  # program's resources at build time) and the VNC server of the console tests
  # and benchmark with the tool that writes its password file (vncpasswd)
  qt6-webengine-dev qt6-webchannel-dev novnc tigervnc-standalone-server tigervnc-tools
  # remote desktops: FreeRDP 2 (the client library), its shadow server as the
  # test peer (winpr-hash writes the NLA test's user file), xfreerdp for the
  # benchmark's comparison, xdotool to draw and type on the shadowed display
  freerdp2-dev freerdp2-shadow-x11 freerdp2-x11 winpr-utils xdotool
  # the RDP test peer with display control (dynamic resolution): xrdp in front
  # of TigerVNC's Xvnc, started by the test itself on loopback
  xrdp
  # the tests' small X client on the shadowed display (draws, reads keys)
  libx11-dev
  # screenshots of the program's windows under Xvfb (import)
  imagemagick
  # text recognition of the assistant's attached images (Simplified and
  # Traditional Chinese, English, Japanese, Korean)
  libtesseract-dev tesseract-ocr-eng tesseract-ocr-chi-sim tesseract-ocr-chi-tra
  tesseract-ocr-jpn tesseract-ocr-kor
  # fonts
  fonts-noto-cjk fonts-dejavu-core
  # icons (symbolic SVGs bundled into the program at build time)
  breeze-icon-theme adwaita-icon-theme
)

if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

# make fuzz builds the program's libraries too: what the build needs, and
# clang with libFuzzer and the sanitizer runtimes.
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

# The OpenID peer's npm packages, exactly as its lockfile names them;
# skipped while node_modules was made from the lockfile as it stands.
install_oidc_peer() {
  local peer
  peer="$(cd "$(dirname "$0")/.." && pwd)/tests/support/oidc-peer"
  local stamp="$peer/node_modules/.tarnwick-lockfile.sha256"
  local wanted
  wanted=$(sha256sum "$peer/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    return 0
  fi
  echo "Installing the OpenID peer's npm packages"
  (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$wanted" >"$stamp"
}

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The package enables and starts xrdp's system service (all interfaces, port
# 3389); the tests need only the program, so the service stays off.
if [ ${#missing[@]} -ne 0 ] && printf '%s\n' "${missing[@]}" | grep -qx xrdp; then
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now xrdp xrdp-sesman >/dev/null 2>&1 || true
  else
    $SUDO service xrdp stop >/dev/null 2>&1 || true
  fi
fi

if [ "${1:-}" != "fuzz" ]; then
  install_oidc_peer
fi
