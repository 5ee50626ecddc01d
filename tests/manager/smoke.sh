#!/bin/sh
# The shipped certdeck as a black box, run by run-gui.sh (Xvfb, an emulated
# token, a /tmp of its own): a copy of the program in a temp directory with
# the module beside it and the language files in lang/. Windows are found
# with xwininfo, keys typed with xdotool; screenshots are saved into
# <build>/test-artifacts/manager/ for a person to look at.
set -u
build=${QX_BUILD_DIR:?}
# The checks replace /tmp/quarnix.so: only ever in a /tmp of the test's own.
if [ "${QX_GUI_PRIVATE:-}" != 1 ]; then
  echo "smoke.sh: no private /tmp here (run it through run-gui.sh); skipped"
  exit 77
fi
shots=$build/test-artifacts/manager
mkdir -p "$shots"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# A manager installation: a copy of the program (its directory comes from
# /proc/self/exe, so not a link), the module beside it and lang/.
install_manager() {
  dir=$(mktemp -d /tmp/certdeck_smoke_XXXXXX)
  cp "$build/certdeck" "$build/certdeck_user" "$dir/"
  [ "${1:-}" = no-module ] || ln -s "$build/quarnix.so" "$dir/quarnix.so"
  mkdir "$dir/lang"
  cp "$build"/lang/*.lng "$dir/lang/"
  echo "$dir"
}

# The id of the first window whose name is $1 (UTF-8 names included: xwininfo
# prints them as they are only in a UTF-8 locale, whatever the caller's).
window_named() { LC_ALL=C.UTF-8 xwininfo -root -tree 2>/dev/null | grep -F "\"$1\":" | awk '{print $1}' | head -n1; }

# Waits (up to 60 s, polling) until "$@" succeeds.
wait_for() {
  i=0
  while ! "$@"; do
    i=$((i + 1))
    [ $i -gt 600 ] && return 1
    sleep 0.1
  done
}
has_window() { [ -n "$(window_named "$1")" ]; }
# Ended (an unreaped child stays a zombie until waited for).
gone() { [ ! -e "/proc/$1" ] || grep -q ') Z ' "/proc/$1/stat"; }
# Sets $status to a child's exit status; killed first when it did not end in time.
reap() {
  wait_for gone "$1" || kill -9 "$1"
  wait "$1"
  status=$?
}
# The two little-endian numbers of a settings record.
record() { od -An -tu4 "$1" | awk '{print $1, $2}'; }

title="Varnstone Certdeck(Admin)"

# 1. First start under LANG=C: the window, the lock file and the record.
m1=$(install_manager)
LANG=C "$m1/certdeck" 2>"$m1/stderr" &
first=$!
if wait_for has_window "$title"; then pass "main window \"$title\" shown"; else fail "no main window"; fi
[ "$(cat /tmp/quarnix.so)" = "$first" ] && [ "$(wc -c </tmp/quarnix.so)" -eq $((${#first} + 1)) ] \
  && pass "lock file holds the pid and a line feed" || fail "lock file: $(od -c /tmp/quarnix.so | head -2)"
[ "$(wc -c <"$m1/lang/oZqMgr.cfg")" -eq 8 ] && [ "$(record "$m1/lang/oZqMgr.cfg")" = "0 1033" ] \
  && pass "record created: 8 bytes, code page 1033" || fail "record: $(od -An -tu1 "$m1/lang/oZqMgr.cfg")"
sleep 1  # let the window paint before the picture; nothing is asserted on time
import -window root "$shots/smoke_main_window.png"

# 2. A second manager: the "Already running" box, then 255. GTK draws a
# message box without a window title, so the box is found by its process;
# its text and caption are checked by the in-process tests.
lock_before=$(cat /tmp/quarnix.so)
LANG=C "$m1/certdeck" &
second=$!
box_of() { xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -n1; }
has_box() { [ -n "$(box_of "$second")" ]; }
if wait_for has_box; then
  pass "second start shows a box"
  sleep 0.5
  import -window root "$shots/smoke_already_running.png"
  xdotool windowfocus --sync "$(box_of "$second")" key Return
else
  fail "no \"Already running\" box"
  kill "$second"
fi
reap "$second"
[ "$status" = 255 ] && pass "second start exits 255" || fail "second start exit status $status"
kill -0 "$first" && [ "$(cat /tmp/quarnix.so)" = "$lock_before" ] \
  && pass "first manager and lock file untouched" || fail "first manager or lock file disturbed"

# 3. File > Exit from the keyboard ends with status 1.
main=$(window_named "$title")
xdotool windowfocus --sync "$main"
xdotool key --delay 200 alt+f
sleep 0.5
import -window root "$shots/smoke_file_menu.png"
xdotool key x
reap "$first"
[ "$status" = 1 ] && pass "File > Exit ends with status 1" || fail "File > Exit status $status"

# 4. A Chinese system language writes code page 2052 into a new record.
m2=$(install_manager)
LANG=zh_CN.UTF-8 "$m2/certdeck" &
zh=$!
if wait_for has_window "Varnstone Certdeck(管理员版)"; then pass "Chinese main window shown"; else fail "no Chinese window"; fi
[ "$(record "$m2/lang/oZqMgr.cfg")" = "0 2052" ] && pass "record code page 2052" || fail "record: $(record "$m2/lang/oZqMgr.cfg")"
sleep 1
import -window root "$shots/smoke_main_window_chinese.png"
kill "$zh"
wait "$zh" 2>/dev/null

# 5. No module reachable: status 255 and no window.
m3=$(install_manager no-module)
timeout 60 "$m3/certdeck"
status=$?
[ "$status" = 255 ] && pass "no module: exit 255" || fail "no module: exit status $status"
has_window "$title" && fail "no module: a window was left" || pass "no module: nothing shown"

# 6. A symbolic link or a FIFO at the lock path: a report, status 1, no hang.
target=/tmp/lock_target
printf 'keep\n' >"$target"
for kind in symlink fifo; do
  rm -f /tmp/quarnix.so
  if [ $kind = symlink ]; then ln -s "$target" /tmp/quarnix.so; else mkfifo /tmp/quarnix.so; fi
  timeout 60 "$m1/certdeck" 2>"$m1/stderr.$kind"
  status=$?
  [ "$status" = 1 ] && grep -q '^open in check_single_on(): ' "$m1/stderr.$kind" \
    && pass "$kind at the lock path: report and status 1" \
    || fail "$kind at the lock path: status $status, stderr: $(cat "$m1/stderr.$kind")"
done
[ "$(cat "$target")" = keep ] && pass "link target untouched" || fail "link target changed"
has_window "$title" && fail "a window was left after the lock failures" || pass "lock failures show nothing"

# 7. The user edition: its own title; it and the administrator edition
# cannot run at the same time, whichever starts first.
rm -f /tmp/quarnix.so
user_title="Varnstone Certdeck(User)"
for order in "certdeck_user certdeck" "certdeck certdeck_user"; do
  set -- $order
  LANG=C "$m1/$1" &
  running=$!
  if [ "$1" = certdeck_user ]; then want="$user_title"; else want="$title"; fi
  if wait_for has_window "$want"; then pass "$1 shows \"$want\""; else fail "$1: no main window"; fi
  [ "$1" = certdeck_user ] && { sleep 1; import -window root "$shots/smoke_user_edition.png"; }
  LANG=C "$m1/$2" &
  second=$!
  if wait_for has_box; then
    xdotool windowfocus --sync "$(box_of "$second")" key Return
  else
    fail "$2 next to $1: no \"Already running\" box"
    kill "$second"
  fi
  reap "$second"
  [ "$status" = 255 ] && pass "$2 next to $1 exits 255" || fail "$2 next to $1: exit status $status"
  kill "$running"
  wait "$running" 2>/dev/null
  rm -f /tmp/quarnix.so
done

rm -rf "$m1" "$m2" "$m3"
echo "screenshots: $shots"
[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all smoke checks passed"
