"""The real zudizeriz of a cross build on an emulated Raspberry Pi, once per
board, its pins read from outside the guest.

    python3 tests/emulated_pi/test_boards.py [raspi3b|raspi4b|raspi2b|arm64|armhf]

The machine is QEMU's (an architecture names its first machine: arm64 the
Pi 3, armhf the Pi 2). The build folder is build-ARCH beside the sources
(ZUDIZERIZ_BUILD names another); the kernel package is kept in its
emulated-pi/ folder. BOARDS
(say BOARDS=kernel) runs only the sessions named. Exits 77 (skipped) where
QEMU or its machine cannot be had.
"""

import os
import sys
import time
import unittest

import emulated_pi
from emulated_pi import (BCD_PINS, CONSOLE_IP, GUEST_HOST_NAME, MACHINES, PTT_PIN, RELAY_PINS,
                         STATION_DIR, STATION_IP, Guest, Kernel, PinRecorder, Unavailable, step)

# One session per board: the configuration element that chooses it (none:
# the choice from the device tree, which on a Pi 2, 3 or 4 is the bcm2835
# board), whether the kernel lets /dev/mem reach the registers, and the
# start-up line that names it ({label}: the header chip's label).
BOARDS = [b for b in [
    {"name": "bcm2835", "gpio_board": None, "relaxed_iomem": True,
     "start_up_line": "GPIO board: bcm2835"},
    {"name": "kernel", "gpio_board": "kernel", "relaxed_iomem": False,
     "start_up_line": "GPIO board: kernel (gpiochip0, {label})"},
] if b["name"] in os.environ.get("BOARDS", "bcm2835 kernel")]

CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<Bandixconfig>
    <StationName></StationName>
    <RPiPort>13066</RPiPort>
    <Bandixverbose>off</Bandixverbose>
{board}</Bandixconfig>
"""

LISTENING = "Listening for RadioInfo packets from a Bandix Console..."
STATION_OUT = "/tmp/station.out"
EXITED = "== station exited with status"
CONSOLE_OUT = "/tmp/console.out"
# Relay 1 assigned ("A", its bit requested), relay 2 following PTT ("T").
REQUESTED_BYTES = "AT**************"
REQUESTED_BITS = "1" + "0" * 15
PASSES = 5.0  # seconds: loose, for "within a few passes" under emulation
CHANNEL_COMMANDS = 30

# The TX-inhibit output and the PTT sequencer: their pins (free ones: no
# relay or input uses them) and times. Relay 1 is coded "T" there.
INHIBIT_PIN = 9  # active HIGH
PTT_OUT_PIN = 10  # keys HIGH
SETTLE = 0.030
LEAD = 0.020
TAIL = 0.040
GUARDS = (f"    <TxInhibitPin>{INHIBIT_PIN}</TxInhibitPin>\n"
          f"    <PttOutPin>{PTT_OUT_PIN}</PttOutPin>\n"
          f"    <RelaySettleMs>{int(SETTLE * 1000)}</RelaySettleMs>\n"
          f"    <SequencerLeadMs>{int(LEAD * 1000)}</SequencerLeadMs>\n"
          f"    <SequencerTailMs>{int(TAIL * 1000)}</SequencerTailMs>\n")
SEQUENCED_BYTES = "T" + "*" * 15
SEQUENCED_BITS = "0" * 16


def high(pin):
    return lambda levels: levels >> pin & 1 == 1


def low(pin):
    return lambda levels: levels >> pin & 1 == 0

MACHINE = "raspi3b"
ARCH = "arm64"
BUILD = None
KERNEL = None
INITRAMFS = None


def setUpModule():
    global KERNEL, INITRAMFS
    reason = (emulated_pi.qemu_unavailable_reason(MACHINE) or
              emulated_pi.missing_build_reason(ARCH, BUILD))
    if reason:
        skip(reason)
    try:
        KERNEL = Kernel(MACHINE, os.path.join(BUILD, "emulated-pi"))
        INITRAMFS = os.path.join(BUILD, "emulated-pi", "initramfs")
        emulated_pi.build_initramfs(MACHINE, BUILD, KERNEL, INITRAMFS)
    except Unavailable as error:
        skip(str(error))


def skip(reason):
    print(f"emulated Pi: skipped: {reason}", file=sys.stderr)
    sys.exit(77)


class BoardSession(unittest.TestCase):
    """Boots the emulated Pi, starts the station on the board, and goes
    through the steps in order, each one leaning on the state left by the
    one before: a failed step ends the session."""

    def session(self, board):
        guest = Guest(MACHINE, KERNEL, INITRAMFS, relaxed_iomem=board["relaxed_iomem"])
        self.addCleanup(guest.power_off)
        relays = RELAY_PINS
        relay_1, relay_t = RELAY_PINS[0], RELAY_PINS[1]

        # No pull-ups in the emulator: PTT reads keyed until released, and
        # the band code reads 0.
        guest.drive_inputs(high=[PTT_PIN])

        with step("the command channel keeps every byte while left processes end"):
            # Processes left running by a command, that end every few
            # milliseconds, while long commands go through the channel: the
            # ends of such processes once cost a command its first bytes.
            guest.run("sh -c 'while true; do (usleep 2000 &); usleep 3000; done'"
                      " > /dev/null 2>&1 & echo $! > /run/churn.pid")
            for i in range(CHANNEL_COMMANDS):
                self.assertEqual([f"{i} {'x' * 200}"], guest.run(f"echo {i} {'x' * 200}")[1])
            guest.run("kill $(cat /run/churn.pid)")

        start_up = self.start_station(guest, board)

        with step("every relay HIGH after the start; the start-up names the board"):
            self.assertEqual("1" * 16, guest.wait_levels(relays, 1, timeout=0))
            self.assertIn(board["start_up_line"].format(label=MACHINES[MACHINE]["chip_label"]),
                          start_up)

        with step("a console asks for relay 1: BCM 18 LOW, the console answered"):
            self.start_console(guest, REQUESTED_BYTES, REQUESTED_BITS)
            self.assertEqual("0", guest.wait_levels([relay_1], 0))
            answer, _ = guest.wait_line(CONSOLE_OUT, lambda line: " assign from " in line,
                                        what="answer")
            self.assertIn(f"assign from {STATION_IP}:13066 to port 13066", answer)
            self.assertIn(f"AssignedBytes={REQUESTED_BYTES} AssignedBits={REQUESTED_BITS}", answer)
            self.assertEqual("0" + "1" * 15,
                             "".join(str(guest.levels() >> p & 1) for p in relays))

        with step("the T relay follows PTT pulled low and released from the host"):
            guest.drive_inputs(low=[PTT_PIN])
            self.assertEqual("0", guest.wait_levels([relay_t], 0, timeout=PASSES))
            guest.drive_inputs(high=[PTT_PIN])
            self.assertEqual("1", guest.wait_levels([relay_t], 1, timeout=PASSES))
            self.assertEqual("0", guest.wait_levels([relay_1], 0, timeout=0))

        with step("a band code set from the host reaches the console's RadioInfo"):
            guest.drive_inputs(high=[BCD_PINS[0], BCD_PINS[2]])  # 1 + 4
            info, _ = guest.wait_line(CONSOLE_OUT, lambda line: " RadioInfo from " in line and
                                      "BCDValue=5 " in line, what="RadioInfo with the band code")
            self.assertIn(f"RadioInfo from {STATION_IP}:", info)
            self.assertIn(f"StationName={GUEST_HOST_NAME} RadioNr=1 BCDValue=5"
                          " IsTransmitting=false", info)

        with step("SIGTERM: every relay HIGH"):
            self.stop_station(guest)
            self.assertEqual("1" * 16, guest.wait_levels(relays, 1, timeout=0))

        with step("sequencer: TX inhibit, relay 1 (T), PTT out and back, in order and in time"):
            self.sequence(guest, board)

        self.assertEqual(0, guest.power_off(), "QEMU did not end cleanly")

    def start_station(self, guest, board, elements=""):
        """The station started in the guest with the board's configuration
        and ELEMENTS; the lines of its start-up."""
        element = (f"    <GpioBoard>{board['gpio_board']}</GpioBoard>\n"
                   if board["gpio_board"] else "")
        guest.write_file(f"{STATION_DIR}/bandixconfig.xml", CONFIG.format(board=element + elements))
        guest.run(f"cd {STATION_DIR} && (./zudizeriz; echo \"{EXITED} $?\")"
                  f" > {STATION_OUT} 2>&1 &")
        return guest.wait_line(STATION_OUT, lambda line: line == LISTENING, timeout=30,
                               what="listening station")[1]

    def stop_station(self, guest):
        guest.run("kill -TERM $(pidof zudizeriz)")
        exited, last = guest.wait_line(STATION_OUT, lambda line: line.startswith(EXITED),
                                       what="station's exit")
        # Ended by the signal itself (128 + 15), as a stopped service is.
        self.assertEqual(f"{EXITED} 143", exited)
        self.assertIn("\x1b[1;31m===================== SIGTERM: every relay off,"
                      " Zudizeriz stops\x1b[0;m", last)

    def start_console(self, guest, requested_bytes, requested_bits):
        """A console in the guest's consoles' namespace that asks once and
        then listens, its output in CONSOLE_OUT."""
        guest.run(f"nsenter -t $(cat /run/consoles.pid) -n {STATION_DIR}/bandix-console"
                  f" --to {STATION_IP} --bind {CONSOLE_IP} --console-name EMU-CONSOLE"
                  f" --source Manual --requested-bytes '{requested_bytes}'"
                  f" --requested-bits {requested_bits} --timeout 10 --listen 120"
                  f" > {CONSOLE_OUT} 2>&1 &")

    def sequence(self, guest, board):
        """The station started again with the TX inhibit and the PTT
        sequencer; a console codes relay 1 "T"; the host presses PTT (the
        request), holds it, releases it, and reads the order from the pins.
        The guest is emulated and slow: the order and the least times are
        checked strictly, the greatest loosely."""
        relay_1 = RELAY_PINS[0]
        # The first console gone before the next one binds its address:
        # a kill only asks, and a console refuses an address still held.
        guest.run("kill $(pidof bandix-console) || true;"
                  " while pidof bandix-console > /dev/null; do usleep 10000; done")
        self.start_station(guest, board, GUARDS)
        self.start_console(guest, SEQUENCED_BYTES, SEQUENCED_BITS)
        answer, _ = guest.wait_line(CONSOLE_OUT, lambda line: " assign from " in line,
                                    what="answer")
        self.assertIn(f"AssignedBytes={SEQUENCED_BYTES} AssignedBits={SEQUENCED_BITS}", answer)
        # The inhibit, active from the start, ends once the relays settle.
        self.assertEqual("0", guest.wait_levels([INHIBIT_PIN], 0))
        recorder = PinRecorder(guest)
        self.addCleanup(recorder.stop)
        idle = recorder.changes[0]
        self.assertTrue(high(relay_1)(idle[2]) and low(PTT_OUT_PIN)(idle[2]), f"{idle[2]:#x}")

        guest.drive_inputs(low=[PTT_PIN])
        pressed = recorder.wait_for(low(PTT_PIN), what="PTT request")
        moved = recorder.wait_for(low(relay_1), since=pressed, timeout=PASSES,
                                  what="relay 1 on")
        on_air = recorder.wait_for(high(PTT_OUT_PIN), since=moved, timeout=PASSES,
                                   what="PTT out")
        time.sleep(0.2)
        guest.drive_inputs(high=[PTT_PIN])
        released = recorder.wait_for(high(PTT_PIN), since=on_air, what="PTT released")
        unkeyed = recorder.wait_for(low(PTT_OUT_PIN), since=on_air, timeout=PASSES,
                                    what="PTT out released")
        back = recorder.wait_for(high(relay_1), since=unkeyed, timeout=PASSES, what="relay 1 off")
        settled = recorder.wait_for(low(INHIBIT_PIN), since=back, timeout=PASSES,
                                    what="inhibit released")
        recorder.stop()

        def at_least(first, then, seconds, what):
            # `then` happened no later than it was seen, `first` no sooner
            # than the sample before it.
            self.assertGreaterEqual(then[1] - first[0], seconds, what)

        # No relay moves while keyed, none without the inhibit: what a
        # sample shows beside a relay's move, unless the gap before it was
        # long enough for the station to have gone on in between.
        for before, after in zip(recorder.changes, recorder.changes[1:]):
            if not (before[2] ^ after[2]) >> relay_1 & 1:
                continue
            gap = after[1] - after[0]
            if gap < TAIL:
                self.assertTrue(low(PTT_OUT_PIN)(before[2]), "relay 1 moved while keyed")
            if gap < SETTLE + LEAD:
                self.assertTrue(low(PTT_OUT_PIN)(after[2]), "relay 1 moved while keyed")
            if gap < SETTLE:
                self.assertTrue(high(INHIBIT_PIN)(after[2]), "relay 1 moved without the inhibit")
        self.assertIs(on_air, recorder.first(high(PTT_OUT_PIN)),
                      "PTT out keyed before relay 1 moved")
        self.assertTrue(low(INHIBIT_PIN)(on_air[2]), "keyed while inhibited")
        self.assertTrue(low(relay_1)(on_air[2]))
        at_least(moved, recorder.first(low(INHIBIT_PIN), since=moved), SETTLE,
                 "inhibit released before the relay settled")
        at_least(moved, on_air, SETTLE + LEAD, "keyed before settle and lead")
        self.assertGreaterEqual(recorder.changes.index(unkeyed), recorder.changes.index(released),
                                "unkeyed before the release")
        self.assertLessEqual(unkeyed[0] - released[1], PASSES, "the release unkeys late")
        at_least(unkeyed, back, TAIL, "relay 1 switched back within the tail")
        at_least(back, settled, SETTLE, "inhibit released before the relay settled")

        print(f"\n  sequencer: relay 1 on to PTT out {1000 * (on_air[1] - moved[0]):.0f} ms,"
              f" release to PTT out off {1000 * (unkeyed[1] - released[0]):.0f} ms,"
              f" PTT out off to relay 1 off {1000 * (back[1] - unkeyed[0]):.0f} ms"
              f" (at most; {len(recorder.changes)} changes seen)", file=sys.stderr)

        # A stop unkeys, inhibits, and switches every relay off.
        self.stop_station(guest)
        levels = guest.levels()
        self.assertTrue(low(PTT_OUT_PIN)(levels) and high(INHIBIT_PIN)(levels), f"{levels:#x}")
        self.assertEqual("1" * 16, "".join(str(levels >> p & 1) for p in RELAY_PINS))

    def test_boards(self):
        for board in BOARDS:
            with self.subTest(board=board["name"]):
                started = time.monotonic()
                self.session(board)
                print(f"\n  {MACHINE}, kernel {KERNEL.version}, {board['name']} board session:"
                      f" {time.monotonic() - started:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        MACHINE = emulated_pi.machine_named(sys.argv.pop(1))
        if MACHINE is None:
            sys.exit("usage: test_boards.py [raspi3b|raspi4b|raspi2b|arm64|armhf]")
    ARCH = MACHINES[MACHINE]["arch"]
    BUILD = os.environ.get("ZUDIZERIZ_BUILD") or os.path.join(emulated_pi.SOURCE, f"build-{ARCH}")
    unittest.main(verbosity=2)
