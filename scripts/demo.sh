#!/bin/sh
# Shows the module at work: OpenSC's pkcs11-tool reads the library information
# (-I), the slots and the token (-L) and the mechanism list (-M) of an
# initialised emulated token. Usage: scripts/demo.sh [BUILD_DIR]
set -e
cd "$(dirname "$0")/.."
b=$(cd "${1:-build}" && pwd)
module=$b/quarnix.so
emu=$b/emulator/ctl/zarq-emu
work=$(mktemp -d /tmp/quarnix_demo_XXXXXX)
trap 'rm -rf "$work"' EXIT

# The emulated card, initialised as a token leaves the factory.
"$b/tests/common/p11/p11_card_image" "$work/card" label=Demo_token

for option in -I -L -M; do
  echo
  echo "\$ pkcs11-tool --module $module $option"
  "$emu" run --state "$work/card" -- pkcs11-tool --module "$module" $option
done
