"""bandix-console, the console stand-in, against the built station: what it
sends, what it prints, and the exit statuses scripts rely on."""

import os
import re
import subprocess
import time
import unittest

from station_harness import (
    CONSOLE_ELEMENTS, CONSOLE_IPS, EMULATOR, GREEN, HOST_NAME, RED, RESET, STATION_IP, STATION_MAC, T, TIMEOUT,
    YELLOW, SessionTest, console_packet, mask_time, set_up_link, station_packet)

TOOL_IP = "10.213.0.4"


def setUpModule():
    SessionTest.link = set_up_link("console")
    if not os.path.exists(os.environ.get("BANDIX_CONSOLE", "")):
        raise unittest.SkipTest("BANDIX_CONSOLE does not name the built bandix-console")


def tool(*args):
    """bandix-console with `args`, run in the consoles' namespace."""
    return SessionTest.link.console_command(*EMULATOR, os.environ["BANDIX_CONSOLE"], *args)


def run_tool(*args, timeout=30):
    return subprocess.run(tool(*args), capture_output=True, text=True, timeout=timeout)


def session(*lines):
    """The tool's output: lines and packet texts, as one text."""
    return "".join(line if line.endswith("\n") else line + "\n"
                   for line in (part.decode() if isinstance(part, bytes) else part
                                for part in lines))


