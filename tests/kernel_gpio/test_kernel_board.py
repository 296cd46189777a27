"""The real zudizeriz and its kernel board on a real kernel GPIO chip
(gpio-sim) in an emulated PC, the lines read and driven through the chip's
sysfs files and the kernel's GPIO trace events.

    python3 tests/kernel_gpio/test_kernel_board.py [deb12]
    python3 tests/kernel_gpio/test_kernel_board.py bench RESULTS ROUNDS [deb12]

The station is the plain build in build/ beside the sources (ZUDIZERIZ_BUILD
names another); the guest takes it through its writable share. Exits 77
(skipped) where the guest cannot be had.

"bench" only measures: the station's PTT -> T relay latency beside the bare
follower's, in ROUNDS alternating rounds of 50 edges each, into the files
p9.station and p9.bare (milliseconds, one edge a line) in the folder RESULTS
(for scripts/bench).
"""

import os
import re
import statistics
import sys
import time
import unittest

import kernel_gpio
from emulated_pi import (BCD_PINS, CONSOLE_IP, PTT_PIN, RELAY_PINS, STATION_IP, Unavailable,
                         step)

SOURCE = os.path.dirname(os.path.dirname(kernel_gpio.HERE))

CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<Bandixconfig>
    <StationName></StationName>
    <RPiPort>13066</RPiPort>
    <Bandixverbose>off</Bandixverbose>
    <GpioBoard>kernel</GpioBoard>
    <GpioChip>{chip}</GpioChip>
    <StatusPort>8080</StatusPort>
{extra}</Bandixconfig>
"""

LISTENING = "Listening for RadioInfo packets from a Bandix Console..."
EXITED = "== station exited with status"
# Relay 1 follows PTT ("T"); nothing else is asked for.
REQUESTED_BYTES = "T" + "*" * 15
REQUESTED_BITS = "0" * 16
TOGGLES = 200
# The burst: edges written as fast as the guest goes, and the console's
# packets meanwhile, each to be answered.
BURST_EDGES = 5000
BURST_PACKETS = 20
LONGEST_PASS_MS = 50
DEBOUNCE_MS = 20
# The longest time in ms that the guest stood still (sim_lines stalls).
STALLS = "/tmp/stalls"
# The bare follower's lines: a PTT and a relay of its own on the same chip,
# lines that the station does not hold.
BARE_IN, BARE_OUT = 40, 41

# The chroot's /tmp, as the guest's shell sees it.
GUEST_TMP = kernel_gpio.HOST_ROOT + "/tmp"

RELEASE = "deb12"
BUILD = None
KERNELS = None
INITRAMFS = None


def setUpModule():
    global KERNELS, INITRAMFS
    KERNELS, INITRAMFS = prepare_or_skip()


def prepare_or_skip():
    for program in kernel_gpio.PROGRAMS:
        if not os.path.exists(os.path.join(BUILD, program)):
            skip(f"{os.path.join(BUILD, program)} is missing: build it first (scripts/build)")
    try:
        return kernel_gpio.prepare(RELEASE)
    except Unavailable as error:
        skip(str(error))


def skip(reason):
    print(f"kernel GPIO chip: skipped: {reason}", file=sys.stderr)
    sys.exit(77)


# --------------------------------------------------------------------------
# The station and its console in the guest


class Station:
    """The station (installed by guest.install_programs) run in GUEST:
    chrooted in the shared root, in the station's namespace, from a folder
    of its own in the guest's /tmp (beside its bandixconfig.xml); its output
    in station.out there."""

    def __init__(self, guest, extra_config=""):
        self.guest = guest
        folder = f"{GUEST_TMP}/station"
        guest.run(f"cp {GUEST_TMP}/zudizeriz {folder}/")
        guest.write_file(f"{folder}/bandixconfig.xml",
                         CONFIG.format(chip=guest.chip, extra=extra_config))
        self.output = f"{GUEST_TMP}/station.out"
        # Gone before the start: the new station's log, not an earlier one's.
        guest.run(f"rm -f {self.output}")
        guest.run(guest.in_station_namespace(
            f"chroot {kernel_gpio.HOST_ROOT} /bin/sh -c "
            f"'cd /tmp/station && ./zudizeriz; echo \"{EXITED} $?\"'"
            f" > {self.output} 2>&1 &"))

    def wait_line(self, predicate, timeout=30.0, what="a line", end="head"):
        """The first line that PREDICATE accepts among the first (end "head")
        or the last ("tail") 400 lines of the output, and those before it:
        the whole of a long log would take seconds through the channel."""
        return self.guest.wait_line(f"{self.output} | {end} -n 400", predicate, timeout, what)

    def stop(self):
        """SIGTERM; the exit line."""
        self.guest.run("kill -TERM $(pidof zudizeriz)")
        exited, last = self.wait_line(lambda line: line.startswith(EXITED), what="station's exit",
                                      end="tail")
        return exited, last


def start_console(guest, name="console.out", extra=""):
    """bandix-console in the consoles' namespace, asking for relay 1 as T
    and listening; its output in NAME in the guest's /tmp, whose path it
    returns."""
    guest.run(guest.in_consoles_namespace(
        f"chroot {kernel_gpio.HOST_ROOT} /tmp/bandix-console --to {STATION_IP}"
        f" --bind {CONSOLE_IP} --console-name CHIP-CONSOLE --source Manual"
        f" --requested-bytes '{REQUESTED_BYTES}' --requested-bits {REQUESTED_BITS} {extra}"
        f" > {GUEST_TMP}/{name} 2>&1 &"))
    return f"{GUEST_TMP}/{name}"


# --------------------------------------------------------------------------
# The kernel's GPIO trace events


def start_trace(guest):
    """The kernel's GPIO events (direction, and values set) from now on,
    stamped with CLOCK_MONOTONIC."""
    t = kernel_gpio.TRACING
    guest.run(f"echo 0 > {t}/tracing_on; echo mono > {t}/trace_clock;"
              f" echo 16384 > {t}/buffer_size_kb;"
              f" echo 'get == 0' > {t}/events/gpio/gpio_value/filter;"
              f" echo 1 > {t}/events/gpio/enable; echo > {t}/trace; echo 1 > {t}/tracing_on")


TRACE_LINE = re.compile(r"\s(\d+\.\d+): gpio_(value|direction): (\d+) (set|get|in|out) \(?(-?\d+)")


def read_trace(guest):
    """The trace so far: (time, kind, line, what, number) for each event,
    kind "value" (what "set" or "get", number the level) or "direction"
    (what "in" or "out", number the error)."""
    events = []
    for match in TRACE_LINE.finditer(guest.fetch(f"{kernel_gpio.TRACING}/trace")):
        events.append((float(match.group(1)), match.group(2), int(match.group(3)) - guest.base,
                       match.group(4), int(match.group(5))))
    return events


def levels_set(events, line):
    return [(t, level) for t, kind, which, what, level in events
            if kind == "value" and which == line and what == "set"]


def edge_times(text):
    return [float(m.group(1)) for m in re.finditer(r"^edge \d+ (\S+)$", text, re.M)]


def latencies(events, starts, line):
    """For each edge started at STARTS[i] (keyed first, then released, by
    turns), the time until LINE was first set to the level that follows
    it, in ms; None where it never was before the next edge."""
    sets = levels_set(events, line)
    result = []
    for i, start in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else float("inf")
        expected = 0 if i % 2 == 0 else 1
        hit = next((t for t, level in sets if start <= t < end and level == expected), None)
        result.append(None if hit is None else (hit - start) * 1000)
    return result


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def summary(name, values):
    return (f"{name}: p50 {percentile(values, 50):.2f} ms, p99 {percentile(values, 99):.2f} ms,"
            f" max {max(values):.2f} ms over {len(values)} edges")


def toggle(guest, ptt, relay, count, name):
    """COUNT edges on PTT, each waited for on RELAY; the starts of the edges."""
    status, output = guest.run(
        f"sim_lines toggle {guest.pull(ptt)} {guest.value(relay)} {count}"
        f" > {GUEST_TMP}/{name}; tail -1 {GUEST_TMP}/{name}",
        timeout=60 + count * 0.1, check=False)
    return status, output, edge_times(guest.fetch(f"{GUEST_TMP}/{name}"))


def start_bare_follower(guest):
    """The bare follower (sim_lines follow), copying BARE_IN to BARE_OUT."""
    guest.run(f"sim_lines follow /dev/{guest.chip} {BARE_IN} {BARE_OUT}"
              f" > {GUEST_TMP}/bare.out 2>&1 &")
    guest.wait_line(f"{GUEST_TMP}/bare.out", lambda line: line == "following",
                    what="bare follower")


def compare_latency(guest, rounds, per_round):
    """The station's PTT -> T relay latency beside the bare follower's, in
    alternating rounds of PER_ROUND edges each: {"station": [ms...],
    "bare": [ms...]}; an edge that was not followed fails."""
    measured = {"station": [], "bare": []}
    for r in range(rounds):
        for name, ptt, relay in (("station", PTT_PIN, RELAY_PINS[0]),
                                 ("bare", BARE_IN, BARE_OUT)):
            guest.run(f"echo > {kernel_gpio.TRACING}/trace")
            status, output, starts = toggle(guest, ptt, relay, per_round, f"{name}-{r}")
            if status != 0:
                raise AssertionError(f"{name}, round {r + 1}: {output}")
            round_ms = latencies(read_trace(guest), starts, relay)
            if None in round_ms:
                raise AssertionError(f"{name}, round {r + 1}: an edge never reached the relay"
                                     f" in the trace: {round_ms}")
            measured[name] += round_ms
    return measured


def trace_reads(guest, on):
    """Whether the trace takes the values read too (each pass of the station
    reads the band inputs), besides those set."""
    guest.run(f"echo {0 if on else repr('get == 0')} >"
              f" {kernel_gpio.TRACING}/events/gpio/gpio_value/filter")


def longest_pass_ms(events, line, start, end):
    """The longest time in ms between two reads of LINE from START to END
    (trace times): the longest pass of the station then, its wait included."""
    reads = [start] + [t for t, kind, which, what, _ in events
                       if kind == "value" and which == line and what == "get"
                       and start <= t <= end] + [end]
    return max(b - a for a, b in zip(reads, reads[1:])) * 1000


def monotonic_now(guest):
    """The guest's CLOCK_MONOTONIC (the trace's clock), in seconds."""
    return float(guest.run("sim_lines now")[1][0])


# --------------------------------------------------------------------------


class KernelBoardSession(unittest.TestCase):
    """Boots the guest, starts the station on the chip, and goes through the
    steps in order, each one leaning on the state left by the one before: a
    failed step ends the session."""

    def test_kernel_board(self):
        started = time.monotonic()
        guest = kernel_gpio.ChipGuest(KERNELS, INITRAMFS)
        self.addCleanup(guest.power_off)
        guest.install_programs(BUILD)
        print(f"\n  guest up in {time.monotonic() - started:.1f} s", file=sys.stderr)
        relays = RELAY_PINS
        relay_t = RELAY_PINS[0]
        inputs = (PTT_PIN,) + BCD_PINS

        start_trace(guest)
        station = Station(guest)
        _, start_up = station.wait_line(lambda line: line == LISTENING, what="listening station")

        with step("start: every relay line HIGH from its request on; none driven LOW"):
            self.assertIn(f"GPIO board: kernel ({guest.chip}, {guest.label})",
                          "\n".join(start_up))
            self.assertEqual("1" * 16, guest.values(relays))
            events = read_trace(guest)
            for relay in relays:
                # The first event of the line is the request, driving it HIGH.
                first = next(e for e in events if e[2] == relay)
                self.assertEqual(("value", "set", 1), (first[1], first[3], first[4]),
                                 f"line {relay}")
                self.assertEqual([1], sorted({level for _, level in levels_set(events, relay)}),
                                 f"line {relay}")

        with step("inputs: requested by the station with the pull-up and edge events"):
            for line in inputs:
                self.assertEqual("pull-up", guest.read(guest.pull(line)), f"line {line}")
            held = guest.run("cat /sys/kernel/debug/gpio")[1]
            for line in inputs + relays:
                entry = next(h for h in held if h.startswith(f" gpio-{guest.base + line} "))
                # 6.1: "(      |zudizeriz   ) in  hi", 6.12: "(zudizeriz) input,pull-up".
                self.assertRegex(entry, r"zudizeriz\s*\)\s*" +
                                 ("in" if line in inputs else "out"), f"line {line}")
            # Each input's edge events come through an interrupt of its own,
            # named after the station.
            interrupts = guest.run("cat /proc/interrupts")[1]
            self.assertEqual(len(inputs), sum(" zudizeriz" in i for i in interrupts),
                             "\n".join(interrupts))

        with step("a console takes relay 1 for transmit and is answered"):
            console_out = start_console(guest, extra="--timeout 10 --listen 600")
            answer, _ = guest.wait_line(console_out, lambda line: " assign from " in line,
                                       what="answer")
            self.assertIn(f"AssignedBytes={REQUESTED_BYTES}", answer)
            self.assertEqual("1" * 16, guest.values(relays))

        with step(f"following: the T relay follows each of {TOGGLES} PTT edges"):
            status, output, starts = toggle(guest, PTT_PIN, relay_t, TOGGLES, "station-edges")
            self.assertEqual([f"followed {TOGGLES} of {TOGGLES}"], output)
            self.assertEqual(0, status)
            measured = latencies(read_trace(guest), starts, relay_t)
            self.assertNotIn(None, measured)
            print(f"  {summary('station, PTT -> T relay', measured)}", file=sys.stderr)

        with step("latency: the station beside the bare follower, in alternating rounds"):
            start_bare_follower(guest)
            measured = compare_latency(guest, rounds=2, per_round=50)
            for name in ("station", "bare"):
                print(f"  {summary(name, measured[name])}", file=sys.stderr)

        with step(f"burst: {BURST_EDGES} PTT edges, the console answered throughout"):
            # The guest as a whole may stand still (the host not running it)
            # meanwhile: a pass is that much longer, and the station had no
            # part in that.
            guest.run(f"sim_lines stalls {STALLS} > /dev/null 2>&1 & echo $! > {STALLS}.pid")
            trace_reads(guest, True)
            guest.run(f"echo > {kernel_gpio.TRACING}/trace")
            guest.run(guest.in_consoles_namespace(
                f"chroot {kernel_gpio.HOST_ROOT} /bin/sh -c '/tmp/bandix-console"
                f" --to {STATION_IP} --bind {kernel_gpio.SECOND_CONSOLE_IP}"
                f" --console-name BURST-CONSOLE --source Manual --count {BURST_PACKETS}"
                f" --interval 0.05 --timeout 2; echo \"== console exited with status $?\"'"
                f" > {GUEST_TMP}/burst-console.out 2>&1 &"))
            start = monotonic_now(guest)
            _, output = guest.run(f"sim_lines burst {guest.pull(PTT_PIN)} {BURST_EDGES}",
                                  timeout=120)
            end = monotonic_now(guest)
            guest.run(f"kill $(cat {STALLS}.pid)")
            events = read_trace(guest)
            trace_reads(guest, False)
            exited, lines = guest.wait_line(f"{GUEST_TMP}/burst-console.out",
                                            lambda line: line.startswith("== console exited"),
                                            timeout=60, what="console's end")
            self.assertEqual("== console exited with status 0", exited, "\n".join(lines))
            longest = longest_pass_ms(events, BCD_PINS[0], start, end)
            stalled = float(guest.read(STALLS))
            print(f"  {output[-1]}; longest pass meanwhile {longest:.1f} ms; the guest stood"
                  f" still for up to {stalled:.1f} ms", file=sys.stderr)
            self.assertLess(longest, LONGEST_PASS_MS + stalled)

        with step("stop: SIGTERM drives every relay HIGH, then releases the lines"):
            guest.set_pull(PTT_PIN, "pull-down")
            wait_levels = time.monotonic() + 5
            while guest.values([relay_t]) != "0" and time.monotonic() < wait_levels:
                time.sleep(0.05)
            self.assertEqual("0", guest.values([relay_t]))
            stopping = monotonic_now(guest)
            exited, last = station.stop()
            self.assertEqual(f"{EXITED} 143", exited)
            events = [e for e in read_trace(guest) if e[0] >= stopping]
            # From the signal on, the keyed T relay is driven HIGH, and no
            # relay is driven LOW.
            self.assertIn(1, [level for _, level in levels_set(events, relay_t)])
            for relay in relays:
                self.assertNotIn(0, [level for _, level in levels_set(events, relay)],
                                 f"line {relay}")
            # Released: each line reads its pull again (gpio-sim's pull-down).
            self.assertEqual("0" * 16, guest.values(relays))

        with step(f"debounce: InputDebounceMs {DEBOUNCE_MS}, a bouncing PTT contact"):
            guest.set_pull(PTT_PIN, "pull-up")
            guest.run("kill $(pidof bandix-console)", check=False)
            station = Station(guest, f"    <InputDebounceMs>{DEBOUNCE_MS}</InputDebounceMs>\n")
            _, start_up = station.wait_line(lambda line: line == LISTENING,
                                            what="listening station")
            cannot = [line for line in start_up if "cannot have the kernel debounce" in line]
            if kernel_gpio.RELEASES[RELEASE]["libgpiod"] == 1:
                # libgpiod 1.x has no such request: the start says so.
                self.assertEqual(1, len(cannot), "\n".join(start_up))
            else:
                self.assertEqual([], cannot)
                console_out = start_console(guest, "debounce-console.out",
                                            extra="--timeout 10 --listen 600")
                guest.wait_line(console_out, lambda line: " assign from " in line,
                                what="answer")
                guest.run(f"echo > {kernel_gpio.TRACING}/trace")
                start = monotonic_now(guest)
                guest.run(f"sim_lines bounce {guest.pull(PTT_PIN)} 7")
                time.sleep(DEBOUNCE_MS / 1000 + 1)
                # The kernel passes one edge on, DEBOUNCE_MS after the last
                # bounce: relay 1 is switched once, and not before.
                sets = levels_set(read_trace(guest), relay_t)
                self.assertEqual([0], [level for _, level in sets])
                self.assertGreaterEqual(sets[0][0] - start, DEBOUNCE_MS / 1000)
            station.stop()

        self.assertEqual(0, guest.power_off(), "QEMU did not end cleanly")
        print(f"  session: {time.monotonic() - started:.1f} s", file=sys.stderr)


def bench(results, rounds):
    """The latency rounds alone, their figures written for scripts/bench."""
    kernels, initramfs = prepare_or_skip()
    guest = kernel_gpio.ChipGuest(kernels, initramfs)
    try:
        guest.install_programs(BUILD)
        start_trace(guest)
        station = Station(guest)
        station.wait_line(lambda line: line == LISTENING, what="listening station")
        console_out = start_console(guest, extra="--timeout 10 --listen 3600")
        guest.wait_line(console_out, lambda line: " assign from " in line, what="answer")
        start_bare_follower(guest)
        measured = compare_latency(guest, rounds, per_round=50)
    finally:
        guest.power_off()
    for name, values in measured.items():
        with open(os.path.join(results, f"p9.{name}"), "w") as f:
            f.writelines(f"{value:.4f}\n" for value in values)


if __name__ == "__main__":
    BUILD = os.path.abspath(os.environ.get("ZUDIZERIZ_BUILD") or os.path.join(SOURCE, "build"))
    if len(sys.argv) > 1 and sys.argv[1] == "bench":
        if len(sys.argv) > 4:
            RELEASE = sys.argv[4]
        bench(sys.argv[2], int(sys.argv[3]))
        sys.exit(0)
    if len(sys.argv) > 1:
        RELEASE = sys.argv.pop(1)
    unittest.main(verbosity=2)
