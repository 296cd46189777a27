"""Sessions with the built station across its own link: datagrams in from
consoles, packets out to them, relays in gpio.sim, lines on standard output
(time of day masked as HH:MM:SS.mmm)."""

import os
import re
import time
import unittest

from station_harness import (
    CONSOLE_IPS, CYAN, EMULATOR, GREEN, HOST_NAME, PORT, RED, RESET, START_UP, STATION_IP, T,
    TIMEOUT, YELLOW, SessionTest, beacon_packet, md5, new_console_lines, radio_info_packet,
    set_up_link, station_packet, xml_packet)

NO_ROOT = "XML_ERROR_PACKET NO ROOT ELEMENT ==================="


def setUpModule():
    SessionTest.link = set_up_link("sessions")


class StartUp(SessionTest):

    def test_start_up_lines_and_the_first_beacon(self):
        beacons = self.link.udp_socket("0.0.0.0", PORT)
        self.addCleanup(beacons.close)

        station = self.start_station()

        self.assertEqual(START_UP, station.log.lines[:len(START_UP)])
        # No console yet: the first pass announces the station on the LAN.
        station.log.expect(
            "\r",
            f"{CYAN}{T} OvaRPi Beacon SENT broadcast 255.255.255.255 from this RPi {HOST_NAME}"
            f" at {STATION_IP}{RESET}",
            filtered=False)
        beacons.settimeout(10)
        self.assertEqual(beacon_packet().decode(), beacons.recv(65536).decode())
        self.assertBoard(station.gpio, "0" * 16)


