#!/bin/sh
# The scenarios, run inside the VM by /init (busybox sh). A gadget with one
# ACM function plays the modem: what is written into /dev/ttyGS0 reaches
# the capture through the cdc_acm driver as /dev/ttyACM0. Every capture is
# checked byte for byte against the stream that was fed.
#
#   sh /scenarios.sh [LIST]     LIST like "1,5"; empty runs every scenario
#   sh /scenarios.sh --powercut capture:PLAN | check:SYNCED:FED:SIZES
#                               one boot of scenario 6 (see powercut_capture
#                               and powercut_check)
#
# Exit status: 0 when every scenario selected passed, 1 otherwise.

only=$1
H=vm_helper
PORT=/dev/ttyACM0
MODEM=/dev/ttyGS0
G=/sys/kernel/config/usb_gadget/modem
HUBPORT=/sys/bus/usb/devices/1-0:1.0/usb1-port1/disable
MIB=1048576
# Far apart, so that the segments of one capture never overlap.
SEGMENT_GAP=268435456
UDC=
pid=
results=

say() { echo "VMTEST: $*"; }
now() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# Value of NAME=value in the last line of FILE that has it.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$2" | tail -n 1; }

fail() {
  say "  FAILED: $*"
  return 1
}

# Waits until PATH exists (SECONDS at most).
wait_node() {
  local i=0
  while [ ! -e "$1" ]; do
    i=$((i + 1))
    [ $i -le $(($2 * 10)) ] || return 1
    sleep 0.1
  done
}

# Plugs the modem in, whichever way it was pulled.
plug() {
  [ ! -e $HUBPORT ] || [ "$(cat $HUBPORT)" = 0 ] || echo 0 >$HUBPORT
  [ "$(cat $G/UDC)" = "$UDC" ] || echo "$UDC" >$G/UDC || return 1
  wait_node $PORT 30 || fail "$PORT did not appear after plugging the modem in"
}

setup_gadget() {
  mkdir $G || return 1
  echo 0x1d6b >$G/idVendor
  echo 0x0104 >$G/idProduct
  mkdir $G/strings/0x409
  echo "diagtap-vm" >$G/strings/0x409/serialnumber
  echo "Test modem" >$G/strings/0x409/product
  mkdir $G/configs/c.1 $G/functions/acm.diag
  ln -s $G/functions/acm.diag $G/configs/c.1/
  UDC=$(ls /sys/class/udc | head -n 1)
  [ -n "$UDC" ] || fail "no USB device controller" || return 1
  plug
}

# start_capture DIR OUT [options]: diagtap on the port, logging into DIR,
# console into OUT; returns once it says it is recording.
start_capture() {
  dir=$1
  out=$2
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && exec diagtap -p $PORT -o dm_log.bin "$@" </dev/null >"$out" 2>&1) &
  pid=$!
  if ! $H wait-line "$out" "Press any key to stop." 1 30; then
    cat "$out"
    fail "the capture did not start"
    return 1
  fi
  let_port_settle
}

