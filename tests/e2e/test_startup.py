"""Start-up of the built zudizeriz-sim, seen from outside.

Each daemon runs from a folder of its own (it reads bandixconfig.xml and
keeps gpio.sim beside its executable) and, where possible, in a network
namespace of its own with nothing but loopback.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from station_harness import EMULATOR, NETWORK_REQUIRED

SIM = os.environ.get("ZUDIZERIZ_SIM", "")

SPLASH_FIRST = "*" * 55
LISTENING = "Listening for RadioInfo packets from a Bandix Console..."
RANGE_ERROR = ("\nCONFIG ERROR: UDP Port RPi Port number must be between 1025 and 65535."
               " Program halted\n")
FILE_MISSING = "No file modification date...  File missing?"
WAIT = 10.0  # seconds: the longest any expected line may take


def _link(path):
    try:
        return os.readlink(path)
    except OSError:
        return ""


def inside_private_namespace():
    """Not the network namespace of PID 1, or (where that cannot be read)
    one that holds nothing but loopback."""
    own, init = _link("/proc/self/ns/net"), _link("/proc/1/ns/net")
    if own and init:
        return own != init
    try:
        return [name for _, name in socket.if_nameindex()] == ["lo"]
    except OSError:
        return False


def _unshare_works():
    if not shutil.which("unshare"):
        return False
    try:
        return subprocess.run(["unshare", "--net", "true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


UNSHARE = _unshare_works()


def config_xml(port, station="", verbose="OFF"):
    return ("<Bandixconfig>\n"
            f"  <StationName>{station}</StationName>\n"
            f"  <RPiPort>{port}</RPiPort>\n"
            f"  <Bandixverbose>{verbose}</Bandixverbose>\n"
            "</Bandixconfig>\n")


class Daemon:
    """One zudizeriz-sim process; its standard output and error, merged."""

    def __init__(self, exe, netns_of=None):
        if netns_of is not None:
            argv = ["nsenter", f"--net=/proc/{netns_of.proc.pid}/ns/net", *EMULATOR, exe]
        elif UNSHARE:
            argv = ["unshare", "--net", "sh", "-c", 'ip link set lo up; exec "$@"', "sh",
                    *EMULATOR, exe]
        else:
            argv = [*EMULATOR, exe]
        self.proc = subprocess.Popen(argv, cwd="/", stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._text = ""
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            with self._changed:
                if not chunk:
                    self._changed.notify_all()
                    return
                self._text += chunk.decode("utf-8", "replace")
                self._changed.notify_all()

    @property
    def text(self):
        with self._changed:
            return self._text

    def wait_for(self, wanted, timeout=WAIT):
        """True once `wanted` has been printed; False at the deadline or when
        the daemon ended without printing it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while wanted not in self._text:
                left = deadline - time.monotonic()
                if left <= 0 or not self._reader.is_alive():
                    return wanted in self._text
                self._changed.wait(min(left, 0.2))
            return True

    def wait_exit(self, timeout=WAIT):
        status = self.proc.wait(timeout=timeout)
        self._reader.join(timeout)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(WAIT)
        self.proc.stdout.close()


