#!/bin/sh
# Shows the module at work: OpenSC's pkcs11-tool reads the library information
# (-I), the slots and the token (-L) and the mechanism list (-M) of an
# initialised emulated token, then the token signs with an RSA key that openssl
# verifies, and encrypts and decrypts with an AES key on the card.
# Usage: scripts/demo.sh [BUILD_DIR]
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

# One pkcs11-tool call on the emulated token, shown as it is typed.
tool() {
  echo
  echo "\$ pkcs11-tool --login --pin 12345678 $*"
  "$emu" run --state "$work/card" -- pkcs11-tool --module "$module" --login --pin 12345678 "$@"
}

openssl genrsa -out "$work/rsa.pem" 2048 2>/dev/null
openssl rsa -in "$work/rsa.pem" -outform DER -out "$work/rsa.der" 2>/dev/null
openssl rsa -in "$work/rsa.pem" -pubout -out "$work/rsa.pub.pem" 2>/dev/null
echo "Signed and encrypted on the emulated token." > "$work/data"
tool --write-object "$work/rsa.der" --type privkey --id 02 --label demo-rsa
tool --sign -m SHA256-RSA-PKCS --id 02 -i "$work/data" -o "$work/data.sig"
echo
echo "\$ openssl dgst -sha256 -verify rsa.pub.pem -signature data.sig data"
openssl dgst -sha256 -verify "$work/rsa.pub.pem" -signature "$work/data.sig" "$work/data"

head -c 16 /dev/urandom > "$work/aes.key"
iv=000102030405060708090a0b0c0d0e0f
tool --write-object "$work/aes.key" --type secrkey --key-type AES:16 --id 04 --label demo-aes --usage-decrypt
tool --encrypt -m AES-CBC-PAD --iv $iv --id 04 -i "$work/data" -o "$work/data.enc"
tool --decrypt -m AES-CBC-PAD --iv $iv --id 04 -i "$work/data.enc" -o "$work/data.dec"
echo
cmp "$work/data" "$work/data.dec" && echo "AES round trip on the token: the plaintext came back"
