"""The relays follow PTT and the console table whatever the network or the
log does, and a stopped station leaves every relay off: the built station
across its own link, consoles that cannot be reached, a log reader that
stalls or goes, a standard output closed at the start, stop signals."""

import signal
import time
import unittest

from station_harness import (
    CONSOLE_IPS, RED, RESET, TIMEOUT, SessionTest, set_up_link)

# A pass of the loop takes about 10 ms. A station held up by a failed send
# (two seconds each, as it once was) cannot switch within this.
SWITCH_WITHIN = 1.5  # seconds

# A stalled log gets a second to take what waits; then the process ends.
STOP_WITHIN = 2.5  # seconds

# Enough verbose traffic to fill a pipe many times over.
PACKETS = 300

SEND_FAILED = f"{RED}===================== Error Sending Update packet to Console{RESET}"


def setUpModule():
    SessionTest.link = set_up_link("on-air")


class UnreachableConsoles(SessionTest):

    def test_relays_follow_ptt_while_every_send_fails(self):
        station = self.start_station()
        log, gpio = station.log, station.gpio
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060, Source="Auto/BCD")
        b = self.console(CONSOLE_IPS[1], "CONSOLE-B", 12061, Source="Auto/BCD", RadioNr="2")
        a.send_packet(RequestedBytes="T***************", RequestedBits="0" * 16)
        self.assertIsNotNone(a.receive())
        b.send_packet(RequestedBytes="*R**************", RequestedBits="0" * 16)
        self.assertIsNotNone(b.receive())
        self.assertEqual("0100000000000000", gpio.wait_relays("0100000000000000"))

        # Both console PCs switched off: every RadioInfo to them fails.
        for ip in CONSOLE_IPS[:2]:
            self.addCleanup(self.link.cut_off(ip))

        for keyed, relays in ((True, "1000000000000000"), (False, "0100000000000000"),
                              (True, "1000000000000000"), (False, "0100000000000000")):
            with self.subTest("keyed" if keyed else "released"):
                started = time.monotonic()
                gpio.key_ptt(keyed)
                self.assertEqual(relays, gpio.wait_relays(relays))
                self.assertLess(time.monotonic() - started, SWITCH_WITHIN)
                # Each failed send is still reported.
                log.wait_for(SEND_FAILED)
                log.wait_for(SEND_FAILED)


class StalledLog(SessionTest):
    """A verbose station whose log nobody reads any more, or whose reader has
    gone: it serves on, and a stop still leaves every relay off."""

    def serve_and_stop(self, reader_goes):
        station = self.start_station_with_stalled_log(verbose=True)
        if reader_goes:
            station.close_log_reader()
        gpio = station.gpio
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        for n in range(PACKETS):
            a.send_packet(RequestedBytes="T**A************", RequestedBits="0001000000000000")
            self.assertIsNotNone(a.receive(), f"packet {n + 1} of {PACKETS} not answered")
        self.assertEqual("0001000000000000", gpio.relays_on())

        started = time.monotonic()
        gpio.key_ptt(True)
        self.assertEqual("1001000000000000", gpio.wait_relays("1001000000000000"))
        self.assertLess(time.monotonic() - started, SWITCH_WITHIN)
        a.send_packet(station_ptt=True, RequestedBytes="T**A************",
                      RequestedBits="0001000000000000")
        self.assertIsNotNone(a.receive(), "no answer with PTT keyed")

        started = time.monotonic()
        station.process.send_signal(signal.SIGTERM)
        self.assertEqual(-signal.SIGTERM, station.process.wait(timeout=TIMEOUT))
        self.assertLess(time.monotonic() - started, STOP_WITHIN)
        self.assertBoard(gpio, "0" * 16, ptt_keyed=True)

    def test_a_stalled_reader_holds_up_nothing(self):
        self.serve_and_stop(reader_goes=False)

    def test_a_reader_that_has_gone_ends_nothing(self):
        self.serve_and_stop(reader_goes=True)


class ClosedStandardOutput(SessionTest):

    def test_the_log_never_lands_in_the_pin_file(self):
        # Started with descriptor 1 closed, the next file opened would get
        # it: the pin file, and the log would be written over the pins.
        station = self.start_station_with_output_closed()
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        answer = None
        deadline = time.monotonic() + TIMEOUT
        while answer is None and time.monotonic() < deadline:
            a.send_packet(RequestedBytes="T***************", RequestedBits="0" * 16)
            answer = a.receive(timeout=0.2)
        self.assertIsNotNone(answer, "the station did not answer")
        # The start-up's lines and the packet's are written by now.
        time.sleep(0.5)
        self.assertBoard(station.gpio, "0" * 16)
        station.gpio.key_ptt(True)
        self.assertEqual("1" + "0" * 15, station.gpio.wait_relays("1" + "0" * 15))
        self.assertBoard(station.gpio, "1" + "0" * 15, ptt_keyed=True)


class StopSignals(SessionTest):

    def test_a_stop_signal_switches_every_relay_off(self):
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        for stop in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(stop.name):
                station = self.start_station()
                a.send_packet(RequestedBytes="TRAB************", RequestedBits="0011000000000000")
                self.assertIsNotNone(a.receive())
                station.gpio.key_ptt(True)
                self.assertEqual("1011000000000000",
                                 station.gpio.wait_relays("1011000000000000"))

                station.process.send_signal(stop)
                # Ended as the signal ends a program: the service manager
                # sees a stop, not a failure of its own.
                self.assertEqual(-stop, station.process.wait(timeout=TIMEOUT))
                self.assertBoard(station.gpio, "0" * 16, ptt_keyed=True)
                station.log.wait_for(
                    f"{RED}===================== {stop.name}: every relay off, Zudizeriz stops"
                    f"{RESET}")


if __name__ == "__main__":
    unittest.main()
