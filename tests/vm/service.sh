#!/bin/sh
# Scenario 7, the service, run by systemd (vmtest.service) in the Debian
# root that tests/vm/image.sh builds: the package installed with dpkg -i,
# its example udev rule enabled for the gadget playing the modem. Plugging
# the modem in must start diagtap@ttyACM0 as user diagtap, unplugging stop
# it cleanly, replugging start a new run that numbers on, and systemctl
# stop end it; the folder must then hold exactly the bytes the modem sent.
# Then, in the same sandbox: a hand-over program writes to a store that a
# drop-in allows, and a port that is a root session's controlling terminal
# is refused.
# Every wait has a generous limit as a guard only: what decides is what
# systemd, the journal and the files say.
#
# Prints VMTEST lines on the console and "VMTEST RESULT <status>" last;
# then powers the VM off.

V=/root/vmtest
H=$V/vm_helper
PORT=/dev/ttyACM0
MODEM=/dev/ttyGS0
G=/sys/kernel/config/usb_gadget/modem
UNIT=diagtap@ttyACM0.service
DIR=/var/log/diagtap/ttyACM0
SPLIT=65536
GAP=268435456
SIZE1=300000
SIZE2=250000
SIZE3=200000
UDC=

say() { echo "VMTEST: $*"; }
now() { cut -d' ' -f1 /proc/uptime; }
fail() {
  say "  FAILED: $*"
  return 1
}

# Waits up to $1 seconds (of uptime: a check may itself be slow) for
# command $2... to succeed.
wait_for() {
  deadline=$(($(cut -d. -f1 /proc/uptime) + $1))
  shift
  until "$@"; do
    [ "$(cut -d. -f1 /proc/uptime)" -lt $deadline ] || return 1
    sleep 0.1
  done
}

state() { systemctl show -p "$1" --value $UNIT; }
is_state() { [ "$(state ActiveState)" = "$1" ]; }
# How many runs of the unit have said they are recording.
recording_lines() {
  journalctl -b -u $UNIT -o cat --no-pager | grep -c '^Press any key to stop\.$'
}
has_recordings() { [ "$(recording_lines)" -ge "$1" ]; }

setup_gadget() {
  mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
  mkdir $G || return 1
  echo 0x1d6b >$G/idVendor
  echo 0x0104 >$G/idProduct
  mkdir $G/strings/0x409
  echo "diagtap-vm" >$G/strings/0x409/serialnumber
  echo "Test modem" >$G/strings/0x409/product
  mkdir $G/configs/c.1 $G/functions/acm.diag
  ln -s $G/functions/acm.diag $G/configs/c.1/
  UDC=$(ls /sys/class/udc | head -n 1)
  [ -n "$UDC" ] || fail "no USB device controller"
}

plug() { echo "$UDC" >$G/UDC; }
unplug() { echo "" >$G/UDC; }

# Waits for run $1 of the unit to record; checks that it runs as user
# diagtap with the group dialout, holding the port. Sets pid.
started() {
  wait_for 90 is_state active || fail "$UNIT did not start ($(state ActiveState))" || return 1
  wait_for 60 has_recordings "$1" || fail "run $1 never said it records" || return 1
  pid=$(state MainPID)
  uid=$(awk '/^Uid:/ { print $2 }' /proc/"$pid"/status)
  groups=$(awk '/^Groups:/ { $1 = ""; print }' /proc/"$pid"/status)
  [ "$uid" = "$(id -u diagtap)" ] || fail "run $1 runs as uid $uid" || return 1
  case " $groups " in
    *" $(getent group dialout | cut -d: -f3) "*) ;;
    *) fail "run $1 is not in group dialout (groups$groups)" || return 1 ;;
  esac
  ls -l /proc/"$pid"/fd | grep -q "$PORT" || fail "run $1 does not hold $PORT" || return 1
  say "  run $1: pid $pid, uid $uid (diagtap), groups$groups"
}

# Waits for the unit to end after $1; it must be inactive, not failed,
# its program exited with 0.
ended() {
  wait_for 60 is_state inactive ||
    fail "$UNIT is $(state ActiveState) after $1, not inactive" || return 1
  [ "$(state Result)" = success ] || fail "after $1 the result is $(state Result)" || return 1
  [ "$(state ExecMainStatus)" = 0 ] ||
    fail "after $1 the program exited with $(state ExecMainStatus)" || return 1
  ! kill -0 "$pid" 2>/dev/null || fail "the program still runs after $1" || return 1
}

