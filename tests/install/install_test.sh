#!/bin/sh
# Installs the build into a scratch prefix, then: the install manifest names
# every file and link installed, pkcs11-tool lists the emulated token through
# the installed module and reader list, p11-kit finds the module through the
# installed module file, the manager's links lead to its editions, its
# language files and the module, and the udev rule opens the reader list's
# devices to their users only. A staged install (DESTDIR) under /usr and under
# /usr/local puts the module file and the rule where p11-kit and udev read
# them for that prefix, lists every entry without the stage, as CMake lists
# its own, and an uninstall from that list leaves nothing behind.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/usr
cmake --install "$build" --prefix "$prefix" >/dev/null

module=$(find "$prefix/lib" -path '*/pkcs11/quarnix.so')
list=$prefix/share/aRuneZarq/Info.plist
modfile=$prefix/share/p11-kit/modules/quarnix.module
emu=$build/emulator/ctl/zarq-emu
rule=70-arune-zarq.rules
fail() { echo "install_test: $*" >&2; exit 1; }

# The identifiers of one key of the reader list, as udev reads them from sysfs
# ("0x3A7D" -> "3a7d"), "|"-separated.
listed_ids() {
  sed -n "/<key>$1<\/key>/,/<\/array>/s/.*<string>0x\([0-9A-Fa-f]*\)<\/string>.*/\1/p" \
    "$list" | tr 'A-F' 'a-f' | paste -sd'|'
}
# The rule in udev's syntax (each line comma-separated KEY OP "VALUE" items,
# each GOTO's label present), giving the reader list's devices to the group
# and the seat's user with no access for others.
check_rule() {
  [ -f "$1" ] || fail "no udev rule at $1"
  item='[A-Z]+(\{[A-Za-z_]+\})?(==|!=|\+=|-=|:=|=)"[^"]*"'
  bad=$(grep -Ev "^(#.*|($item)(, ($item))*)?\$" "$1") || true
  [ -z "$bad" ] || fail "not a udev rule line in $1: $bad"
  for label in $(sed -n 's/.*GOTO="\([^"]*\)".*/\1/p' "$1" | sort -u); do
    grep -qx "LABEL=\"$label\"" "$1" || fail "no LABEL for GOTO $label in $1"
  done
  devices="ATTR{idVendor}==\"$(listed_ids ifdVendorID)\", ATTR{idProduct}==\"$(listed_ids ifdProductID)\""
  grep -qxF "$devices, MODE=\"0660\", GROUP=\"zarq\", TAG+=\"uaccess\"" "$1" ||
    fail "$1 does not give $devices to group zarq and the seat's user alone"
}

[ -n "$module" ] || fail "no module installed"

# An uninstall removes what the manifest names: a file or link left out of it
# would stay behind (a module file naming a removed module).
find "$prefix" ! -type d | sort >"$scratch/installed"
sort -u "$build/install_manifest.txt" >"$scratch/listed"
missing=$(comm -23 "$scratch/installed" "$scratch/listed")
[ -z "$missing" ] || fail "installed but not in install_manifest.txt: $missing"
grep -qx "module: $module" "$modfile" || fail "module file does not name $module"
grep -q '<string>0x3A7D</string>' "$list" || fail "reader list lacks the vendor identifier"
check_rule "$prefix/lib/udev/rules.d/$rule"

listing=$(QX_READER_LIST=$list "$emu" run -- pkcs11-tool --module "$module" -L)
echo "$listing" | grep -q 'token label *: ' || fail "pkcs11-tool sees no token: $listing"

if [ -f "$build/certdeck" ]; then
  for program in certdeck certdeck_user; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program does not lead to the edition"
    dir=$(dirname "$(readlink -f "$prefix/bin/$program")")
    [ -f "$dir/lang/certdeck_1033.lng" ] || fail "no language files beside $program"
    [ "$(readlink -f "$dir/quarnix.so")" = "$(readlink -f "$module")" ] || fail "no module beside $program"
  done
fi

# p11-kit reads a user's module files only for users other than root, so a
# private mount puts the scratch module file where the system's live.
if unshare --mount true 2>/dev/null; then
  modules=$(QX_READER_LIST=$list unshare --mount sh -c \
    'mount --bind "$1" /usr/share/p11-kit/modules && exec "$2" run -- p11-kit list-modules' \
    sh "$prefix/share/p11-kit/modules" "$emu")
  echo "$modules" | grep -qx "quarnix: $module" || fail "p11-kit does not list the module: $modules"
  echo "$modules" | grep -A12 "^quarnix: " | grep -q 'token: Zarq' || fail "p11-kit sees no token"
else
  echo "install_test: no private mount here; p11-kit listing not checked"
fi
# A package build stages a system install under DESTDIR: the manifest names
# the paths the files will have on the system, each entry once staged. Under
# /usr the module file and the rule go where the distribution's packages put
# theirs; under /usr/local, where the administrator's go (p11-kit and udev
# read /etc too).
for system in "/usr /usr/share/p11-kit/modules /usr/lib/udev/rules.d" \
  "/usr/local /etc/pkcs11/modules /etc/udev/rules.d"; do
  set -- $system
  stage=$scratch/stage$(echo "$1" | tr / -)
  DESTDIR=$stage cmake --install "$build" --prefix "$1" >/dev/null
  [ -f "$stage$2/quarnix.module" ] || fail "prefix $1: no module file in $2"
  check_rule "$stage$3/$rule"
  find "$stage" ! -type d | sort >"$scratch/staged"
  sed "s|^|$stage|" "$build/install_manifest.txt" | sort -u >"$scratch/listed"
  grep -q "^$stage" "$build/install_manifest.txt" && fail "install_manifest.txt names the stage: $(grep "^$stage" "$build/install_manifest.txt")"
  unlisted=$(comm -3 "$scratch/staged" "$scratch/listed")
  [ -z "$unlisted" ] || fail "prefix $1: staged files and install_manifest.txt differ: $unlisted"
  xargs -d '\n' rm -f <"$scratch/listed"
  left=$(find "$stage" ! -type d)
  [ -z "$left" ] || fail "prefix $1: an uninstall from install_manifest.txt leaves: $left"
done

echo "install_test: passed"
