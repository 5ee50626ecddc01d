#!/bin/sh
# Start-up time of the token manager: from exec of certdeck to its main
# window mapped, under Xvfb with one emulated token (polled every 10 ms with
# xwininfo); prints each run and the median of 5. A figure, never a test.
# Usage: bench/manager_startup.sh [BUILD_DIR]
set -e
cd "$(dirname "$0")/.."
if [ "${1:-}" != --inside ]; then
  b=$(cd "${1:-build}" && pwd)
  # A /tmp, an X server and an emulator of its own, as the window tests use.
  QX_BUILD_DIR=$b exec tests/manager/run-gui.sh "$PWD/bench/manager_startup.sh" --inside
fi

b=$QX_BUILD_DIR
now_ms() { echo $(($(date +%s%N) / 1000000)); }
mapped() {
  w=$(xwininfo -root -tree 2>/dev/null | grep -F '"Varnstone Certdeck(Admin)":' | awk '{print $1}' | head -n1)
  [ -n "$w" ] && xwininfo -id "$w" 2>/dev/null | grep -q IsViewable
}

dir=$(mktemp -d)
cp "$b/certdeck" "$dir/"
ln -s "$b/quarnix.so" "$dir/quarnix.so"
mkdir "$dir/lang"
cp "$b"/lang/*.lng "$dir/lang/"

times=""
for run in 1 2 3 4 5; do
  start=$(now_ms)
  LANG=C "$dir/certdeck" &
  pid=$!
  while ! mapped; do
    kill -0 $pid 2>/dev/null || { echo "certdeck ended before its window was mapped" >&2; exit 1; }
    sleep 0.01
  done
  elapsed=$(($(now_ms) - start))
  echo "run $run: ${elapsed} ms"
  times="$times $elapsed"
  kill $pid
  wait $pid 2>/dev/null || true
done
median=$(echo $times | tr ' ' '\n' | sort -n | sed -n 3p)
echo "certdeck start-up to main window mapped, median of 5: ${median} ms"
rm -rf "$dir"
