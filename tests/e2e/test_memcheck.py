"""One session of the built station under valgrind's memcheck: consoles
served, hostile datagrams, PTT, an update under way, and a stop signal.
Valgrind finds no error and no memory definitely lost."""

import os
import re
import shutil
import signal
import tempfile
import unittest

from station_harness import (
    CONSOLE_IPS, EMULATOR, PORT, STATION_IP, TIMEOUT, SessionTest, Station, md5, set_up_link,
    skip_whole_suite, station_packet, xml_packet)

# Everything is some fifty times slower under valgrind.
SLOW = 6 * TIMEOUT


def setUpModule():
    if shutil.which("valgrind") is None:
        skip_whole_suite("valgrind is not installed")
    if EMULATOR:
        skip_whole_suite("valgrind would check qemu-user, not the station it emulates")
    executable = os.environ.get("ZUDIZERIZ_SIM", "")
    if os.path.exists(executable):
        with open(executable, "rb") as f:
            if b"__asan_init" in f.read():
                skip_whole_suite("a build with AddressSanitizer does not run under valgrind")
    SessionTest.link = set_up_link("memcheck")


class Memcheck(SessionTest):

    def test_a_session_under_memcheck(self):
        report = tempfile.NamedTemporaryFile(prefix="zudizeriz-memcheck-", suffix=".log",
                                             delete=False)
        report.close()
        self.addCleanup(os.remove, report.name)
        station = Station(self.link, extra_config="<UpdateKey>update-key.pem</UpdateKey>")
        self.addCleanup(station.stop)
        station.start(wrapper=["valgrind", "--leak-check=full", "--error-exitcode=99",
                               f"--log-file={report.name}"], timeout=SLOW)
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        b = self.console(CONSOLE_IPS[1], "CONSOLE-B", 12061)

        a.send_packet(RequestedBytes="TRAB************", RequestedBits="0011000000000000")
        self.assertPacket(station_packet(assigned_bytes="TRAB************",
                                         assigned_bits="0011000000000000",
                                         packet_type="assign"), a.receive(timeout=SLOW))
        b.send_packet(RequestedBytes="**ABC***********", RequestedBits="0000100000000000")
        self.assertPacket(station_packet(assigned_bytes="****C***********",
                                         assigned_bits="0000100000000000",
                                         network_bytes="xxXX************",
                                         network_bits="0011000000000000",
                                         packet_type="assign"), b.receive(timeout=SLOW))
        self.assertIsNotNone(a.receive(timeout=SLOW), "no update for CONSOLE-A")

        # What anyone on the LAN may send.
        for datagram in (b"0123456789", b"<a>" * 1000, b"<OvaRPiPacket></OvaRPiPacket>",
                         xml_packet("OvaRPiBeacon", [("RPiNetName", "other-pi"),
                                                     ("RPiIPAddress", "10.213.0.9")]).encode(),
                         a.packet(ConsoleNetName="EVIL&#27;[2J", checksum=md5("x")),
                         a.packet(RequestedBytes="TRAB************",
                                  RequestedBits="0011000000000000",
                                  RPiUpdateLink="http://updates.invalid/new/zudizeriz.zip")):
            a.send(datagram)
        station.log.wait_for(re.compile(r"SIMULATED: wget -P /tmp/zudizeriz-update-\S+ "
                                        r"http://updates\.invalid/new/zudizeriz\.zip"),
                             timeout=SLOW)

        station.gpio.key_ptt(True)
        self.assertEqual("1011100000000000", station.gpio.wait_relays("1011100000000000",
                                                                      timeout=SLOW))

        station.process.send_signal(signal.SIGTERM)
        self.assertEqual(-signal.SIGTERM, station.process.wait(timeout=SLOW))
        self.assertEqual("0" * 16, station.gpio.relays_on())

        with open(report.name) as f:
            text = f.read()
        self.assertIn("HEAP SUMMARY", text)
        self.assertRegex(text, r"ERROR SUMMARY: 0 errors from 0 contexts", text)
        self.assertNotRegex(text, r"definitely lost: [1-9]", text)


if __name__ == "__main__":
    unittest.main()