class OneConsole(SessionTest):

    def setUp(self):
        self.station = self.start_station()
        self.log = self.station.log
        self.gpio = self.station.gpio
        self.a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)

    def test_packet_answered_and_relays_switched(self):
        a, log = self.a, self.log

        a.send_packet(RequestedBytes="TRAB************", RequestedBits="0011000000000000")
        self.assertPacket(station_packet(assigned_bytes="TRAB************",
                                         assigned_bits="0011000000000000",
                                         packet_type="assign"), a.receive())
        log.expect(
            *new_console_lines("CONSOLE-A", "10.213.0.2", "TRAB************", "0011000000000000"))
        # T is off while receiving, R on; A and B follow their bits.
        self.assertBoard(self.gpio, "0111000000000000")

        # The same request again: nothing changed, so the answer confirms.
        a.send_packet(RequestedBytes="TRAB************", RequestedBits="0011000000000000")
        self.assertPacket(station_packet(assigned_bytes="TRAB************",
                                         assigned_bits="0011000000000000",
                                         packet_type="confirm"), a.receive())
        log.expect(
            "\r",
            f"{YELLOW}{T} OvaWin TRAB************ 0011000000000000 15 Rx r1 RCVD query on 13066"
            " from CONSOLE-A in Manual (2/0)",
            f"{GREEN}{T} OvaRPi TRAB************ 0011000000000000 15 Rx r1 SENT confirm on 13066"
            " to CONSOLE-A at 10.213.0.2")

        # "*" gives an output back; a bit of 0 switches one off.
        a.send_packet(RequestedBytes="**AB************", RequestedBits="0001000000000000")
        self.assertPacket(station_packet(assigned_bytes="**AB************",
                                         assigned_bits="0001000000000000",
                                         packet_type="assign"), a.receive())
        log.expect(
            "\r",
            f"{YELLOW}{T} OvaWin **AB************ 0001000000000000 15 Rx r1 RCVD query on 13066"
            " from CONSOLE-A in Manual (3/0)",
            f"{GREEN}{T} OvaRPi **AB************ 0001000000000000 15 Rx r1 SENT assign on 13066"
            " to CONSOLE-A at 10.213.0.2")
        self.assertBoard(self.gpio, "0001000000000000")

    def test_checksum_failures_are_dropped(self):
        a, log = self.a, self.log
        request = dict(RequestedBytes="TRAB************", RequestedBits="0011000000000000")

        # Formed with the PTT keyed while the station receives.
        a.send_packet(station_ptt=True, **request)
        log.expect("Received CheckSumMD5 from Console failed in packet 0 / 1")
        # Upper-case digits are not the station's digits.
        a.send_packet(checksum=md5("TRAB************0011000000000000150").upper(), **request)
        log.expect("Received CheckSumMD5 from Console failed in packet 0 / 2")
        self.assertNothing(a)
        self.assertBoard(self.gpio, "0" * 16)

        # The right checksum is served, as the first packet of a new console.
        a.send_packet(**request)
        self.assertPacket(station_packet(assigned_bytes="TRAB************",
                                         assigned_bits="0011000000000000",
                                         packet_type="assign"), a.receive())
        log.expect(
            *new_console_lines("CONSOLE-A", "10.213.0.2", "TRAB************", "0011000000000000"))

    def test_datagrams_that_are_not_console_packets(self):
        a, log = self.a, self.log
        padding = 5000 - len(a.packet(Padding=""))
        other_pi = xml_packet("OvaRPiBeacon", [("RPiNetName", "OTHER-PI"),
                                               ("RPiIPAddress", "10.213.0.9"),
                                               ("RPiMACAddress", "02:00:0a:d5:00:09"),
                                               ("RPiVersion", "2.2.0")]).encode()
        nameless = a.packet().replace(b"    <ConsoleNetName>CONSOLE-A</ConsoleNetName>\n", b"")
        cases = [
            ("9 bytes of XML", b"<a>hi</a>", []),
            ("an empty datagram", b"", []),
            ("a packet after a zero byte", b"\x00" + a.packet(), []),
            ("binary garbage", bytes(range(1, 256)), [NO_ROOT]),
            ("text that is not XML", b"hello station, this is not XML", [NO_ROOT]),
            # The station reads 4096 bytes: the root's end tag is cut off.
            ("a 5000-byte packet", a.packet(Padding="x" * padding), [NO_ROOT]),
            ("XML of another kind", b"<Hello>station</Hello>",
             ["XML_PACKET rcvd on this port but not an OvaWinPacket ==================="]),
            ("a console packet without a name", nameless,
             ["XML_ERROR_CONSOLE NETNAME ELEMENT================="]),
            ("another Pi's beacon", other_pi,
             ["\r", f"{CYAN}{T} OvaRPi Beacon RCVD broadcast 255.255.255.255 from RPi OTHER-PI"
                    f" at 10.213.0.9{RESET}"]),
        ]
        self.assertEqual(5000, len(a.packet(Padding="x" * padding)))

        for n, (what, datagram, lines) in enumerate(cases, start=1):
            with self.subTest(what):
                # Each datagram is followed by a good packet: its answer must be
                # the next datagram the console gets, its lines the next but
                # the datagram's own.
                a.send(datagram)
                a.send_packet()
                answer_type = "assign" if n == 1 else "confirm"
                self.assertPacket(station_packet(assigned_bytes="*" * 16, assigned_bits="0" * 16,
                                                 packet_type=answer_type), a.receive())
                new_console = [
                    "\r",
                    f"{RED}{T} New <RadioInfo> packet from CONSOLE-A at 10.213.0.2 on port 13066"
                    " Radio#1 to RPi#1 as Console#1 of 1",
                ] if n == 1 else []
                log.expect(
                    *lines, *new_console,
                    "\r",
                    f"{YELLOW}{T} OvaWin **************** 0000000000000000 15 Rx r1 RCVD query"
                    f" on 13066 from CONSOLE-A in Manual ({n}/0)",
                    f"{GREEN}{T} OvaRPi **************** 0000000000000000 15 Rx r1 SENT"
                    f" {answer_type} on 13066 to CONSOLE-A at 10.213.0.2")

    def test_silent_console_released(self):
        a, log = self.a, self.log

        a.send_packet(RequestedBytes="TRAB************", RequestedBits="0011000000000000",
                      ConsoleDisconnect="2")
        self.assertPacket(station_packet(assigned_bytes="TRAB************",
                                         assigned_bits="0011000000000000",
                                         packet_type="assign"), a.receive())
        log.wait_for(f"{GREEN}{T} OvaRPi TRAB************ 0011000000000000 15 Rx r1 SENT assign"
                     " on 13066 to CONSOLE-A at 10.213.0.2")
        self.assertEqual("0111000000000000", self.gpio.relays_on())

        # Two seconds of silence: released, its relays off at once.
        log.expect(
            "\r",
            re.compile(re.escape(f"{RED}{T} No packets from CONSOLE-A Console #1 in ")
                       + r"[12]" + re.escape(" seconds.")),
            "\r",
            f"{RED}             Assignments held by CONSOLE-A #1 Radio #1 have been released."
            f"{RESET}")
        self.assertEqual("0" * 16, self.gpio.wait_relays("0" * 16))
        self.assertBoard(self.gpio, "0" * 16)

        # When it speaks again it is a new console.
        a.send_packet(RequestedBytes="**A*************", RequestedBits="0010000000000000")
        self.assertPacket(station_packet(assigned_bytes="**A*************",
                                         assigned_bits="0010000000000000",
                                         packet_type="assign"), a.receive())
        log.expect(
            *new_console_lines("CONSOLE-A", "10.213.0.2", "**A*************", "0010000000000000"))