class StartupTest(unittest.TestCase):
    def setUp(self):
        if not SIM or not os.path.isfile(SIM):
            self.skipTest("ZUDIZERIZ_SIM does not name the built zudizeriz-sim "
                          "(CTest sets it); nothing to start")
        if not inside_private_namespace():
            why = ("not inside a private network namespace: the daemon broadcasts "
                   "beacons; run the suite through scripts/test")
            if NETWORK_REQUIRED:
                self.fail(why + " (ZUDIZERIZ_REQUIRE_NETWORK=1: this test must run here)")
            self.skipTest(why)
        self.daemons = []
        self.addCleanup(self._stop_all)

    def _stop_all(self):
        for daemon in self.daemons:
            daemon.stop()

    def station_folder(self, config=None):
        """A folder with its own copy of the executable and, unless None, its
        own configuration file. Returns the executable's path."""
        folder = tempfile.mkdtemp(prefix="zudizeriz-startup-")
        self.addCleanup(shutil.rmtree, folder, True)
        exe = os.path.join(folder, "zudizeriz-sim")
        shutil.copy2(SIM, exe)
        if config is not None:
            with open(os.path.join(folder, "bandixconfig.xml"), "w") as f:
                f.write(config)
        return exe

    def start(self, exe, netns_of=None):
        daemon = Daemon(exe, netns_of)
        self.daemons.append(daemon)
        return daemon

    def assert_in_order(self, text, *parts):
        at = 0
        for part in parts:
            found = text.find(part, at)
            self.assertNotEqual(found, -1, f"{part!r} missing (in order) from:\n{text}")
            at = found + len(part)

    def test_version_says_what_it_is_and_touches_nothing(self):
        # The update asks a new program this before it installs it. The Pi's
        # executable stands beside the simulated one in a build for the Pi.
        programs = [("zudizeriz-sim", SIM)]
        pi = os.path.join(os.path.dirname(SIM), "zudizeriz")
        if os.path.isfile(pi):
            programs.append(("zudizeriz", pi))
        for name, built in programs:
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="zudizeriz-version-")
                self.addCleanup(shutil.rmtree, folder, True)
                exe = os.path.join(folder, name)
                shutil.copy2(built, exe)
                result = subprocess.run([*EMULATOR, exe, "--version"], cwd=folder,
                                        capture_output=True, timeout=WAIT)
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual(f"{name} 2.2.0 (2023-03-17)\n".encode(), result.stdout)
                self.assertEqual(b"", result.stderr)
                # No pin file, no configuration read or made.
                self.assertEqual([name], os.listdir(folder))

    def test_missing_configuration_halts(self):
        exe = self.station_folder(config=None)
        daemon = self.start(exe)
        self.assertEqual(daemon.wait_exit(), 1, daemon.text)
        path = os.path.join(os.path.dirname(exe), "bandixconfig.xml")
        # The missing-file notice has no line end: the splash continues its line.
        self.assert_in_order(
            daemon.text,
            "Bandix: Checking for connections to RPi ethernet [eth0] and WiFi [wlan0] ports...\n",
            FILE_MISSING + SPLASH_FIRST + "\n",
            "  Program start\n\n",
            f"CONFIG FILE MISSING: Configuration file {path} not found. Program halted\n"
            "Error reading ZudizeRIz.XML config file. Program halted\n")
        self.assertTrue(daemon.text.endswith("Program halted\n"), daemon.text)
        self.assertNotIn(LISTENING, daemon.text)

    def test_port_1024_passes_the_reader_and_halts_at_the_socket(self):
        daemon = self.start(self.station_folder(config_xml(1024)))
        self.assertEqual(daemon.wait_exit(), 2, daemon.text)
        self.assertIn(RANGE_ERROR, daemon.text)
        self.assertNotIn("Opening RPi IP port", daemon.text)
        self.assertNotIn(LISTENING, daemon.text)

    def test_port_65536_falls_back_to_13066(self):
        # The reader keeps 1024..65535 only; anything else gives the default.
        daemon = self.start(self.station_folder(config_xml(65536)))
        self.assertTrue(daemon.wait_for(LISTENING), daemon.text)
        self.assertIn("Opening RPi IP port 13066 for UDP packets from Bandix Consoles\n",
                      daemon.text)
        self.assertNotIn("CONFIG ERROR", daemon.text)

    def test_good_start(self):
        exe = self.station_folder(config_xml(14003, station="SHACK-PC"))
        daemon = self.start(exe)
        self.assertTrue(daemon.wait_for(LISTENING + "\n"), daemon.text)
        self.assert_in_order(
            daemon.text,
            "Bandix: Checking for connections to RPi ethernet [eth0] and WiFi [wlan0] ports...\n",
            SPLASH_FIRST + "\n"
            "*****  Bandix Band Decoder                        *****\n"
            "*****  RPi version 2.2.0    2023-03-17            *****\n"
            "*****---------------------------------------------*****\n"
            "  RPiName = ",
            "   RPiAddress = ",
            "\n" + SPLASH_FIRST + "\n",
            "  Program start\n\n",
            "Opening RPi IP port 14003 for UDP packets from Bandix Consoles\n" + LISTENING + "\n")
        self.assertNotIn(FILE_MISSING, daemon.text)
        self.assertNotIn("XML_ERROR", daemon.text)
        self.assertIsNone(daemon.proc.poll())

        # The simulated board: every pin '1' (inputs pulled up, relays off).
        with open(os.path.join(os.path.dirname(exe), "gpio.sim")) as f:
            self.assertEqual(f.read(), "1" * 54 + "\n")

    def test_second_instance_finds_the_port_busy(self):
        first = self.start(self.station_folder(config_xml(14004)))
        self.assertTrue(first.wait_for(LISTENING), first.text)
        second = self.start(self.station_folder(config_xml(14004)),
                            netns_of=first if UNSHARE else None)
        self.assertEqual(second.wait_exit(), 1, second.text)
        self.assert_in_order(
            second.text,
            "bind: ",
            "IP Port #14004 busy error. Is bandixrpi already running?\n"
            "Abort other instance of bandixrpi with:  sudo killall bandixrpi <return>\n")
        self.assertNotIn(LISTENING, second.text)
        self.assertIsNone(first.proc.poll(), "the first instance must keep running")

    def test_board_that_cannot_be_created_halts(self):
        exe = self.station_folder(config_xml(14005))
        os.mkdir(os.path.join(os.path.dirname(exe), "gpio.sim"))
        daemon = self.start(exe)
        self.assertEqual(daemon.wait_exit(), 1, daemon.text)
        self.assert_in_order(daemon.text, "  Program start\n\n",
                             "C++ BCM2835 libray not loaded. Program Halted\n")
        self.assertNotIn("Opening RPi IP port", daemon.text)


if __name__ == "__main__":
    unittest.main()