# True while process $1 runs (a zombie has ended).
running() {
  local state
  state=$(awk '{ print $3 }' /proc/"$1"/stat 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

# stop_capture OUT: SIGTERM, then the exit status must be 0.
stop_capture() {
  local i=0
  kill -TERM "$pid"
  while running "$pid"; do
    i=$((i + 1))
    if [ $i -gt 300 ]; then
      kill -KILL "$pid"
      fail "the capture did not stop within 30 s of SIGTERM"
      break
    fi
    sleep 0.1
  done
  wait "$pid"
  rc=$?
  pid=
  [ $rc -eq 0 ] || fail "the capture exited with $rc after SIGTERM" || { cat "$1"; return 1; }
}

# check_console OUT BYTES: the start block and the closing total line.
check_console() {
  awk -v total="$(($2 / 1024))" '
    $0 == "Log file:dm_log.bin" { start = NR }
    start && NR == start + 1 && $0 == "Log recording..." { ok1 = 1 }
    start && NR == start + 2 && $0 == "" { ok2 = 1 }
    start && NR == start + 3 && $0 == "Press any key to stop." { ok3 = 1 }
    { prev2 = prev; prev = $0 }
    END {
      last = (prev2 == "" && prev == "Total log size " total "K bytes")
      exit !(ok1 && ok2 && ok3 && last)
    }' "$1" || { cat "$1"; fail "console lines differ from the expected ones (total ${2} bytes)"; }
}

# settle DIR TOTAL SEED SEGMENTS OUT: waits until the capture in DIR holds
# TOTAL bytes; if it never does, stops it and names the missing bytes.
settle() {
  $H wait-size "$1" "$2" 30 && return 0
  stop_capture "$5" >/dev/null
  $H verify "$1" dm_log.bin "$3" "$4" --log "$5"
  fail "the capture does not hold every byte the modem sent"
}

# No descriptor of the capture may still point at a ttyACM node.
holds_port() { ls -l /proc/"$1"/fd 2>/dev/null | grep -q ttyACM; }

cpu_ticks() { awk '{ print $14 + $15 }' /proc/"$1"/stat; }

# The line coding the host last sent to the device now at the port, as
# usbmon shows it, must be the capture's: dwDTERate little-endian, then 1
# stop bit, no parity, 8 bits.
line_coding_seen() {
  local rate dev i last
  rate=$(printf '%08x' "$2" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')
  dev=$(printf '%03d' "$(cat /sys/bus/usb/devices/1-1/devnum)")
  i=0
  while :; do
    last=$(grep "Co:1:$dev:0 s 21 20 0000 0000 0007 7 = " "$1" | tail -n 1 | awk '{ print $(NF - 1), $NF }')
    [ "$last" != "$rate 000008" ] || return 0
    i=$((i + 1))
    [ $i -le 100 ] || fail "device $dev: last SET_LINE_CODING \"$last\", not \"$rate 000008\" ($2 8N1)" || return 1
    sleep 0.1
  done
}

# Right after the host opens the port, this emulated USB stack sometimes
# drops the first kilobytes the modem sends (in 6 of 80 tries with a
# plain reader too, none of 120 after a pause of 0.1 s or more), so a
# feed starts only once the port has settled.
let_port_settle() { sleep 0.5; }

usbmon_start() {
  cat /sys/kernel/debug/usb/usbmon/1u >"$1" &
  monpid=$!
}
usbmon_stop() { kill "$monpid" 2>/dev/null; wait "$monpid" 2>/dev/null; }

# Feeds TOTAL bytes of stream SEED through the plain blocking reader and
# prints the feed's rate in MiB/s.
plain_reader_rate() {
  local rpid
  rm -rf /tmp/plain
  mkdir -p /tmp/plain
  $H read $PORT /tmp/plain/dm_log.bin "$2" 921600 >/tmp/plain.read &
  rpid=$!
  $H wait-line /tmp/plain.read "reader ready" 1 30 >&2 || fail "the plain reader did not start" >&2 || return 1
  let_port_settle
  $H feed $MODEM "$1" 0 "$2" >/tmp/plain.feed || { cat /tmp/plain.feed >&2; fail "feed" >&2; return 1; }
  if ! wait $rpid; then
    cat /tmp/plain.read >&2
    $H verify /tmp/plain dm_log.bin "$1" 0+"$2" >&2
    fail "the plain reader did not get every byte" >&2
    return 1
  fi
  $H verify /tmp/plain dm_log.bin "$1" 0+"$2" >&2 || fail "the plain reader lost bytes" >&2 || return 1
  rm -rf /tmp/plain
  echo $(($(field reads /tmp/plain.read) * MIB / $2)) >/tmp/plain.reads
  field MiBps /tmp/plain.feed
}

# One checked capture of TOTAL bytes of stream SEED; prints the feed's rate
# in MiB/s and leaves the number of rotations in /tmp/s1.rotations.
capture_rate() {
  local seed=$1 total=$2 split_k=700 rotations reads
  $H termios-dirty $PORT >&2 || return 1
  start_capture /tmp/s1 /tmp/s1.out -b 921600 -mf $split_k >&2 || return 1
  $H termios-check $PORT 921600 >&2 || fail "settings while capturing" >&2 || return 1
  $H feed $MODEM "$seed" 0 "$total" >/tmp/s1.feed || { cat /tmp/s1.feed >&2; fail "feed" >&2; return 1; }
  settle /tmp/s1 "$total" "$seed" 0+"$total" /tmp/s1.out >&2 || return 1
  $H termios-check $PORT 921600 >/dev/null || fail "settings after the feed" >&2 || return 1
  # read calls, those that found nothing included
  reads=$(awk '$1 == "syscr:" { print $2 }' /proc/"$pid"/io)
  echo $((reads * MIB / total)) >/tmp/s1.reads
  stop_capture /tmp/s1.out >&2 || return 1
  check_console /tmp/s1.out "$total" >&2 || return 1
  $H verify /tmp/s1 dm_log.bin "$seed" 0+"$total" --split $((split_k * 1024)) --log /tmp/s1.out >&2 ||
    fail "the capture differs from what the modem sent" >&2 || return 1
  rotations=$(grep -c ' -> ' /tmp/s1.out)
  [ "$rotations" -ge 24 ] || fail "only $rotations rotations" >&2 || return 1
  echo "$rotations" >/tmp/s1.rotations
  rm -rf /tmp/s1
  field MiBps /tmp/s1.feed
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# ---- 1: a long capture with dozens of rotations, and the plain reader ----
# Five rounds of the plain reader and the capture in turn. The emulated
# machine's speed drifts with the load on the host, from one run to the
# next, so the figure is the median of the ratios of each round.
scenario_1() {
  local total=$((32 * MIB)) round c p r caps= plains= ratios= ratio
  for round in 1 2 3 4 5; do
    p=$(plain_reader_rate $((round + 10)) $total) || return 1
    c=$(capture_rate $round $total) || return 1
    r=$(awk -v a="$c" -v b="$p" 'BEGIN { printf "%.2f", a / b }')
    say "  round $round: diagtap $c MiB/s ($(cat /tmp/s1.reads) reads/MiB), plain reader $p MiB/s" \
      "($(cat /tmp/plain.reads) reads/MiB), ratio $r, $(cat /tmp/s1.rotations) rotations"
    caps="$caps $c"
    plains="$plains $p"
    ratios="$ratios $r"
  done
  ratio=$(median $ratios)
  say "  throughput: diagtap $(median $caps) MiB/s, plain reader $(median $plains) MiB/s (medians), ratio $ratio (median of the rounds)"
  figures="bytes=$total(x5) rotations=$(cat /tmp/s1.rotations) diagtap=$(median $caps)MiB/s plain=$(median $plains)MiB/s ratio=$ratio"
}

# One unplug while capturing. $1: how (udc or port). Checks the loss line,
# the closed descriptor, the idle CPU, the return as ttyACM0, the
# reconnection line and the settings applied again.
unplug_replug() {
  local how=$1 n=$2 i before used
  if [ "$how" = udc ]; then echo "" >$G/UDC; else echo 1 >$HUBPORT; fi
  $H wait-line /tmp/s2.out "lost, waiting for it to return" "$n" 30 ||
    fail "unplug $n ($how): no single loss line" || return 1
  i=0
  while holds_port "$pid"; do
    i=$((i + 1))
    [ $i -le 20 ] || fail "unplug $n: the capture still holds the vanished port open" || return 1
    sleep 0.1
  done
  # Unplugged for two seconds: a capture that polls every 200 ms uses next
  # to nothing; one that spins uses all of it (USER_HZ is 100).
  before=$(cpu_ticks "$pid")
  sleep 2
  used=$(($(cpu_ticks "$pid") - before))
  say "  unplug $n ($how): $used CPU ticks of 200 while the port was gone"
  [ "$used" -le 20 ] || fail "unplug $n: the capture burns CPU while the port is gone" || return 1
  $H wait-line /tmp/s2.out "reconnected" $((n - 1)) 1 || fail "reconnected while unplugged" || return 1
  if [ "$how" = udc ]; then echo "$UDC" >$G/UDC; else echo 0 >$HUBPORT; fi
  # The port comes back with the capture's settings (the driver keeps
  # them); spoil them before the capture reopens it, so that the check
  # below shows it configured the port again.
  $H grab-dirty $PORT 30
  case $? in
    0) dirtied=$((dirtied + 1)) ;;
    3) ;;
    *) fail "unplug $n: $PORT did not return" || return 1 ;;
  esac
  $H wait-line /tmp/s2.out "Diag port $PORT reconnected " "$n" 30 ||
    fail "unplug $n: no reconnection line" || return 1
  let_port_settle
  [ ! -e /dev/ttyACM1 ] || fail "unplug $n: the modem came back as ttyACM1" || return 1
  $H termios-check $PORT 460800 >/dev/null || { $H termios-check $PORT 460800; fail "unplug $n: settings after reconnecting"; return 1; }
  line_coding_seen /tmp/s2.usbmon 460800 || return 1
}

# Feeds a long segment in the background and pulls the plug once the
# capture has some of it. $1: segment number, $2: how.
unplug_midstream() {
  local off fpid fed got
  off=$(($1 * SEGMENT_GAP))
  $H feed $MODEM 1 $off $((64 * MIB)) --until-hangup >/tmp/s2.feed$1 &
  fpid=$!
  $H wait-size /tmp/s2 $((have + MIB)) 30 --at-least || fail "segment $1 does not arrive" || return 1
  unplug_replug "$2" $(($1 + 1)) || return 1
  wait $fpid || { cat /tmp/s2.feed$1; fail "segment $1: the modem's end did not hang up"; return 1; }
  segments="$segments,$off+$((64 * MIB))?"
  fed=$(field bytes /tmp/s2.feed$1)
  got=$(($($H size /tmp/s2) - have))
  # Bytes the modem's write() took that never reached the capture: they
  # were in the gadget's or the host's buffers when the link went down.
  say "  unplug $(($1 + 1)): the modem wrote $fed bytes before the cut, the capture got $got, $((fed - got)) lost in flight"
  have=$((have + got))
}

# ---- 2: three unplugs in one capture ----
scenario_2() {
  seg=$((3 * MIB))
  dirtied=0
  usbmon_start /tmp/s2.usbmon
  start_capture /tmp/s2 /tmp/s2.out -b 460800 -mf 300 || return 1
  line_coding_seen /tmp/s2.usbmon 460800 || return 1
  # First unplug with everything fed already captured: the log must hold
  # all of it, flushed.
  $H feed $MODEM 1 0 $seg >/dev/null || fail "feed" || return 1
  settle /tmp/s2 $seg 1 0+$seg /tmp/s2.out || return 1
  unplug_replug udc 1 || return 1
  $H wait-size /tmp/s2 $seg 1 || fail "bytes appeared or vanished across the unplug" || return 1
  segments="0+$seg"
  have=$seg
  # Then twice in mid-stream, the device side and the host side pulling.
  unplug_midstream 1 udc || return 1
  unplug_midstream 2 port || return 1
  off=$((3 * SEGMENT_GAP))
  $H feed $MODEM 1 $off $seg >/dev/null || fail "feed after the last replug" || return 1
  segments="$segments,$off+$seg"
  settle /tmp/s2 $((have + seg)) 1 "$segments" /tmp/s2.out || return 1
  stop_capture /tmp/s2.out || return 1
  usbmon_stop
  bytes=$($H size /tmp/s2)
  check_console /tmp/s2.out "$bytes" || return 1
  lines=$(grep -xE "Diag port $PORT (lost, waiting for it to return|reconnected) " /tmp/s2.out |
    awk '{ printf "%s ", $4 }')
  [ "$lines" = "lost, reconnected lost, reconnected lost, reconnected " ] ||
    { cat /tmp/s2.out; fail "loss and reconnection lines: $lines"; return 1; }
  [ "$(grep -c "lost\|reconnected" /tmp/s2.out)" = 6 ] ||
    { cat /tmp/s2.out; fail "loss or reconnection lines of another form"; return 1; }
  $H verify /tmp/s2 dm_log.bin 1 "$segments" --split $((300 * 1024)) --log /tmp/s2.out ||
    fail "the capture differs from what the modem sent" || return 1
  rotations=$(grep -c ' -> ' /tmp/s2.out)
  say "  the settings were spoilt before $dirtied of the 3 reopens"
  figures="bytes=$bytes rotations=$rotations reconnects=3 spoilt-before-reopen=$dirtied"
  rm -rf /tmp/s2
}

# ---- 3: the modem closes and reopens its end, no unplug ----
scenario_3() {
  total=$((6 * MIB))
  # Why it matters: without CLOCAL the far side's close hangs the port up.
  $H hangup-probe $PORT 20 >/tmp/s3.probe &
  probe=$!
  $H wait-line /tmp/s3.probe "probe ready" 1 20 || return 1
  $H feed $MODEM 3 0 4096 >/dev/null || return 1
  wait $probe || { cat /tmp/s3.probe; fail "the port did not hang up on the modem's close with CLOCAL off"; return 1; }
  say "  with CLOCAL off: $(tail -n 1 /tmp/s3.probe)"
  # The probe left CLOCAL off in the port's settings; the capture sets it.
  start_capture /tmp/s3 /tmp/s3.out -b 230400 -mf 500 || return 1
  $H feed $MODEM 1 0 $total --reopen-every 1000000 | tee /tmp/s3.feed || fail "feed" || return 1
  settle /tmp/s3 $total 1 0+$total /tmp/s3.out || return 1
  ! grep -q "lost, waiting" /tmp/s3.out || fail "the capture took the modem's close for an unplug" || return 1
  $H termios-check $PORT 230400 || return 1
  stop_capture /tmp/s3.out || return 1
  check_console /tmp/s3.out $total || return 1
  $H verify /tmp/s3 dm_log.bin 1 0+$total --split $((500 * 1024)) --log /tmp/s3.out ||
    fail "the capture differs from what the modem sent" || return 1
  figures="bytes=$total reopens=$(field reopens /tmp/s3.feed) rotations=$(grep -c ' -> ' /tmp/s3.out)"
  rm -rf /tmp/s3
}

# ---- 4: a second capture of the same port is refused ----
scenario_4() {
  start_capture /tmp/s4 /tmp/s4.out -b 921600 -mf 1000 || return 1
  # The modem streams in 1 MiB feeds until told to stop, so the refused
  # attempts happen while data flows.
  rm -f /tmp/s4.stop
  (n=0; while [ ! -e /tmp/s4.stop ]; do
    $H feed $MODEM 1 $((n * MIB)) $MIB >/dev/null || exit 1
    n=$((n + 1))
  done; echo $n >/tmp/s4.count) &
  fpid=$!
  $H wait-size /tmp/s4 $MIB 30 --at-least || return 1
  for attempt in 1 2 3; do
    mkdir -p /tmp/s4b
    # A second capture that wrongly runs would never stop by itself.
    (cd /tmp/s4b && exec timeout 30 diagtap -p $PORT -o dm_log.bin -b 9600 </dev/null >/tmp/s4b.out 2>&1)
    rc=$?
    [ $rc -eq 253 ] || { cat /tmp/s4b.out; fail "attempt $attempt: second capture exited with $rc"; return 1; }
    tail -n 2 /tmp/s4b.out | awk '
      NR == 1 && $0 == "Diag port /dev/ttyACM0 is in use by another capture " { a = 1 }
      NR == 2 && $0 == "Failed to open Diag Modem port /dev/ttyACM0 " { b = 1 }
      END { exit !(a && b) }' || { cat /tmp/s4b.out; fail "attempt $attempt: refusal lines"; return 1; }
    ! grep -q "Log recording" /tmp/s4b.out || fail "attempt $attempt recorded" || return 1
    rm -rf /tmp/s4b
  done
  kill -0 $fpid 2>/dev/null || fail "the feed stopped during the attempts" || return 1
  touch /tmp/s4.stop
  wait $fpid || fail "feed" || return 1
  total=$(($(cat /tmp/s4.count) * MIB))
  settle /tmp/s4 $total 1 0+$total /tmp/s4.out || return 1
  # The refused capture asked for 9600 and must not have applied it.
  $H termios-check $PORT 921600 || return 1
  stop_capture /tmp/s4.out || return 1
  check_console /tmp/s4.out $total || return 1
  $H verify /tmp/s4 dm_log.bin 1 0+$total --split $((1000 * 1024)) --log /tmp/s4.out ||
    fail "the capture differs from what the modem sent" || return 1
  figures="bytes=$total refused=3"
  rm -rf /tmp/s4
}

# ---- 5: the settings read back from the port ----
scenario_5() {
  usbmon_start /tmp/s5.usbmon
  checked=
  for speed in default 115200 2400; do
    rate=$speed
    opts=
    if [ "$speed" = default ]; then rate=921600; else opts="-b $speed"; fi
    # Leave every field different from the capture's, so the read-back
    # proves the capture set it.
    $H termios-dirty $PORT || return 1
    start_capture /tmp/s5 /tmp/s5.out $opts -mf 64 || return 1
    $H termios-check $PORT $rate || fail "settings at $speed" || return 1
    line_coding_seen /tmp/s5.usbmon $rate || return 1
    $H feed $MODEM 5 0 200000 >/dev/null || return 1
    settle /tmp/s5 200000 5 0+200000 /tmp/s5.out || return 1
    stop_capture /tmp/s5.out || return 1
    $H verify /tmp/s5 dm_log.bin 5 0+200000 --split 65536 --log /tmp/s5.out ||
      fail "capture at $speed" || return 1
    checked="$checked $rate"
  done
  usbmon_stop
  figures="speeds=$(echo $checked | tr ' ' ',')"
  rm -rf /tmp/s5
}

# The modem sends HDLC-like frames; the capture counts them and cuts its
# pieces at frame ends: every closed piece ends with a flag and decodes
# alone, the pieces joined are the stream, and none of the frames failed on
# the way through the USB driver.
scenario_8() {
  local dir=/tmp/s8 size
  $H frames /tmp/frames.bin $((8 * MIB)) 8 || fail "no framed stream" || return 1
  size=$(stat -c %s /tmp/frames.bin)
  start_capture $dir $out -mf 512 -frame hdlc || return 1
  $H feed-file $MODEM /tmp/frames.bin || fail "the feed of the frames" || return 1
  $H wait-size $dir "$size" 60 || fail "the capture does not hold every byte" || return 1
  stop_capture $out || return 1
  $H frames-check $dir dm_log.bin /tmp/frames.bin $out >/tmp/s8.check ||
    { cat /tmp/s8.check; fail "the framed capture"; return 1; }
  cat /tmp/s8.check
  figures="bytes=$size $(cat /tmp/s8.check)"
}

title() {
  case $1 in
    1) echo "32 MiB with dozens of rotations, stopped by SIGTERM" ;;
    2) echo "three unplugs in one capture" ;;
    3) echo "the modem closes and reopens its port" ;;
    4) echo "a second capture of the port is refused" ;;
    5) echo "the line settings read back" ;;
    8) echo "HDLC-like frames counted, pieces cut at frame ends" ;;
  esac
}