class RestrictedStation(SessionTest):

    def test_only_the_configured_console_name_is_served(self):
        log = self.start_station(station_name="CONSOLE-A").log
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        other = self.console(CONSOLE_IPS[1], "console-a", 12061)

        other.send_packet()
        log.expect("Packet ConsoleNetName and Restricted Station Net Name do not match===========")
        a.send_packet()
        self.assertPacket(station_packet(assigned_bytes="*" * 16, assigned_bits="0" * 16,
                                         packet_type="assign"), a.receive())
        log.expect(
            *new_console_lines("CONSOLE-A", "10.213.0.2", "****************", "0000000000000000"))
        self.assertNothing(other)


class TwoConsoles(SessionTest):

    def test_relays_shared_first_come_first_served(self):
        station = self.start_station()
        log, gpio = station.log, station.gpio
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060, RadioNr="1")
        b = self.console(CONSOLE_IPS[1], "CONSOLE-B", 12061, RadioNr="2")

        a.send_packet(RequestedBytes="TRA*************", RequestedBits="0010000000000000")
        self.assertPacket(station_packet(assigned_bytes="TRA*************",
                                         assigned_bits="0010000000000000",
                                         packet_type="assign"), a.receive())
        log.expect(
            *new_console_lines("CONSOLE-A", "10.213.0.2", "TRA*************", "0010000000000000"))

        # B asks for output 3 too, which A holds (on), and for the free output 4.
        b.send_packet(RequestedBytes="**AB************", RequestedBits="0011000000000000")
        self.assertPacket(station_packet(assigned_bytes="***B************",
                                         assigned_bits="0001000000000000",
                                         network_bytes="xxX*************",
                                         network_bits="0010000000000000",
                                         packet_type="assign", radio_nr="2"), b.receive())
        # A hears of B's output in an update; its own outputs did not change.
        self.assertPacket(station_packet(assigned_bytes="TRA*************",
                                         assigned_bits="0010000000000000",
                                         network_bytes="***X************",
                                         network_bits="0001000000000000",
                                         packet_type="notify"), a.receive(), "update")
        log.expect(
            *new_console_lines("CONSOLE-B", "10.213.0.3", "**AB************", "0011000000000000",
                               assigned_bytes="***B************",
                               assigned_bits="0001000000000000", number=2, of=2, radio_nr="2"),
            "             Netwk ***X************ 0001000000000000          SENT notify"
            " to CONSOLE-A at 10.213.0.2 on 12060")
        self.assertEqual("0111000000000000", gpio.relays_on())

        # A lets output 3 go; B, still asking for it, takes it in its update.
        a.send_packet(RequestedBytes="TR**************", RequestedBits="0000000000000000")
        self.assertPacket(station_packet(assigned_bytes="TR**************",
                                         assigned_bits="0000000000000000",
                                         network_bytes="***X************",
                                         network_bits="0001000000000000",
                                         packet_type="assign"), a.receive())
        self.assertPacket(station_packet(assigned_bytes="**AB************",
                                         assigned_bits="0011000000000000",
                                         network_bytes="xx**************",
                                         network_bits="0000000000000000",
                                         packet_type="assign", radio_nr="2"), b.receive(), "update")
        log.expect(
            "\r",
            f"{YELLOW}{T} OvaWin TR************** 0000000000000000 15 Rx r1 RCVD query on 13066"
            " from CONSOLE-A in Manual (2/0)",
            f"{GREEN}{T} OvaRPi TR************** 0000000000000000 15 Rx r1 SENT assign on 13066"
            " to CONSOLE-A at 10.213.0.2",
            "             Netwk xx************** 0000000000000000          SENT assign"
            " to CONSOLE-B at 10.213.0.3 on 12061")
        # Output 3 follows its new owner at once, without waiting for B's packet.
        self.assertEqual("0111000000000000", gpio.wait_relays("0111000000000000"))

        b.send_packet(RequestedBytes="**AB************", RequestedBits="0011000000000000")
        self.assertPacket(station_packet(assigned_bytes="**AB************",
                                         assigned_bits="0011000000000000",
                                         network_bytes="xx**************",
                                         network_bits="0000000000000000",
                                         packet_type="confirm", radio_nr="2"), b.receive())
        log.expect(
            "\r",
            f"{YELLOW}{T} OvaWin **AB************ 0011000000000000 15 Rx r2 RCVD query on 13066"
            " from CONSOLE-B in Manual (2/0)",
            f"{GREEN}{T} OvaRPi **AB************ 0011000000000000 15 Rx r2 SENT confirm on 13066"
            " to CONSOLE-B at 10.213.0.3")
        self.assertEqual("0111000000000000", gpio.relays_on())
        self.assertNothing(a)


