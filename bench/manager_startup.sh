#!/bin/sh
# Start-up time of the token manager: from exec of certdeck to its main
# window mapped, under Xvfb with one emulated token (polled every 10 ms with
# xwininfo); prints each run and the median of 5, with the processor time
# the manager used until then (its user and system time, which the machine's
# load inflates far less than the wall time) and the load average around the
# runs. A figure, never a test.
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

# Processor time of a running process in ms (all its threads).
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000 / hz) }' "/proc/$1/stat"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
times=""
cpus=""
for run in 1 2 3 4 5; do
  start=$(now_ms)
  LANG=C "$dir/certdeck" &
  pid=$!
  while ! mapped; do
    kill -0 $pid 2>/dev/null || { echo "certdeck ended before its window was mapped" >&2; exit 1; }
    sleep 0.01
  done
  elapsed=$(($(now_ms) - start))
  cpu=$(cpu_ms $pid)
  echo "run $run: ${elapsed} ms (processor ${cpu} ms)"
  times="$times $elapsed"
  cpus="$cpus $cpu"
  kill $pid
  wait $pid 2>/dev/null || true
done
median() { echo $* | tr ' ' '\n' | sort -n | sed -n 3p; }
echo "certdeck start-up to main window mapped, median of 5: $(median $times) ms" \
  "(processor time $(median $cpus) ms)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
rm -rf "$dir"
