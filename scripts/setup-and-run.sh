#!/bin/sh
# Installs the dependencies, builds everything, and shows the module at work
# with real PKCS#11 clients against the emulated token.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
scripts/demo.sh build
