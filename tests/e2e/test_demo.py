"""scripts/run's private demo on a machine that is not a Raspberry Pi, as a
newcomer starts it: the station comes up quietly in the demo's own test
network, answers scripts/console, and Ctrl-C leaves nothing behind.

The demo runs the programs of this build (copied into a folder of its own,
so that its bandixconfig.xml and gpio.sim stay there) with no install and
no build, under a demo name of this test's own, and in a network namespace
of its own (the demo's loopback forward of the status page stays there). The
demo's namespaces are made by the script; the test removes them should the
script fail to.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from station_harness import (GREEN, RED, RESET, START_UP, T, TIMEOUT, Gpio, StationLog,
                             private_network_reason, skip_whole_suite)

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
QUIET_START = 5.0  # seconds without a beacon error after the start

# What the station prints when it cannot beacon (no eth0 or wlan0 address,
# or no route for the broadcast).
BEACON_ERRORS = ("Error Sending 255 Broadcast packet", "Error message: ",
                 "Calling getIPInfo() again")


def on_a_pi():
    try:
        with open("/proc/device-tree/model") as f:
            return "Raspberry Pi" in f.read()
    except OSError:
        return False


def setUpModule():
    reason = private_network_reason()
    if not reason and on_a_pi():
        reason = "on a Raspberry Pi scripts/run runs the real daemon, not the demo"
    for variable in ("ZUDIZERIZ_SIM", "BANDIX_CONSOLE"):
        if not reason and not os.path.exists(os.environ.get(variable, "")):
            reason = f"{variable} does not name the built program"
    if reason:
        skip_whole_suite(reason)


def namespaces():
    return set(subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                              check=True).stdout.split())


def links():
    return subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True,
                          check=True).stdout


class DemoTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zudizeriz-demo-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        shutil.copy2(os.environ["ZUDIZERIZ_SIM"], os.path.join(self.folder, "zudizeriz-sim"))
        os.mkdir(os.path.join(self.folder, "tools"))
        shutil.copy2(os.environ["BANDIX_CONSOLE"],
                     os.path.join(self.folder, "tools", "bandix-console"))
        name = f"e2e-{os.getpid()}"
        self.demo_namespaces = {f"zudizeriz-{name}-station", f"zudizeriz-{name}-console"}
        self.env = dict(os.environ, ZUDIZERIZ_RUN_BUILD=self.folder, ZUDIZERIZ_DEMO=name)

    def start_demo(self):
        """scripts/run in a process group of its own, as a shell starts a
        command in a terminal, so that a "Ctrl-C" reaches all of it."""
        demo = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0"',
             os.path.join(SCRIPTS, "run")],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, start_new_session=True)

        def end():
            if demo.poll() is None:
                os.killpg(demo.pid, signal.SIGKILL)
                demo.wait()
            demo.stdout.close()
            for ns in self.demo_namespaces & namespaces():
                subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.addCleanup(end)
        return demo

    def test_the_demo_answers_a_console_starts_quietly_and_leaves_nothing(self):
        links_before = links()
        # A board left keyed by an earlier demo: the demo starts on a fresh one.
        with open(os.path.join(self.folder, "gpio.sim"), "w") as f:
            f.write(Gpio.board("1" * 16, ptt_keyed=True, bcd=3))
        demo = self.start_demo()
        started = time.monotonic()
        log = StationLog(demo.stdout)
        log.wait_for(START_UP[-1])
        self.assertEqual(self.demo_namespaces & namespaces(), self.demo_namespaces)

        console = subprocess.run(
            [os.path.join(SCRIPTS, "console"), "--console-name", "DEMO-E2E",
             "--requested-bytes", "A" + "*" * 15, "--requested-bits", "1" + "0" * 15],
            env=self.env, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(console.returncode, 0, console.stdout + console.stderr)
        self.assertRegex(
            console.stdout,
            r"(?m)^\d\d:\d\d:\d\d\.\d\d\d assign from 10\.213\.0\.1:13066 to port 13066 "
            r"AssignedBytes=A\*{15} AssignedBits=1000000000000000 NetworkBytes=\*{16} "
            r"NetworkBits=0{16} BCDValue=15 IsTx=false$")
        log.wait_for(f"{GREEN}{T} OvaRPi A{'*' * 15} 1{'0' * 15} 15 Rx r1 SENT assign"
                     " on 13066 to DEMO-E2E at 10.213.0.2")
        gpio = Gpio(os.path.join(self.folder, "gpio.sim"))
        self.assertEqual(gpio.relays_on(), "1" + "0" * 15)

        time.sleep(max(0.0, started + QUIET_START - time.monotonic()))
        early = list(log.lines)
        self.assertTrue(any(" OvaRPi Beacon SENT broadcast 255.255.255.255 " in line
                            for line in early), "no beacon at the start")
        errors = [line for line in early if any(e in line for e in BEACON_ERRORS)]
        self.assertEqual(errors, [], "beacon errors in the first seconds")

        os.killpg(demo.pid, signal.SIGINT)  # Ctrl-C in the demo's terminal
        self.assertEqual(demo.wait(timeout=TIMEOUT), 128 + signal.SIGINT)
        log.join()
        self.assertIn(f"{RED}===================== SIGINT: every relay off, Zudizeriz stops{RESET}",
                      log.lines)
        self.assertEqual(log.lines[-1], "scripts/run: the demo network is removed")
        self.assertEqual(gpio.relays_on(), "0" * 16)
        self.assertEqual(self.demo_namespaces & namespaces(), set())
        self.assertEqual(links(), links_before)


if __name__ == "__main__":
    unittest.main()
