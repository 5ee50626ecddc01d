#!/bin/sh
# Real PKCS#11 clients against the module and the emulated token:
# pkcs11-tool -I, -L (empty bus and with the token), -M (full and empty card
# lists), p11tool --list-tokens and a PyKCS11 script. Usage: smoke_clients.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")" && pwd)
module=$build/quarnix.so
emu=$build/emulator/ctl/zarq-emu
image=$build/tests/common/p11/p11_card_image
work=$(mktemp -d /tmp/qx_p11_smoke_XXXXXX)
trap 'rm -rf "$work"' EXIT

# A client built without AddressSanitizer needs its runtime first when the
# module (and the USB stand-in) carry it.
sanitized=0
if ldd "$module" | grep -q libasan; then
  sanitized=1
  LD_PRELOAD=$(gcc -print-file-name=libasan.so)
  ASAN_OPTIONS=detect_leaks=0
  export LD_PRELOAD ASAN_OPTIONS
fi

fail() { echo "FAIL: $*"; exit 1; }
expect() { # FILE TEXT...
  f=$1; shift
  for t in "$@"; do grep -qF -- "$t" "$f" || { cat "$f"; fail "missing '$t'"; }; done
}

"$image" "$work/full" label=Smoke_token
"$image" "$work/empty" label=Smoke_token mechanisms=empty

# With no token the bus is empty: slot 1 is listed, empty.
env -u ZARQ_EMU_SOCKET LD_LIBRARY_PATH="$build/emulator/usbshim" pkcs11-tool --module "$module" -L >"$work/l0" 2>&1 \
  || { cat "$work/l0"; fail "pkcs11-tool -L on an empty bus"; }
expect "$work/l0" "QX SLOT 1" "(empty)"

"$emu" run --state "$work/full" -- pkcs11-tool --module "$module" -I >"$work/i" 2>&1 || { cat "$work/i"; fail "-I"; }
expect "$work/i" "Cryptoki version 2.40" "Quorvex Technologies Co., Ltd." "Varnstone PKCS#11 Library. (ver 1.20)"

"$emu" run --state "$work/full" -- pkcs11-tool --module "$module" -L >"$work/l" 2>&1 || { cat "$work/l"; fail "-L"; }
expect "$work/l" "QX SLOT 1" "token label        : Smoke_token" "token model        : aRuneZarq" \
  "serial num         : 5A51000000000001"

"$emu" run --state "$work/full" -- pkcs11-tool --module "$module" -M >"$work/m" 2>&1 || { cat "$work/m"; fail "-M"; }
expect "$work/m" "RSA-PKCS-KEY-PAIR-GEN, keySize={1024,2048}" "ECDSA-KEY-PAIR-GEN, keySize={192,256}" "SHA256, digest"
[ "$(grep -c '^  ' "$work/m")" -eq 53 ] || { cat "$work/m"; fail "-M: not 53 mechanisms for the full card list"; }

"$emu" run --state "$work/empty" -- pkcs11-tool --module "$module" -M >"$work/me" 2>&1 || { cat "$work/me"; fail "-M empty"; }
expect "$work/me" "RSA-PKCS-KEY-PAIR-GEN, keySize={512,2048}"
grep -q "ECDSA" "$work/me" && fail "-M: EC mechanisms for a card that lists none"
[ "$(grep -c '^  ' "$work/me")" -eq 46 ] || { cat "$work/me"; fail "-M: not 46 mechanisms for the empty card list"; }

# p11tool with the AddressSanitizer runtime preloaded hangs in its own exit
# (p11-kit's clean-up), whatever module it loads: checked in plain builds only.
if [ "$sanitized" = 1 ]; then
  echo "p11tool: skipped in the sanitizer build (p11tool cannot exit with the ASan runtime preloaded)"
else
  "$emu" run --state "$work/full" -- p11tool --provider "$module" --list-tokens >"$work/p" 2>&1 || { cat "$work/p"; fail "p11tool"; }
  expect "$work/p" "Label: Smoke_token" "Serial: 5A51000000000001" "Manufacturer: Varnstone"
fi

python=python3
for p in /usr/bin/python3 python3; do
  if "$p" -c "import PyKCS11" 2>/dev/null; then python=$p; break; fi
done
"$emu" run --state "$work/full" -- "$python" "$src/smoke_pykcs11.py" "$module" Smoke_token 53 >"$work/py" 2>&1 \
  || { cat "$work/py"; fail "PyKCS11"; }
cat "$work/py"
echo "smoke clients: all passed"
