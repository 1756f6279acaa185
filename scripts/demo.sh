#!/usr/bin/env bash
# Builds diagtap and runs a real capture from the simulated modem: 600 KiB at
# 400 KiB/s with a 256 KiB split size (two rotations), then stops it with
# SIGTERM and checks the recorded files byte for byte against what was sent.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
build=build/demo
build_preset demo >/dev/null

work=$(mktemp -d)
trap 'kill $sim_pid $tap_pid 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/modem_sim" --total 614400 --rate 409600 --copy "$work/sent.bin" --hold 2 \
  >"$work/port" 2>"$work/sim.log" &
sim_pid=$!
while [ ! -s "$work/port" ]; do sleep 0.05; done
port=$(cat "$work/port")

cd "$work"
"$OLDPWD/$build/diagtap" -p "$port" -mf 256 -o dm_log.bin </dev/null &
tap_pid=$!
# Stop once the modem has sent everything and the capture has taken it.
until grep -q sent "$work/sim.log"; do sleep 0.1; done
cat "$work/sim.log"
kill -TERM $tap_pid
wait $tap_pid && status=0 || status=$?
echo "diagtap exit status: $status"

wait $sim_pid
ls -l dm_log*.bin
cat dm_log_[0-9]*.bin dm_log.bin | cmp - sent.bin && echo "capture matches the $(stat -c %s sent.bin) bytes sent"
