#!/bin/sh
# Installs the dependencies, builds everything, and shows the module at work
# with real PKCS#11 clients against the emulated token, then starts the token
# manager against it.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
scripts/demo.sh build
scripts/manager-demo.sh build
