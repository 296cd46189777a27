"""docs/examples/minimal_console.py, a console written from docs/protocol.md
alone, against the built station: two consoles share the relays, and the one
that listens hears the update and the RadioInfo of a PTT press."""

import os
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

from station_harness import GREEN, T, SessionTest, radio_info_packet, set_up_link, station_packet

HERE = os.path.dirname(os.path.abspath(__file__))
MINIMAL_CONSOLE = os.path.join(HERE, "..", "..", "docs", "examples", "minimal_console.py")
STATION = "10.213.0.1"


def setUpModule():
    SessionTest.link = set_up_link("minimal")


def fields(packet):
    """Name=value lines of a packet, as the minimal console prints them."""
    root = ET.fromstring(packet)
    return [f"{child.tag}={child.text or ''}" for child in root]


def answer(packet):
    return fields(packet) + ["checksum=ok"]


class MinimalConsole(SessionTest):

    def run_console(self, ip, name, requested_bytes, requested_bits, *extra):
        return subprocess.Popen(self.link.console_command(
            sys.executable, MINIMAL_CONSOLE, STATION, "--bind", ip, "--name", name,
            "--requested-bytes", requested_bytes, "--requested-bits", requested_bits, *extra),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, process):
        out, err = process.communicate(timeout=30)
        self.assertEqual(0, process.returncode, err)
        return out.splitlines()

    def test_two_consoles_share_the_relays_and_hear_the_station(self):
        station = self.start_station()
        a = self.run_console("10.213.0.2", "CONSOLE-A", "TRA*************",
                             "0010000000000000", "--log-port", "12060", "--listen", "5")
        station.log.wait_for(
            f"{GREEN}{T} OvaRPi TRA************* 0010000000000000 15 Rx r1 SENT assign on 13066 to CONSOLE-A at 10.213.0.2")
        b = self.run_console("10.213.0.3", "CONSOLE-B", "**AB************",
                             "0011000000000000", "--log-port", "12061")
        self.assertEqual(answer(station_packet(
            assigned_bytes="***B" + "*" * 12, assigned_bits="0001" + "0" * 12,
            network_bytes="xxX" + "*" * 13, network_bits="0010" + "0" * 12,
            packet_type="assign")), self.finish(b))
        station.gpio.key_ptt(True)
        self.assertEqual("1011" + "0" * 12, station.gpio.wait_relays("1011" + "0" * 12))

        # What the listening console printed, packet by packet. It sends
        # "Auto/BCD", so periodic RadioInfo packets may come in between.
        blocks = "\n".join(self.finish(a)).split("\n--- ")
        self.assertEqual(answer(station_packet(
            assigned_bytes="TRA" + "*" * 13, assigned_bits="001" + "0" * 13,
            packet_type="assign")), blocks[0].splitlines())
        self.assertIn("\n".join(["OvaRPiPacket"] + answer(station_packet(
            assigned_bytes="TRA" + "*" * 13, assigned_bits="001" + "0" * 13,
            network_bytes="***X" + "*" * 12, network_bits="0001" + "0" * 12,
            packet_type="notify"))), blocks[1:])
        self.assertIn("\n".join(["RadioInfo"] + fields(radio_info_packet(is_tx=True))),
                      blocks[1:])


if __name__ == "__main__":
    unittest.main()