class InputChanges(SessionTest):

    def test_ptt_and_band_inputs_reported_and_relays_following_ptt(self):
        station = self.start_station()
        log, gpio = station.log, station.gpio
        # RadioInfo names the RPiNr of console 1 as its RadioNr.
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060, RPiNr="3")
        logger_line = (f"{GREEN}{T} OvaRPi Logger SENT <RadioInfo> UDP packet to Windows Console"
                       f" CONSOLE-A at 10.213.0.2{RESET}")

        a.send_packet(RequestedBytes="TRA*************", RequestedBits="0010000000000000")
        self.assertPacket(station_packet(assigned_bytes="TRA*************",
                                         assigned_bits="0010000000000000",
                                         packet_type="assign", rpi_nr="3"), a.receive())
        log.wait_for(f"{GREEN}{T} OvaRPi TRA************* 0010000000000000 15 Rx r1 SENT assign"
                     " on 13066 to CONSOLE-A at 10.213.0.2")
        self.assertEqual("0110000000000000", gpio.relays_on())

        # Keyed: RadioInfo to the logging port; T on and R off without a packet.
        gpio.key_ptt(True)
        self.assertPacket(radio_info_packet(radio_nr="3", is_tx=True), a.receive(a.logger),
                          "RadioInfo")
        log.expect(logger_line)
        self.assertEqual("1010000000000000", gpio.wait_relays("1010000000000000"))
        self.assertBoard(gpio, "1010000000000000", ptt_keyed=True)

        # The console's checksum now has to carry the station's PTT as "1".
        a.send_packet(RequestedBytes="TRA*************", RequestedBits="0010000000000000")
        log.expect("Received CheckSumMD5 from Console failed in packet 0 / 1")
        a.send_packet(station_ptt=True, RequestedBytes="TRA*************",
                      RequestedBits="0010000000000000")
        self.assertPacket(station_packet(assigned_bytes="TRA*************",
                                         assigned_bits="0010000000000000",
                                         packet_type="assign", rpi_nr="3", is_tx=True),
                          a.receive())
        # The received line shows the console's own PTT, the sent one the station's.
        log.expect(
            "\r",
            f"{YELLOW}{T} OvaWin TRA************* 0010000000000000 15 Rx r1 RCVD query on 13066"
            " from CONSOLE-A in Manual (2/0)",
            f"{GREEN}{T} OvaRPi TRA************* 0010000000000000 15 Tx r1 SENT assign on 13066"
            " to CONSOLE-A at 10.213.0.2")

        # Band input of weight 8 drops: band 7.
        gpio.set_bcd_bit(8, False)
        self.assertPacket(radio_info_packet(radio_nr="3", bcd=7, is_tx=True),
                          a.receive(a.logger), "RadioInfo")
        log.expect(logger_line)

        gpio.key_ptt(False)
        self.assertPacket(radio_info_packet(radio_nr="3", bcd=7, is_tx=False),
                          a.receive(a.logger), "RadioInfo")
        log.expect(logger_line)
        self.assertEqual("0110000000000000", gpio.wait_relays("0110000000000000"))
        self.assertBoard(gpio, "0110000000000000", bcd=7)
        self.assertNothing(a)
        self.assertNothing(a, a.logger)