# ---- 6: power cuts, each a pair of boots that run.sh drives ----
# The capture writes onto ext4 on a virtio disk (/dev/vda). In the first
# boot the modem feeds bursts with quiet gaps between them and this script
# tells on the console how far things got; the host kills the VM (qemu,
# without a shutdown) at a moment it picks from these lines:
#
#   VMTEST POWERCUT burst B from OFFSET, N bytes
#   VMTEST POWERCUT burst B under way        part of it is captured
#   VMTEST POWERCUT piece NAME SIZE          a rotation closed NAME, SIZE bytes
#   VMTEST POWERCUT synced OFFSET            stream bytes 0..OFFSET-1 fed, all
#                                            captured, the active file synced
#   VMTEST POWERCUT idle                     nothing more to feed
#
# The second boot mounts the disk again (the kernel replays the journal) and
# checks what the capture left on it against what those lines said.
PC_DIR=/mnt/cap
PC_SEED=6
PC_SPLIT_K=256
TRACE=/sys/kernel/tracing

pc_say() { echo "VMTEST POWERCUT $*"; }

# Copies the capture's console into /tmp/pc.out and tells each piece a
# rotation closed, with its size: it is final once the rotation line is out.
pc_announce() {
  local line name size
  while IFS= read -r line; do
    echo "$line" >>/tmp/pc.out
    case $line in
      *" -> "*)
        name=${line##* -> }
        if size=$(stat -c %s "$PC_DIR/$name"); then
          pc_say "piece $name $size"
        else
          fail "$name is missing right after its rotation line"
        fi
        ;;
    esac
  done
}

