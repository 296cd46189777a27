"""The station as a Type=notify service: it reports to the socket named by
NOTIFY_SOCKET that it is ready once it listens, a status line whenever that
changes (consoles, PTT, band, relays on), and a keep-alive every couple of
seconds, for systemd's watchdog. The socket here is the test's own; one
that is never read holds up nothing."""

import os
import socket
import tempfile
import time
import unittest

from station_harness import (CONSOLE_IPS, TIMEOUT, SessionTest, new_console_lines,
                             set_up_link, station_packet)


# A pass of the loop takes about 10 ms; a loop held up by a message to the
# service manager does not switch within this.
SWITCH_WITHIN = 1.5  # seconds


def setUpModule():
    SessionTest.link = set_up_link("notify")


class ServiceManager:
    """A Unix datagram socket standing in for systemd's notification socket.
    A path in the file system, not an abstract name: the station runs in
    another network namespace."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify.socket")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.pending = []  # assignments received, not yet looked at
        self.watchdogs = []  # monotonic arrival times of the keep-alives taken

    def close(self):
        self.sock.close()

    def message(self, timeout=TIMEOUT):
        """The next datagram, whole."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(4096).decode()
        except socket.timeout:
            raise AssertionError(f"nothing from the station within {timeout} s") from None

    def next_status(self, timeout=TIMEOUT):
        """The next assignment other than a keep-alive; the keep-alives before
        it are noted in `watchdogs`."""
        deadline = time.monotonic() + timeout
        while True:
            while self.pending:
                assignment = self.pending.pop(0)
                if assignment != "WATCHDOG=1":
                    return assignment
                self.watchdogs.append(time.monotonic())
            self.pending = self.message(max(deadline - time.monotonic(), 0.01)).split("\n")

    def take_watchdogs(self, count, timeout=TIMEOUT):
        """Waits until `count` keep-alives have come in all; anything else
        meanwhile is a fault."""
        deadline = time.monotonic() + timeout
        while len(self.watchdogs) < count:
            if not self.pending:
                self.pending = self.message(max(deadline - time.monotonic(), 0.01)).split("\n")
            assignment = self.pending.pop(0)
            if assignment != "WATCHDOG=1":
                raise AssertionError(f"{assignment!r} while nothing changed")
            self.watchdogs.append(time.monotonic())


class ServiceNotify(SessionTest):

    def private_folder(self):
        folder = tempfile.TemporaryDirectory(prefix="zudizeriz-notify-")
        self.addCleanup(folder.cleanup)
        return folder.name

    def start_under_service_manager(self, **env):
        manager = ServiceManager(self.private_folder())
        self.addCleanup(manager.close)
        station = self.start_station(env={"NOTIFY_SOCKET": manager.path, **env})
        return station, manager

    def test_ready_then_status_on_each_change_and_keep_alives(self):
        station, manager = self.start_under_service_manager()
        # Ready, with the state after the first look at the inputs.
        self.assertEqual("READY=1\nSTATUS=0 consoles, RX, band 15, 0 relays on",
                         manager.message())

        # A console takes relay 1 (on by its bit) and relay 2 (on while
        # transmitting); its log lines are those of any start.
        console = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        console.send_packet(RequestedBytes="AT" + "*" * 14, RequestedBits="1" + "0" * 15)
        self.assertPacket(station_packet(assigned_bytes="AT" + "*" * 14,
                                         assigned_bits="1" + "0" * 15, packet_type="assign"),
                          console.receive())
        station.log.expect(*new_console_lines("CONSOLE-A", CONSOLE_IPS[0], "AT" + "*" * 14,
                                              "1" + "0" * 15))
        self.assertEqual("STATUS=1 console, RX, band 15, 1 relay on", manager.next_status())

        station.gpio.key_ptt(True)
        self.assertEqual("STATUS=1 console, TX, band 15, 2 relays on", manager.next_status())
        station.gpio.set_bcd_bit(8, False)
        self.assertEqual("STATUS=1 console, TX, band 7, 2 relays on", manager.next_status())
        station.gpio.key_ptt(False)
        self.assertEqual("STATUS=1 console, RX, band 7, 1 relay on", manager.next_status())

        # Nothing changes now: only keep-alives, about every 2 s.
        seen = len(manager.watchdogs)
        manager.take_watchdogs(seen + 2)
        self.assertGreater(manager.watchdogs[-1] - manager.watchdogs[-2], 1.0,
                           "keep-alives come every pass, not every couple of seconds")

    def test_keep_alives_at_half_a_shorter_watchdog_time(self):
        # WATCHDOG_USEC as systemd sets it for WatchdogSec=1.
        _, manager = self.start_under_service_manager(WATCHDOG_USEC="1000000")
        self.assertEqual("READY=1\nSTATUS=0 consoles, RX, band 15, 0 relays on",
                         manager.message())
        manager.take_watchdogs(3)
        first, _, third = manager.watchdogs
        self.assertGreater(third - first, 0.5,
                           "two keep-alive periods of 0.5 s took less than 0.5 s")

    def test_a_manager_that_never_reads_holds_up_nothing(self):
        # Keep-alives every 50 ms fill the socket's queue (10 datagrams in a
        # namespace's default) within half a second; nothing reads it.
        station, manager = self.start_under_service_manager(WATCHDOG_USEC="100000")
        time.sleep(1.0)
        console = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        console.send_packet(RequestedBytes="T" + "*" * 15, RequestedBits="0" * 16)
        self.assertIsNotNone(console.receive(), "no answer while the manager's queue is full")
        for keyed, relays in ((True, "1" + "0" * 15), (False, "0" * 16),
                              (True, "1" + "0" * 15), (False, "0" * 16)):
            with self.subTest("keyed" if keyed else "released"):
                started = time.monotonic()
                station.gpio.key_ptt(keyed)
                self.assertEqual(relays, station.gpio.wait_relays(relays, timeout=SWITCH_WITHIN))
                self.assertLess(time.monotonic() - started, SWITCH_WITHIN)

        # Read again, the manager hears the whole state in one message: the
        # console that came while its queue was full, and a keep-alive.
        deadline = time.monotonic() + TIMEOUT
        while True:
            message = manager.message(max(deadline - time.monotonic(), 0.01))
            if "1 console" in message:
                break
        self.assertEqual("STATUS=1 console, RX, band 15, 0 relays on\nWATCHDOG=1", message)

    def test_unreachable_service_manager_changes_nothing(self):
        folder = self.private_folder()
        station = self.start_station(env={"NOTIFY_SOCKET": os.path.join(folder, "none")})
        console = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        console.send_packet(RequestedBytes="A" + "*" * 15, RequestedBits="1" + "0" * 15)
        self.assertPacket(station_packet(assigned_bytes="A" + "*" * 15,
                                         assigned_bits="1" + "0" * 15, packet_type="assign"),
                          console.receive())
        station.log.expect(*new_console_lines("CONSOLE-A", CONSOLE_IPS[0], "A" + "*" * 15,
                                              "1" + "0" * 15))
        self.assertEqual("1" + "0" * 15, station.gpio.relays_on())


if __name__ == "__main__":
    unittest.main()