class Maintenance(SessionTest):

    @unittest.skipIf(EMULATOR, "a program under qemu-user cannot exec itself again "
                     "(no binfmt handler for the target): the restart in place is "
                     "proven by the native builds")
    def test_touched_configuration_restarts_the_station_in_place(self):
        station = self.start_station()
        log, gpio = station.log, station.gpio
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        a.send_packet(RequestedBytes="TRAB************", RequestedBits="0011000000000000")
        self.assertIsNotNone(a.receive())
        log.wait_for(f"{GREEN}{T} OvaRPi TRAB************ 0011000000000000 15 Rx r1 SENT assign"
                     " on 13066 to CONSOLE-A at 10.213.0.2")
        self.assertEqual("0111000000000000", gpio.relays_on())
        pid = station.process.pid

        # The simulated Pi has no system to reboot: the program starts again
        # in its place, as after a reboot, with every relay off.
        station.touch_config()
        log.expect("Configuration updated. Restarting Zudizeriz...",
                   "SIMULATED: sudo reboot",
                   *START_UP)
        self.assertBoard(gpio, "0" * 16)
        self.assertIsNone(station.process.poll())
        self.assertEqual(pid, station.process.pid)

        # Back on the air: the console is served as a new one.
        a.send_packet(RequestedBytes="TRAB************", RequestedBits="0011000000000000")
        self.assertPacket(station_packet(assigned_bytes="TRAB************",
                                         assigned_bits="0011000000000000",
                                         packet_type="assign"), a.receive())
        log.expect(
            *new_console_lines("CONSOLE-A", "10.213.0.2", "TRAB************", "0011000000000000"))
        self.assertEqual("0111000000000000", gpio.relays_on())

    def test_no_restart_while_transmitting(self):
        station = self.start_station()
        log, gpio = station.log, station.gpio
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060, Source="Auto/BCD")
        logger_line = (f"{GREEN}{T} OvaRPi Logger SENT <RadioInfo> UDP packet to Windows Console"
                       f" CONSOLE-A at 10.213.0.2{RESET}")
        a.send_packet(RequestedBytes="T***************", RequestedBits="0000000000000000")
        self.assertIsNotNone(a.receive())
        log.wait_for(f"{GREEN}{T} OvaRPi T*************** 0000000000000000 15 Rx r1 SENT assign"
                     " on 13066 to CONSOLE-A at 10.213.0.2")

        gpio.key_ptt(True)
        log.expect(logger_line)
        self.assertEqual("1" + "0" * 15, gpio.wait_relays("1" + "0" * 15))
        station.touch_config()
        # Checks run every 6 seconds; none may restart during the transmission.
        log.expect_quiet(7)

        gpio.key_ptt(False)
        log.expect(logger_line,
                   "Configuration updated. Restarting Zudizeriz...",
                   "SIMULATED: sudo reboot")

    def test_self_update_from_a_console_link(self):
        station = self.start_station(extra_config="<UpdateKey>update-key.pem</UpdateKey>")
        log = station.log
        a = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        link = "http://10.213.0.2/files/pkg.zip"

        # A link in a packet that fails its checksum is not followed.
        a.send_packet(RPiUpdateLink=link, checksum="0" * 32)
        a.send_packet(RPiUpdateLink=link)
        self.assertPacket(station_packet(assigned_bytes="*" * 16, assigned_bits="0" * 16,
                                         packet_type="assign"), a.receive())
        seen = log.expect(
            "Received CheckSumMD5 from Console failed in packet 0 / 1",
            *new_console_lines("CONSOLE-A", "10.213.0.2", "****************", "0000000000000000"),
            "===== Valid RPiUpdateLink and RPiUpdateFileName ===============pkg.zip",
            "===== Download UpdateFile from website ========================",
            re.compile(r"SIMULATED: wget -P /tmp/zudizeriz-update-\w{6} " + re.escape(link)))
        folder = seen[-1].split()[3]
        self.assertTrue(os.path.isdir(folder), folder)

        # The update goes on a second at a time; the console asking meanwhile
        # is answered at once, long before the update is through.
        a.send_packet()
        self.assertPacket(station_packet(assigned_bytes="*" * 16, assigned_bits="0" * 16,
                                         packet_type="confirm"), a.receive())
        touch = f"SIMULATED: sudo touch {station.config}"
        lines = log.take_until(touch)
        answer = [
            "\r",
            f"{YELLOW}{T} OvaWin **************** 0000000000000000 15 Rx r1 RCVD query on 13066"
            " from CONSOLE-A in Manual (2/0)",
            f"{GREEN}{T} OvaRPi **************** 0000000000000000 15 Rx r1 SENT confirm on 13066"
            " to CONSOLE-A at 10.213.0.2"]
        update = [line for line in lines if line not in answer]
        self.assertEqual(answer, [line for line in lines if line in answer])
        key = os.path.join(station.folder, "update-key.pem")
        bin, rc = "/usr/local/bin", "/etc/rc.local"
        self.assertEqual([
            "===== Unzip files in /tmp directory ===========================",
            f"SIMULATED: unzip -o {folder}/pkg.zip -d {folder}",
            # Nothing was downloaded: one line stands for the checks.
            "===== Check signature and program =============================",
            f"SIMULATED: check of SHA256SUMS.sig against {key}, then {folder}/zudizeriz --version",
            "===== Copy bandixrpi, bandixconfig.xml, rc.local files ========",
            f"SIMULATED: sudo cp -p {bin}/zudizeriz {bin}/zudizeriz.previous",
            f"SIMULATED: sudo cp -p {bin}/bandixconfig.xml {bin}/bandixconfig.xml.previous",
            f"SIMULATED: sudo cp {folder}/zudizeriz {bin}/zudizeriz.new",
            f"SIMULATED: sudo cp {folder}/bandixconfig.xml {bin}/bandixconfig.xml.new",
            f"SIMULATED: sudo cp {folder}/rc.local {rc}.new",
            "===== Make bandixrpi executable ===============================",
            f"SIMULATED: sudo chmod +x {bin}/zudizeriz.new",
            f"SIMULATED: sudo chmod --reference={bin}/bandixconfig.xml {bin}/bandixconfig.xml.new",
            f"SIMULATED: sudo chmod --reference={rc} {rc}.new",
            "===== Sync and move the new files into place ==================",
            f"SIMULATED: sudo sync {bin}/zudizeriz.previous {bin}/bandixconfig.xml.previous"
            f" {bin}/zudizeriz.new {bin}/bandixconfig.xml.new {rc}.new",
            f"SIMULATED: sudo mv -f {bin}/zudizeriz.new {bin}/zudizeriz",
            f"SIMULATED: sudo mv -f {bin}/bandixconfig.xml.new {bin}/bandixconfig.xml",
            f"SIMULATED: sudo mv -f {rc}.new {rc}",
            "===== Touch zudizeRIz - Reboot ================================",
            touch], update)

        # The work folder goes with the update.
        deadline = time.monotonic() + TIMEOUT
        while os.path.exists(folder) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(os.path.exists(folder), folder)

        # Served as before once the update is through.
        a.send_packet()
        self.assertPacket(station_packet(assigned_bytes="*" * 16, assigned_bits="0" * 16,
                                         packet_type="confirm"), a.receive())
        log.expect(
            "\r",
            f"{YELLOW}{T} OvaWin **************** 0000000000000000 15 Rx r1 RCVD query on 13066"
            " from CONSOLE-A in Manual (3/0)",
            f"{GREEN}{T} OvaRPi **************** 0000000000000000 15 Rx r1 SENT confirm on 13066"
            " to CONSOLE-A at 10.213.0.2")


if __name__ == "__main__":
    unittest.main()