# The first boot. PLAN: the bursts' sizes, comma-separated; "cross" is a
# burst that ends just past the next rotation, "fits" one that fills half of
# what the active file has left before it. After each burst, once the
# capture holds all of it, waits for the capture's sync of the active file
# (the modem is quiet), then goes on; after the last one it idles until
# the host cuts the power.
powercut_capture() {
  local plan=$1 b=0 off=0 size half event
  mkdir -p /mnt
  mount -t ext4 /dev/vda /mnt || fail "cannot mount the disk" || return 1
  # Only the capture's own syncs may take its data to the disk: the
  # kernel's periodic writeback, which would save it within seconds
  # anyway, is off.
  echo 0 >/proc/sys/vm/dirty_writeback_centisecs
  mkdir $PC_DIR && sync
  for event in ext4_da_write_end ext4_write_end ext4_sync_file_exit; do
    echo 1 >$TRACE/events/ext4/$event/enable || fail "no trace event $event" || return 1
  done
  cat $TRACE/trace_pipe >/tmp/trace &
  : >/tmp/pc.out
  (cd $PC_DIR && exec diagtap -p $PORT -o dm_log.bin -mf $PC_SPLIT_K </dev/null 2>&1) | pc_announce &
  $H wait-line /tmp/pc.out "Press any key to stop." 1 30 ||
    { cat /tmp/pc.out; fail "the capture did not start"; return 1; }
  let_port_settle
  for size in $(echo "$plan" | tr , ' '); do
    b=$((b + 1))
    case $size in
      cross) size=$((PC_SPLIT_K * 1024 - $(stat -c %s $PC_DIR/dm_log.bin) + 5000)) ;;
      fits) size=$(((PC_SPLIT_K * 1024 - $(stat -c %s $PC_DIR/dm_log.bin)) / 2 + 1)) ;;
    esac
    half=$((size / 2))
    [ $half -le $MIB ] || half=$MIB
    pc_say "burst $b from $off, $size bytes"
    $H feed $MODEM $PC_SEED $off "$size" >/tmp/pc.feed &
    fpid=$!
    $H wait-size $PC_DIR $((off + half)) 60 --at-least || fail "burst $b does not arrive" || return 1
    pc_say "burst $b under way"
    wait $fpid || { cat /tmp/pc.feed; fail "the feed of burst $b"; return 1; }
    off=$((off + size))
    $H wait-size $PC_DIR $off 60 || fail "the capture does not hold every byte of burst $b" || return 1
    $H wait-synced /tmp/trace $PC_DIR/dm_log.bin 30 ||
      fail "the capture did not sync the active file once the modem fell quiet" || return 1
    pc_say "synced $off"
  done
  pc_say idle
  sleep 120
  fail "no power cut within 120 s of the last burst"
}

