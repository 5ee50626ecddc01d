#!/bin/sh
# Installs every Debian 12 package the build, the tests and the real clients need.
set -e
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format \
  libmbedtls-dev libssl-dev openssl libtinyxml-dev libusb-dev uuid-dev libexpat1-dev \
  libp11-kit-dev libgtest-dev libgmock-dev googletest \
  opensc p11-kit gnutls-bin libengine-pkcs11-openssl python3 python3-cryptography python3-pykcs11 util-linux softhsm2 \
  libwxgtk3.2-dev wx-common xvfb xauth xdotool x11-utils imagemagick fonts-wqy-zenhei libx11-dev libxfixes-dev \
  >/dev/null
