#!/bin/sh
# Installs the Debian 12 packages the build, the tests and the real clients
# need, those that are missing only. Nothing missing: nothing to do, for any
# user. Otherwise root installs them; another user is told which and how, and
# they are installed through sudo where there is one.
set -e
packages="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  libmbedtls-dev libssl-dev openssl libtinyxml-dev libusb-dev uuid-dev libexpat1-dev
  libp11-kit-dev libgtest-dev libgmock-dev googletest
  opensc p11-kit gnutls-bin libengine-pkcs11-openssl python3 python3-cryptography python3-pykcs11 util-linux softhsm2
  libwxgtk3.2-dev wx-common xvfb xauth xdotool x11-utils imagemagick fonts-wqy-zenhei libx11-dev libxfixes-dev"

missing=
for package in $packages; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  case $status in
    ii*) ;;
    *) missing="$missing $package" ;;
  esac
done
[ -n "$missing" ] || exit 0

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" = 0 ]; then
  apt-get update -qq
  # shellcheck disable=SC2086 # one word per package
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
  exit 0
fi

echo "These packages are missing:$missing" >&2
echo "Root installs them with:" >&2
echo "  apt-get update && apt-get install --no-install-recommends$missing" >&2
if ! command -v sudo >/dev/null 2>&1; then
  echo "There is no sudo here: install them as root, then run this again." >&2
  exit 1
fi
echo "Installing them with sudo." >&2
# shellcheck disable=SC2086 # one word per package
if ! sudo apt-get update -qq || ! sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null; then
  echo "sudo could not install them: install them as root, then run this again." >&2
  exit 1
fi