# The second boot: SYNCED, FED and SIZES as the host read them from the
# first boot's console (the offset of the last "synced" line, the bytes fed
# at most, the sizes of the pieces announced, comma-separated, or "-").
powercut_check() {
  local synced fed sizes replayed=no rc
  synced=$(echo "$1" | cut -d: -f1)
  fed=$(echo "$1" | cut -d: -f2)
  sizes=$(echo "$1" | cut -d: -f3)
  mkdir -p /mnt
  mount -t ext4 /dev/vda /mnt || fail "cannot mount the disk after the cut" || return 1
  ! dmesg | grep -q "EXT4-fs (vda): recovery complete" || replayed=yes
  say "the journal replayed at mount: $replayed"
  ls -l $PC_DIR
  $H cut-check $PC_DIR dm_log.bin $PC_SEED $((PC_SPLIT_K * 1024)) "$synced" "$fed" "$sizes" >/tmp/pc.check
  rc=$?
  cat /tmp/pc.check
  umount /mnt || fail "cannot unmount the disk" || return 1
  [ $rc -eq 0 ] || fail "the capture on the disk is not what it held before the cut" || return 1
  echo "VMTEST POWERCUT check: PASS $(tail -n 1 /tmp/pc.check) synced=$synced replayed=$replayed"
}

