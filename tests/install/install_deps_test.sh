#!/bin/sh
# scripts/install-deps.sh as root and as an ordinary user, with every package
# installed or one missing, with and without sudo. dpkg-query, apt-get, sudo
# and id are stand-ins that log how they were called, so nothing is installed.
set -eu
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "install_deps_test: $*" >&2; exit 1; }

# Stand-ins: QX_FAKE_MISSING names a package dpkg-query calls not installed,
# QX_FAKE_UID is the user id, QX_FAKE_SUDO=fail makes sudo refuse.
stub() {
  printf '#!/bin/sh\n%s\n' "$2" >"$scratch/bin/$1"
  chmod +x "$scratch/bin/$1"
}
mkdir "$scratch/bin"
stub dpkg-query 'eval "p=\${$#}"; [ "$p" = "${QX_FAKE_MISSING:-}" ] && { printf "un "; exit 0; }; printf "ii "'
stub apt-get 'echo "apt-get $*" >>"$QX_FAKE_LOG"'
stub id 'echo "$QX_FAKE_UID"'
stub sudo 'echo "sudo $*" >>"$QX_FAKE_LOG"; [ "${QX_FAKE_SUDO:-}" != fail ] && exec env "$@"; exit 1'
# Commands the script itself uses, without sudo unless the case has it.
for tool in sh env cat; do ln -s "$(command -v $tool)" "$scratch/bin/$tool"; done

# Runs the script with PATH the stand-ins alone; its status, its output in
# $scratch/out and what it called in $scratch/log.
run() {
  : >"$scratch/log"
  set +e
  env -i PATH="$scratch/bin" QX_FAKE_LOG="$scratch/log" "$@" /bin/sh "$source_dir/scripts/install-deps.sh" \
    >"$scratch/out" 2>&1
  status=$?
  set -e
}
without_sudo() { mv "$scratch/bin/sudo" "$scratch/sudo"; }

# Every package there: nothing is called, for root and for another user.
for uid in 0 1000; do
  run QX_FAKE_UID=$uid
  [ $status = 0 ] || fail "uid $uid, nothing missing: status $status: $(cat "$scratch/out")"
  [ ! -s "$scratch/log" ] || fail "uid $uid, nothing missing, yet: $(cat "$scratch/log")"
  [ ! -s "$scratch/out" ] || fail "uid $uid, nothing missing, yet it said: $(cat "$scratch/out")"
done

# Root installs what is missing, and that alone.
run QX_FAKE_UID=0 QX_FAKE_MISSING=libusb-dev
[ $status = 0 ] || fail "root, one missing: status $status"
grep -qx 'apt-get update -qq' "$scratch/log" || fail "root did not update: $(cat "$scratch/log")"
grep -qx 'apt-get install -y -qq --no-install-recommends libusb-dev' "$scratch/log" ||
  fail "root did not install just the missing one: $(cat "$scratch/log")"

# Another user is told which and how, then sudo installs them.
run QX_FAKE_UID=1000 QX_FAKE_MISSING=libusb-dev
[ $status = 0 ] || fail "user with sudo: status $status: $(cat "$scratch/out")"
grep -q 'missing: libusb-dev' "$scratch/out" || fail "the missing package is not named: $(cat "$scratch/out")"
grep -q 'apt-get install --no-install-recommends libusb-dev' "$scratch/out" || fail "no command is given"
grep -q '^sudo .*apt-get install -y -qq --no-install-recommends libusb-dev' "$scratch/log" ||
  fail "sudo did not install it: $(cat "$scratch/log")"

# sudo refuses (no terminal for a password, not allowed): a clear stop.
run QX_FAKE_UID=1000 QX_FAKE_MISSING=libusb-dev QX_FAKE_SUDO=fail
[ $status != 0 ] || fail "a refused sudo passed"
grep -q 'sudo could not install them' "$scratch/out" || fail "no word of the refusal: $(cat "$scratch/out")"

# No sudo at all: the same names and command, and a clear stop.
without_sudo
run QX_FAKE_UID=1000 QX_FAKE_MISSING=libusb-dev
[ $status = 1 ] || fail "user without sudo: status $status: $(cat "$scratch/out")"
grep -q 'missing: libusb-dev' "$scratch/out" || fail "the missing package is not named: $(cat "$scratch/out")"
grep -q 'There is no sudo here' "$scratch/out" || fail "no word of the missing sudo: $(cat "$scratch/out")"
[ ! -s "$scratch/log" ] || fail "something was called: $(cat "$scratch/log")"
echo "install_deps_test: passed"