class CommandLine(SessionTest):

    def test_help(self):
        result = run_tool("--help")
        self.assertEqual(0, result.returncode)
        self.assertEqual("", result.stderr)
        self.assertEqual("Usage: bandix-console --to ADDRESS [OPTIONS]",
                         result.stdout.splitlines()[0])

    def test_bad_options_say_what_is_wrong(self):
        cases = [
            ([],
             "nothing to do: give --to ADDRESS to send a packet, or --listen SECONDS to listen"),
            (["--to", "10.213.0"], "--to: '10.213.0' is not an IPv4 address"),
            (["--to", STATION_IP, "--port", "70000"],
             "--port: '70000' is not a port number (1 to 65535)"),
            (["--to", STATION_IP, "--count", "0"],
             "--count: '0' is not a number of packets (1 or more)"),
            (["--listen", "-1"], "--listen: '-1' is not a number of seconds (0 to 86400)"),
            (["--to", STATION_IP, "--station-ptt", "yes"],
             "--station-ptt: 'yes' is neither 0 (receiving) nor 1 (transmitting)"),
            (["--to", STATION_IP, "--omit", "Padding"],
             "--omit: 'Padding' is not an element of the console packet"),
            (["--to", STATION_IP, "--frequency", "7"], "unknown option '--frequency'"),
            (["--to"], "option '--to' needs a value"),
            (["--to", STATION_IP, "extra"], "unexpected argument 'extra'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run_tool(*args)
                self.assertEqual((2, "", f"bandix-console: {message}\n"
                                         "Try 'bandix-console --help'.\n"),
                                 (result.returncode, result.stdout, result.stderr))


class AgainstStation(SessionTest):

    def test_packet_answered(self):
        log = self.start_station().log

        result = run_tool("--to", STATION_IP, "--bind", TOOL_IP, "--console-name", "TOOL-PC",
                          "--log-port", "12070", "--source", "Manual",
                          "--requested-bytes", "TRA*************",
                          "--requested-bits", "0010000000000000", "--raw")

        sent = console_packet(dict(CONSOLE_ELEMENTS, ConsoleNetName="TOOL-PC", LogPort="12070",
                                   RequestedBytes="TRA*************",
                                   RequestedBits="0010000000000000"))
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        self.assertEqual(session(
            f"{T} sent OvaWinPacket 1/1 to {STATION_IP}:13066",
            sent,
            f"{T} assign from {STATION_IP}:13066 to port 13066"
            " AssignedBytes=TRA************* AssignedBits=0010000000000000"
            " NetworkBytes=**************** NetworkBits=0000000000000000 BCDValue=15 IsTx=false",
            station_packet(assigned_bytes="TRA*************", assigned_bits="0010000000000000",
                           packet_type="assign"),
        ), mask_time(result.stdout))
        log.expect(
            "\r",
            f"{RED}{T} New <RadioInfo> packet from TOOL-PC at {TOOL_IP} on port 13066"
            " Radio#1 to RPi#1 as Console#1 of 1",
            "\r",
            f"{YELLOW}{T} OvaWin TRA************* 0010000000000000 15 Rx r1 RCVD query on 13066"
            " from TOOL-PC in Manual (1/0)",
            f"{GREEN}{T} OvaRPi TRA************* 0010000000000000 15 Rx r1 SENT assign on 13066"
            f" to TOOL-PC at {TOOL_IP}")

    def test_no_answer_within_the_time_out(self):
        log = self.start_station().log

        result = run_tool("--to", STATION_IP, "--bind", TOOL_IP, "--checksum", "0" * 32,
                          "--timeout", "0.5")

        self.assertEqual((3, ""), (result.returncode, result.stderr))
        self.assertEqual(session(f"{T} sent OvaWinPacket 1/1 to {STATION_IP}:13066",
                                 f"{T} no answer to OvaWinPacket 1/1 within 0.5 s"),
                         mask_time(result.stdout))
        log.expect("Received CheckSumMD5 from Console failed in packet 0 / 1")

    def test_series_follows_the_station_ptt(self):
        station = self.start_station()
        log = station.log

        series = subprocess.Popen(
            tool("--to", STATION_IP, "--bind", TOOL_IP, "--console-name", "TOOL-PC",
                 "--log-port", "12071", "--source", "Manual", "--requested-bytes",
                 "T***************", "--count", "2", "--interval", "2", "--timeout", "1.5"),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(series.kill)
        log.wait_for(f"{GREEN}{T} OvaRPi T*************** 0000000000000000 15 Rx r1 SENT assign"
                     f" on 13066 to TOOL-PC at {TOOL_IP}")
        # Its first packet and the answer are printed while the series runs.
        first = [series.stdout.readline() for _ in range(2)]
        # Keyed between the two packets: the RadioInfo tells the stand-in,
        # whose second checksum then carries the PTT as "1".
        station.gpio.key_ptt(True)
        rest, err = series.communicate(timeout=20)
        out = "".join(first) + rest

        self.assertEqual((0, ""), (series.returncode, err))
        self.assertEqual(session(
            f"{T} sent OvaWinPacket 1/2 to {STATION_IP}:13066",
            f"{T} assign from {STATION_IP}:13066 to port 13066"
            " AssignedBytes=T*************** AssignedBits=0000000000000000"
            " NetworkBytes=**************** NetworkBits=0000000000000000 BCDValue=15 IsTx=false",
            f"{T} RadioInfo from {STATION_IP}:13066 to port 12071"
            f" StationName={HOST_NAME} RadioNr=1 BCDValue=15 IsTransmitting=true",
            f"{T} sent OvaWinPacket 2/2 to {STATION_IP}:13066",
            f"{T} assign from {STATION_IP}:13066 to port 13066"
            " AssignedBytes=T*************** AssignedBits=0000000000000000"
            " NetworkBytes=**************** NetworkBits=0000000000000000 BCDValue=15 IsTx=true",
        ), mask_time(out))
        log.expect(
            f"{GREEN}{T} OvaRPi Logger SENT <RadioInfo> UDP packet to Windows Console TOOL-PC"
            f" at {TOOL_IP}{RESET}",
            "\r",
            f"{YELLOW}{T} OvaWin T*************** 0000000000000000 15 Rx r1 RCVD query on 13066"
            " from TOOL-PC in Manual (2/0)",
            f"{GREEN}{T} OvaRPi T*************** 0000000000000000 15 Tx r1 SENT assign on 13066"
            f" to TOOL-PC at {TOOL_IP}")

    def test_answered_while_the_station_transmits(self):
        # Started while PTT is keyed: its first checksum (PTT "0", as a
        # console knows no better) is dropped, the second one is answered.
        station = self.start_station()
        log = station.log
        # A console whose relay 2 follows PTT shows when the station has
        # read the keyed input.
        watcher = self.console(CONSOLE_IPS[0], "WATCHER", 12072,
                               RequestedBytes="*T" + "*" * 14)
        watcher.send_packet()
        self.assertIsNotNone(watcher.receive())
        station.gpio.key_ptt(True)
        self.assertEqual("01" + "0" * 14, station.gpio.wait_relays("01" + "0" * 14))

        result = run_tool("--to", STATION_IP, "--bind", TOOL_IP, "--console-name", "TOOL-PC",
                          "--source", "Manual", "--requested-bytes", "T***************",
                          "--timeout", "6")

        self.assertEqual((0, ""), (result.returncode, result.stderr))
        lines = mask_time(result.stdout).splitlines()
        self.assertEqual([
            f"{T} sent OvaWinPacket 1/1 to {STATION_IP}:13066",
            f"{T} sent OvaWinPacket 1/1 to {STATION_IP}:13066 again, its checksum for the"
            " station transmitting",
        ], lines[:2])
        self.assertEqual(
            f"{T} assign from {STATION_IP}:13066 to port 13066 AssignedBytes=T***************"
            " AssignedBits=0000000000000000 NetworkBytes=*x************** NetworkBits="
            "0000000000000000 BCDValue=15 IsTx=true", lines[2])
        self.assertEqual(3, len(lines), result.stdout)
        log.wait_for("Received CheckSumMD5 from Console failed in packet 0 / 1")
        log.wait_for(f"{GREEN}{T} OvaRPi T*************** 0000000000000000 15 Tx r1 SENT assign"
                     f" on 13066 to TOOL-PC at {TOOL_IP}")

    def test_answers_checked_against_both_ptt_states(self):
        # A stand-in for the station answers each packet; the stand-in takes
        # an answer whose checksum fits either PTT state, and drops one that
        # fits neither.
        fake = self.link.udp_socket_in_station(13066)
        self.addCleanup(fake.close)
        fake.settimeout(TIMEOUT)
        answer = station_packet(assigned_bytes="T" + "*" * 15, assigned_bits="0" * 16,
                                packet_type="assign", is_tx=True)
        wrong = re.sub(rb"<CheckSumMD5>[0-9a-f]{32}<", b"<CheckSumMD5>" + b"0" * 32 + b"<",
                       answer)
        for name, reply, status, last in (
                ("fits PTT keyed", answer, 0, "IsTx=true"),
                ("fits neither", wrong, 3, "IsTx=true CheckSumMD5 wrong: dropped")):
            with self.subTest(name):
                tool_run = subprocess.Popen(
                    tool("--to", STATION_IP, "--bind", TOOL_IP, "--station-ptt", "1",
                         "--timeout", "3"),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(tool_run.kill)
                _, sender = fake.recvfrom(4096)
                fake.sendto(reply, sender)
                out, err = tool_run.communicate(timeout=30)
                self.assertEqual((status, ""), (tool_run.returncode, err))
                lines = mask_time(out).splitlines()
                self.assertEqual(
                    f"{T} assign from {STATION_IP}:13066 to port 13066"
                    " AssignedBytes=T*************** AssignedBits=0000000000000000"
                    f" NetworkBytes=**************** NetworkBits=0000000000000000 BCDValue=15"
                    f" {last}", lines[1])

    def test_refused_where_another_console_listens(self):
        # Two stand-ins on one address would each get the other's answers.
        cases = (("the same --bind address", ["--bind", TOOL_IP], ["--bind", TOOL_IP], TOOL_IP),
                 ("both on every address", [], [], "0.0.0.0"))
        for name, first_args, second_args, taken in cases:
            with self.subTest(name):
                first = subprocess.Popen(tool("--listen", "20", *first_args),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         text=True)
                self.addCleanup(first.kill)
                deadline = time.monotonic() + TIMEOUT
                while not self.link.udp_port_bound(13066) and time.monotonic() < deadline:
                    time.sleep(0.01)

                result = run_tool("--to", STATION_IP, *second_args)

                first.kill()
                first.wait()
                self.assertEqual(
                    (1, "", f"bandix-console: {taken}:13066 is taken by another program of this"
                            " host (another bandix-console?): give each console an address of"
                            " its own (--bind)\n"),
                    (result.returncode, result.stdout, result.stderr))
        # Consoles on addresses of their own run side by side.
        first = subprocess.Popen(tool("--listen", "20", "--bind", TOOL_IP),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(first.kill)
        deadline = time.monotonic() + TIMEOUT
        while not self.link.udp_port_bound(13066) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.start_station()
        result = run_tool("--to", STATION_IP, "--bind", "10.213.0.5", "--timeout", "4")
        self.assertEqual((0, ""), (result.returncode, result.stderr))

    def test_listening_for_beacons(self):
        # Nobody on the air: nothing arrives.
        result = run_tool("--listen", "0.5")
        self.assertEqual((3, "", ""), (result.returncode, result.stdout, result.stderr))

        listener = subprocess.Popen(tool("--listen", "3"), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        self.addCleanup(listener.kill)
        deadline = time.monotonic() + 10
        while not self.link.udp_port_bound(13066) and time.monotonic() < deadline:
            time.sleep(0.01)
        # A station that comes up with no console sends its beacon at once.
        self.start_station()
        out, err = listener.communicate(timeout=20)

        self.assertEqual((0, ""), (listener.returncode, err))
        self.assertEqual(session(
            f"{T} beacon from {STATION_IP}:13066 to port 13066 RPiNetName={HOST_NAME}"
            f" RPiIPAddress={STATION_IP} RPiMACAddress={STATION_MAC} RPiVersion=2.2.0",
        ), mask_time(out))

    def test_refused_beside_the_station(self):
        self.start_station()

        result = subprocess.run(
            ["ip", "netns", "exec", self.link.station_ns, *EMULATOR, os.environ["BANDIX_CONSOLE"],
             "--to", STATION_IP],
            capture_output=True, text=True, timeout=30)

        self.assertEqual((1, "", "bandix-console: cannot listen on 0.0.0.0:13066:"
                                 " Address already in use\n"
                                 "  Is the station running on this host? It answers at its own"
                                 " port on the\n"
                                 "  sender's address: run bandix-console on another host or in"
                                 " another\n"
                                 "  network namespace (see README).\n"),
                         (result.returncode, result.stdout, result.stderr))


if __name__ == "__main__":
    unittest.main()
