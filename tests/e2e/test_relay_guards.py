"""The TX-inhibit output and the PTT sequencer on the simulated board, seen
from outside the station: a recorder samples gpio.sim a few tenths of a
millisecond apart while a footswitch keys and releases, while a console
changes a relay during a transmission, and at a stop; and a pin element that
cannot be used gives its red line."""

import signal
import time
import unittest

from station_harness import (
    CHROMIUM, CONSOLE_IPS, PTT_PIN, RED, RELAY_PINS, RESET, STATION_IP, STATUS_PORT, START_UP, T,
    TIMEOUT, PinRecorder, SessionTest, http_request, run_browser, set_up_link, status_json)

INHIBIT_PIN = 9
PTT_OUT_PIN = 10
SETTLE = 0.030
LEAD = 0.020
TAIL = 0.040
GUARDS = (f"<TxInhibitPin>{INHIBIT_PIN}</TxInhibitPin><PttOutPin>{PTT_OUT_PIN}</PttOutPin>"
          f"<RelaySettleMs>{int(SETTLE * 1000)}</RelaySettleMs>"
          f"<SequencerLeadMs>{int(LEAD * 1000)}</SequencerLeadMs>"
          f"<SequencerTailMs>{int(TAIL * 1000)}</SequencerTailMs>")

# The station's steps fall on their deadlines, a pass at most late, however
# slow this shared machine is at the time; an error of the sequence (waiting
# for a console packet, or for a further press) is late by far more.
LATE_AT_MOST = 0.150


def inhibited(pins):
    return pins[INHIBIT_PIN] == "1"  # active HIGH


def keyed(pins):
    return pins[PTT_OUT_PIN] == "1"  # keys HIGH


def relay_on(n):
    return lambda pins: pins[RELAY_PINS[n - 1]] == "0"


def relay_off(n):
    return lambda pins: pins[RELAY_PINS[n - 1]] == "1"


def relays(pins):
    return "".join(pins[pin] for pin in RELAY_PINS)


def setUpModule():
    SessionTest.link = set_up_link("guards")