powercut() {
  case $1 in
    capture:*)
      setup_gadget || { say "the modem did not come up"; return 1; }
      powercut_capture "${1#capture:}"
      ;;
    check:*) powercut_check "${1#check:}" ;;
    *) say "unknown power-cut boot \"$1\""; return 1 ;;
  esac
}

if [ "$only" = --powercut ]; then
  powercut "$2"
  exit $?
fi

setup_gadget || { say "the modem did not come up"; exit 1; }
status=0
ran=0
for n in 1 5 2 3 4 8; do
  case ",$only," in ,,|*",$n,"*) ;; *) continue ;; esac
  t0=$(now)
  ran=$((ran + 1))
  say "scenario $n: $(title $n)"
  figures=
  out=/tmp/s$n.out
  if "scenario_$n"; then verdict=PASS; else verdict=FAIL; status=1; fi
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=; fi
  if [ $verdict = FAIL ]; then
    # A capture or a feed left behind (scenario 1 runs its captures in
    # subshells) would hold up the next scenario; nothing else in this VM
    # runs these programs.
    kill $(pidof vm_helper) $(pidof diagtap) 2>/dev/null
    touch /tmp/s4.stop
  fi
  [ -e $PORT ] || plug
  results="$results
VMTEST scenario $n ($(title $n)): $verdict $figures time=$(elapsed "$t0")s"
  if [ $verdict = FAIL ]; then
    say "  console of the capture ($out):"
    tail -n 30 "$out"
    say "  kernel messages:"
    dmesg | tail -n 20
  fi
done
echo "$results"
[ $ran -gt 0 ] || { say "no scenario matches \"$only\""; exit 1; }
exit $status