# The closing line of run $1 in the unit's journal: it got $2 bytes. The
# journal may take in the line after the unit has ended.
total_line() {
  journalctl -b -u $UNIT -o cat --no-pager | grep '^Total log size ' | sed -n "$1p"
}
has_total() { [ -n "$(total_line "$1")" ]; }
total_said() {
  wait_for 30 has_total "$1"
  said=$(total_line "$1")
  [ "$said" = "Total log size $(($2 / 1024))K bytes" ] ||
    fail "run $1 said \"$said\", not $(($2 / 1024))K" || return 1
}

# The bytes of the log's files in the folder.
captured() { cat $DIR/dm_log*.bin | wc -c; }
has_captured() { [ "$(captured)" -ge "$1" ]; }

feed() { $H feed $MODEM 7 "$1" "$2" >/dev/null || fail "feeding $2 bytes from $1"; }

scenario() {
  dpkg -i $V/diagtap_*_amd64.deb >$V/dpkg.log 2>&1 || { cat $V/dpkg.log; fail "dpkg -i"; return 1; }
  getent passwd diagtap >/dev/null || fail "the package made no user diagtap" || return 1
  # The example rule, with the gadget's IDs and its ACM interface, and
  # pieces of 64 KiB for this port only, so that the runs rotate.
  sed -e 's/"1234"/"1d6b"/; s/"abcd"/"0104"/; s/"02"/"00"/' \
    /usr/share/doc/diagtap/examples/70-diagtap.rules >/etc/udev/rules.d/70-diagtap.rules
  . /etc/default/diagtap
  echo "DIAGTAP_OPTIONS=\"$DIAGTAP_OPTIONS -mf $((SPLIT / 1024))\"" >/etc/default/diagtap-ttyACM0
  udevadm control --reload || fail "udevadm control --reload" || return 1
  ! is_state active || fail "$UNIT runs before the modem is there" || return 1

  setup_gadget || return 1
  t=$(now)
  plug
  started 1 || return 1
  say "  plugged in: running after $(awk -v a="$t" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s"
  [ -L /dev/modem-diag ] || fail "the rule made no /dev/modem-diag" || return 1
  first=$pid
  feed 0 $SIZE1 || return 1
  $H wait-size $DIR $SIZE1 60 || fail "run 1 did not capture $SIZE1 bytes" || return 1

  unplug
  ended "the unplug" || return 1
  total_said 1 $SIZE1 || return 1
  pieces1=$(ls $DIR | grep -c '^dm_log_[0-9]*\.bin$')

  plug
  started 2 || return 1
  [ "$pid" != "$first" ] || fail "the replug did not start a new run" || return 1
  feed $GAP $SIZE2 || return 1
  feed $((2 * GAP)) $SIZE3 || return 1
  total=$((SIZE1 + SIZE2 + SIZE3))
  $H wait-size $DIR $total 60 || fail "run 2 did not capture its bytes" || return 1

  systemctl stop $UNIT
  ended "systemctl stop" || return 1
  total_said 2 $((SIZE2 + SIZE3)) || return 1
  # Both runs in one sequence: run 2 numbered on after run 1's pieces and
  # its active file, nothing overwritten; every byte there, in order.
  $H verify $DIR dm_log.bin 7 "0+$SIZE1,$GAP+$SIZE2,$((2 * GAP))+$SIZE3" --split $SPLIT ||
    fail "the folder does not hold what the modem sent" || return 1
  pieces=$(ls $DIR | grep -c '^dm_log_[0-9]*\.bin$')
  [ "$pieces" -gt $((pieces1 + 1)) ] || fail "run 2 made no pieces of its own" || return 1
  # The user's captures, which the group diagtap reads and others do not.
  [ "$(stat -c '%U:%G %a' $DIR)" = "diagtap:diagtap 750" ] ||
    fail "the folder is $(stat -c '%U:%G %a' $DIR)" || return 1
  others=$(stat -c '%U:%G %a' $DIR/* | grep -vx 'diagtap:diagtap 640')
  [ -z "$others" ] || fail "files not diagtap:diagtap 640: $others" || return 1
  figures="bytes=$total pieces=$pieces (run 1: $pieces1)"
  handover || return 1
  session_refused || return 1
}

# A hand-over program found by PATH copies each closed piece into a store
# outside the folder, which a drop-in allows as the unit's comment says.
handover() {
  mkdir -p /srv/store /etc/systemd/system/$UNIT.d
  chown diagtap:diagtap /srv/store
  printf '#!/bin/sh\nexec cp -- "$1" /srv/store/\n' >/usr/local/bin/store-piece
  chmod 755 /usr/local/bin/store-piece
  printf '[Service]\nReadWritePaths=/srv/store\n' >/etc/systemd/system/$UNIT.d/store.conf
  . /etc/default/diagtap
  echo "DIAGTAP_OPTIONS=\"$DIAGTAP_OPTIONS -mf $((SPLIT / 1024)) -z store-piece\"" \
    >/etc/default/diagtap-ttyACM0
  systemctl daemon-reload
  systemctl start $UNIT
  started 3 || return 1
  before=$(captured)
  feed $((3 * GAP)) $((3 * SPLIT + 1000)) || return 1
  # The folder now also holds the hand-over's own record: count the log.
  wait_for 60 has_captured $((before + 3 * SPLIT + 1000)) ||
    fail "run 3 captured $(($(captured) - before)) bytes, not $((3 * SPLIT + 1000))" || return 1
  systemctl stop $UNIT
  ended "the stop of run 3" || return 1
  # Every piece run 3 closed is in the store, whole.
  stored=0
  for piece in /srv/store/*; do
    [ -f "$piece" ] || continue
    cmp "$piece" "$DIR/${piece##*/}" || fail "$piece differs from the capture's" || return 1
    stored=$((stored + 1))
  done
  [ $stored -ge 3 ] || fail "$stored pieces in the store, not 3 or more" || return 1
  ! journalctl -b -u $UNIT -o cat --no-pager | grep -q 'cp: ' ||
    fail "the hand-over could not write the store" || return 1
  figures="$figures stored=$stored"
}