class Sequencer(SessionTest):

    def start(self):
        station = self.start_station(extra_config=GUARDS)
        console = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        return station, console

    def record(self, station):
        recorder = PinRecorder(station.gpio.path)
        self.addCleanup(recorder.stop)
        time.sleep(0.05)
        return recorder

    def wait_pins(self, station, condition, what):
        deadline = time.monotonic() + TIMEOUT
        while not condition(station.gpio.pins()):
            self.assertLess(time.monotonic(), deadline, f"no {what} within {TIMEOUT} s")
            time.sleep(0.002)

    def assertPromises(self, recorder):
        """Between any two samples where a relay moved, the radio was not
        keyed and the inhibit was active, in both."""
        self.assertLess(recorder.median_gap(), 0.0005, "the recorder samples too seldom")
        for before, after in zip(recorder.changes, recorder.changes[1:]):
            if relays(before[2]) != relays(after[2]):
                self.assertFalse(keyed(before[2]) or keyed(after[2]), "a relay moved while keyed")
                self.assertTrue(inhibited(after[2]), "a relay moved while not inhibited")

    def assertAtLeast(self, first, then, seconds, what):
        # The change `then` happened no later than it was seen, `first` no
        # sooner than the sample before it.
        self.assertGreaterEqual(then[1] - first[0], seconds, what)

    def assertAtMost(self, first, then, seconds, what):
        self.assertLessEqual(then[0] - first[1], seconds, what)

    def test_footswitch_press_and_release(self):
        station, a = self.start()
        a.send_packet(RequestedBytes="TR**************", RequestedBits="0" * 16)
        self.assertIsNotNone(a.receive())
        self.assertEqual("0100000000000000", station.gpio.wait_relays("0100000000000000"))
        self.wait_pins(station, lambda pins: not inhibited(pins), "settled relays")
        recorder = self.record(station)

        station.gpio.key_ptt(True)
        self.wait_pins(station, keyed, "PTT out")
        time.sleep(0.2)
        station.gpio.key_ptt(False)
        self.wait_pins(station, lambda pins: relay_off(1)(pins) and not inhibited(pins),
                       "relays back and settled")
        recorder.stop()

        self.assertPromises(recorder)
        pressed = recorder.first(lambda pins: pins[PTT_PIN] == "0")
        moved = recorder.first(relay_on(1), after=pressed)
        self.assertTrue(inhibited(moved[2]) and not keyed(moved[2]))
        self.assertAtMost(pressed, moved, LATE_AT_MOST, "the relays follow the footswitch")
        settled = recorder.first(lambda pins: not inhibited(pins), after=moved)
        self.assertAtLeast(moved, settled, SETTLE, "inhibit released before the relays settled")
        on_air = recorder.first(keyed, after=moved)
        self.assertFalse(inhibited(on_air[2]), "keyed while inhibited")
        self.assertTrue(relay_on(1)(on_air[2]) and relay_off(2)(on_air[2]))
        self.assertAtLeast(moved, on_air, SETTLE + LEAD, "keyed before settle and lead")
        self.assertAtMost(moved, on_air, SETTLE + LEAD + LATE_AT_MOST, "keyed late")

        released = recorder.first(lambda pins: pins[PTT_PIN] == "1", after=on_air)
        unkeyed = recorder.first(lambda pins: not keyed(pins), after=on_air)
        self.assertGreaterEqual(unkeyed[1], released[1], "unkeyed before the release")
        self.assertAtMost(released, unkeyed, LATE_AT_MOST, "the release unkeys late")
        back = recorder.first(relay_off(1), after=unkeyed)
        self.assertTrue(inhibited(back[2]))
        self.assertAtLeast(unkeyed, back, TAIL, "the relays switched back within the tail")
        self.assertAtMost(unkeyed, back, TAIL + LATE_AT_MOST, "the relays switched back late")
        resettled = recorder.first(lambda pins: not inhibited(pins), after=back)
        self.assertAtLeast(back, resettled, SETTLE, "inhibit released before the relays settled")

    def test_a_console_change_while_keyed_waits_for_the_tail(self):
        station, a = self.start()
        a.send_packet(RequestedBytes="T*A*************", RequestedBits="0" * 16)
        self.assertIsNotNone(a.receive())
        station.gpio.key_ptt(True)
        self.wait_pins(station, keyed, "PTT out")

        a.send_packet(station_ptt=True, RequestedBytes="T*A*************",
                      RequestedBits="0010000000000000")
        self.assertIsNotNone(a.receive())
        station.log.wait_for(f"{RED}{T} Sequencer: Relay #3 held while the radio is keyed, "
                             f"switches ON after the tail{RESET}")
        time.sleep(0.1)
        self.assertEqual("1000000000000000", station.gpio.relays_on())
        # What the operator sees meanwhile.
        guards = status_json(self.link)["guards"]
        self.assertEqual({"pin": INHIBIT_PIN, "activeLevel": "HIGH", "active": False,
                          "settleMs": int(SETTLE * 1000)}, guards["txInhibit"])
        self.assertEqual({"pin": PTT_OUT_PIN, "activeLevel": "HIGH", "active": True,
                          "leadMs": int(LEAD * 1000), "tailMs": int(TAIL * 1000)},
                         guards["pttOut"])
        self.assertEqual(("TX", 1, 1), (guards["state"], guards["sequencedTransmissions"],
                                        guards["changesHeld"]))
        self.assertTrue(status_json(self.link)["relays"][2]["held"])
        metrics = http_request(self.link, "/metrics").body.decode()
        for line in ("zudizeriz_ptt_out 1\n", "zudizeriz_tx_inhibit 0\n",
                     "zudizeriz_changes_held_total 1\n",
                     "zudizeriz_sequenced_transmissions_total 1\n"):
            self.assertIn(line, metrics)
        recorder = self.record(station)
        station.gpio.key_ptt(False)
        self.assertEqual("0010000000000000", station.gpio.wait_relays("0010000000000000"))
        self.wait_pins(station, lambda pins: not inhibited(pins), "settled relays")
        recorder.stop()

        self.assertPromises(recorder)
        unkeyed = recorder.first(lambda pins: not keyed(pins))
        switched = recorder.first(relay_on(3), after=unkeyed)
        self.assertAtLeast(unkeyed, switched, TAIL, "the held change came within the tail")
        held = [line for line in station.log.lines if "Sequencer: Relay #" in line]
        self.assertEqual(1, len(held), "the held change is told once")

    def test_a_stop_while_keyed_unkeys_inhibits_and_switches_off(self):
        station, a = self.start()
        a.send_packet(RequestedBytes="T**A************", RequestedBits="0001000000000000")
        self.assertIsNotNone(a.receive())
        station.gpio.key_ptt(True)
        self.wait_pins(station, keyed, "PTT out")
        station.process.send_signal(signal.SIGTERM)
        self.assertEqual(-signal.SIGTERM, station.process.wait(timeout=TIMEOUT))
        pins = station.gpio.pins()
        self.assertEqual("1" * 16, relays(pins))
        self.assertFalse(keyed(pins))
        self.assertTrue(inhibited(pins))


    @unittest.skipUnless(CHROMIUM, "Debian's chromium is not installed")
    def test_the_page_shows_the_guards(self):
        station, a = self.start()
        a.send_packet(RequestedBytes="T***************", RequestedBits="0" * 16)
        self.assertIsNotNone(a.receive())
        station.gpio.key_ptt(True)
        self.wait_pins(station, keyed, "PTT out")
        dom = run_browser(self.link, f"http://{STATION_IP}:{STATUS_PORT}/", "--dump-dom")
        self.assertIn('<div id="guards"><span class="guard">TX not inhibited</span>'
                      '<span class="guard active">PTT out keyed</span>'
                      '<span class="guard">TX</span><span class="settings">inhibit BCM 9 active '
                      'HIGH, settle 30 ms  \u00b7  PTT out BCM 10 active HIGH, lead 20 ms, tail '
                      '40 ms  \u00b7  1 sequenced, 0 held, ', dom)


class BadElements(SessionTest):

    def test_a_pin_that_is_taken_gives_one_red_line_and_the_output_stays_off(self):
        station = self.start_station(extra_config="<TxInhibitPin>18</TxInhibitPin>"
                                                  "<PttOutPin>10</PttOutPin>")
        red = (f"{RED}TxInhibitPin 18 is taken by relay 1: the TX-inhibit output stays off"
               f"{RESET}")
        opening = next(i for i, line in enumerate(START_UP) if line.startswith("Opening"))
        self.assertEqual([*START_UP[:opening], red, *START_UP[opening:]],
                         station.log.lines[:len(START_UP) + 1])
        # The PTT out works on; relay 1's pin is the relay's alone.
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        a.send_packet(RequestedBytes="T***************", RequestedBits="0" * 16)
        self.assertIsNotNone(a.receive())
        station.gpio.key_ptt(True)
        self.assertEqual("1000000000000000", station.gpio.wait_relays("1000000000000000"))
        deadline = time.monotonic() + TIMEOUT
        while not keyed(station.gpio.pins()):
            self.assertLess(time.monotonic(), deadline, "no PTT out")
            time.sleep(0.002)


if __name__ == "__main__":
    unittest.main()