# A port that is the controlling terminal of a root session is refused at
# start: the service sees other users' processes in /proc. A refusal that
# lasts is not retried for ever: the unit gives up, failed.
session_refused() {
  rm -f /etc/default/diagtap-ttyACM0
  setsid --ctty sleep 600 <$PORT >/dev/null 2>&1 &
  holder=$!
  wait_for 10 sh -c "ls -l /proc/$holder/fd 2>/dev/null | grep -q $PORT" ||
    fail "the root session did not take $PORT" || return 1
  sid=$(awk '{ print $6 }' /proc/$holder/stat)
  systemctl start --no-block $UNIT
  # The journal drops the line's trailing space.
  line="Diag port $PORT is the controlling terminal of session $sid (sleep)"
  refused() { journalctl -b -u $UNIT -o cat --no-pager | grep -qxF "$line"; }
  wait_for 60 refused || fail "no refusal: \"$line\"" || return 1
  wait_for 120 is_state failed ||
    fail "the refused unit is $(state ActiveState) $(state SubState), not failed" || return 1
  say "  refused: $(state NRestarts) restarts, then failed"
  systemctl stop $UNIT
  kill $holder
  wait $holder 2>/dev/null
  systemctl reset-failed $UNIT 2>/dev/null
  [ "$(recording_lines)" -eq 3 ] || fail "the capture of a session's terminal recorded" || return 1
}

t0=$(now)
say "scenario 7: the service under systemd and udev"
figures=
if scenario; then verdict=PASS; status=0; else verdict=FAIL; status=1; fi
if [ $verdict = FAIL ]; then
  say "  the unit:"
  systemctl status --no-pager $UNIT 2>&1 | tail -n 5
  say "  its journal:"
  journalctl -b -u $UNIT -o short-monotonic --no-pager | tail -n 40
  say "  kernel messages:"
  dmesg | tail -n 20
fi
echo "VMTEST scenario 7 (the service under systemd and udev): $verdict $figures time=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')s"
echo "VMTEST RESULT $status"
sync
systemctl poweroff --force --force
