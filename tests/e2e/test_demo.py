"""scripts/run's private demo on a machine that is not a Raspberry Pi, as a
newcomer starts it: the station comes up quietly in the demo's own test
network, answers scripts/console, and Ctrl-C leaves nothing behind.

Two demos run side by side, each from its own folder, keyed by the
commands it prints from any folder; two consoles share one demo, and a third
on an address that is taken is refused.

The demo runs the programs of this build (copied into a folder of its own;
each demo keeps its bandixconfig.xml and gpio.sim in demo-NAME/ there) with
no install and no build, under a demo name of this test's own, and in a
network namespace of its own (the demo's loopback forward of the status page
stays there). The demo's namespaces are made by the script; the test removes
them should the script fail to.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from station_harness import (GREEN, PTT_PIN, RED, RESET, START_UP, T, TIMEOUT, Gpio, StationLog,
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
        self.env = self.demo_env(f"e2e-{os.getpid()}")
        self.demo_namespaces = self.namespaces_of(self.env)

    def demo_env(self, name, build=None):
        return dict(os.environ, ZUDIZERIZ_RUN_BUILD=build or self.folder, ZUDIZERIZ_DEMO=name)

    @staticmethod
    def namespaces_of(env):
        name = env["ZUDIZERIZ_DEMO"]
        return {f"zudizeriz-{name}-station", f"zudizeriz-{name}-console"}

    def demo_folder(self, env):
        return os.path.join(self.folder, f"demo-{env['ZUDIZERIZ_DEMO']}")

    def start_demo(self, env=None):
        """scripts/run in a process group of its own, as a shell starts a
        command in a terminal, so that a "Ctrl-C" reaches all of it."""
        env = env or self.env
        demo = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0"',
             os.path.join(SCRIPTS, "run")],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, start_new_session=True)

        def end():
            if demo.poll() is None:
                os.killpg(demo.pid, signal.SIGKILL)
                demo.wait()
            demo.stdout.close()
            for ns in self.namespaces_of(env) & namespaces():
                subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.addCleanup(end)
        return demo

    def console(self, env, *args):
        return subprocess.run([os.path.join(SCRIPTS, "console"), *args], env=env,
                              capture_output=True, text=True, timeout=4 * TIMEOUT)

    def stop(self, demo, log):
        os.killpg(demo.pid, signal.SIGINT)  # Ctrl-C in the demo's terminal
        self.assertEqual(demo.wait(timeout=TIMEOUT), 128 + signal.SIGINT)
        log.join()
        self.assertEqual(log.lines[-1], "scripts/run: the demo network is removed")

    def test_the_demo_answers_a_console_starts_quietly_and_leaves_nothing(self):
        links_before = links()
        # A board left keyed by an earlier demo: the demo starts on a fresh one.
        os.mkdir(self.demo_folder(self.env))
        with open(os.path.join(self.demo_folder(self.env), "gpio.sim"), "w") as f:
            f.write(Gpio.board("1" * 16, ptt_keyed=True, bcd=3))
        demo = self.start_demo()
        started = time.monotonic()
        log = StationLog(demo.stdout)
        log.wait_for(START_UP[-1])
        self.assertEqual(self.demo_namespaces & namespaces(), self.demo_namespaces)

        console = self.console(self.env, "--console-name", "DEMO-E2E",
                               "--requested-bytes", "A" + "*" * 15,
                               "--requested-bits", "1" + "0" * 15)
        self.assertEqual(console.returncode, 0, console.stdout + console.stderr)
        self.assertRegex(
            console.stdout,
            r"(?m)^\d\d:\d\d:\d\d\.\d\d\d assign from 10\.213\.0\.1:13066 to port 13066 "
            r"AssignedBytes=A\*{15} AssignedBits=1000000000000000 NetworkBytes=\*{16} "
            r"NetworkBits=0{16} BCDValue=15 IsTx=false$")
        log.wait_for(f"{GREEN}{T} OvaRPi A{'*' * 15} 1{'0' * 15} 15 Rx r1 SENT assign"
                     " on 13066 to DEMO-E2E at 10.213.0.2")
        gpio = Gpio(os.path.join(self.demo_folder(self.env), "gpio.sim"))
        self.assertEqual(gpio.relays_on(), "1" + "0" * 15)

        time.sleep(max(0.0, started + QUIET_START - time.monotonic()))
        early = list(log.lines)
        self.assertTrue(any(" OvaRPi Beacon SENT broadcast 255.255.255.255 " in line
                            for line in early), "no beacon at the start")
        errors = [line for line in early if any(e in line for e in BEACON_ERRORS)]
        self.assertEqual(errors, [], "beacon errors in the first seconds")

        self.stop(demo, log)
        self.assertIn(f"{RED}===================== SIGINT: every relay off, Zudizeriz stops{RESET}",
                      log.lines)
        self.assertEqual(gpio.relays_on(), "0" * 16)
        self.assertEqual(self.demo_namespaces & namespaces(), set())
        self.assertEqual(links(), links_before)


    def test_two_demos_side_by_side_and_two_consoles_in_one(self):
        # Demo A from a build folder named relative to the project, as
        # scripts/run's own "build" is; demo B beside it from the same one.
        a_env = self.demo_env(f"e2e-{os.getpid()}-a",
                              os.path.relpath(self.folder, os.path.join(SCRIPTS, "..")))
        b_env = self.demo_env(f"e2e-{os.getpid()}-b")
        a_demo = self.start_demo(a_env)
        a_log = StationLog(a_demo.stdout)
        a_log.wait_for(START_UP[-1])
        b_demo = self.start_demo(b_env)
        b_log = StationLog(b_demo.stdout)
        b_log.wait_for(START_UP[-1])

        # Each keeps its board and configuration in its own folder, and
        # prints the path of its own board.
        a_pins, b_pins = (os.path.join(self.demo_folder(env), "gpio.sim")
                          for env in (a_env, b_env))
        for pins in (a_pins, b_pins):
            self.assertTrue(os.path.exists(pins), pins)
            self.assertTrue(os.path.exists(os.path.join(os.path.dirname(pins),
                                                        "bandixconfig.xml")))
        key = [line.split("#")[0].strip() for line in a_log.lines if line.endswith("# key PTT")]
        self.assertEqual([f"printf 0 | dd of={a_pins} bs=1 seek=26 conv=notrunc status=none"],
                         key)

        # Keyed below with the printed command, run from an unrelated folder.
        elsewhere = os.path.join(self.folder, "a", "b", "c", "d")
        os.makedirs(elsewhere)

        # Two consoles side by side, each from its own address and each
        # answered at it: the second one (relay 2 follows PTT) shows when the
        # station has read the keyed input; the first one, started while PTT
        # is keyed, is answered too; a third one on the first one's address is
        # refused.
        def series(name, code, *args):
            run = subprocess.Popen(
                [os.path.join(SCRIPTS, "console"), *args, "--console-name", name,
                 "--requested-bytes", code, "--count", "8", "--interval", "1", "--timeout", "4"],
                env=a_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(run.kill)
            return run

        second = series("DEMO-2", "*T" + "*" * 14, "--second-console")
        a_log.wait_for(f"{GREEN}{T} OvaRPi *T{'*' * 14} {'0' * 16} 15 Rx r1 SENT assign on 13066"
                       " to DEMO-2 at 10.213.0.3")
        keyed = subprocess.run(["bash", "-c", key[0]], cwd=elsewhere, capture_output=True,
                               text=True, timeout=TIMEOUT)
        self.assertEqual((0, ""), (keyed.returncode, keyed.stderr))
        self.assertEqual("01" + "0" * 14, Gpio(a_pins).wait_relays("01" + "0" * 14))

        first = series("DEMO-1", "T" + "*" * 15)
        a_log.wait_for(f"{GREEN}{T} OvaRPi T{'*' * 15} {'0' * 16} 15 Tx r1 SENT assign on 13066"
                       " to DEMO-1 at 10.213.0.2")
        third = self.console(a_env, "--console-name", "DEMO-3")
        self.assertEqual(
            (1, "", "bandix-console: 10.213.0.2:13066 is taken by another program of this host"
                    " (another bandix-console?): give each console an address of its own"
                    " (--bind)\n"),
            (third.returncode, third.stdout, third.stderr))

        for run, code, keyed_only in ((first, "T" + "*" * 15, True),
                                      (second, "*T" + "*" * 14, False)):
            out, err = run.communicate(timeout=6 * TIMEOUT)
            self.assertEqual((0, ""), (run.returncode, err))
            # Answers and updates: each one the console's own.
            packets = [line for line in out.splitlines() if " AssignedBytes=" in line]
            self.assertGreaterEqual(len(packets), 8, out)
            for line in packets:
                self.assertIn(f" from 10.213.0.1:13066 to port 13066 AssignedBytes={code} ", line)
                if keyed_only:
                    self.assertTrue(line.endswith("IsTx=true"), line)

        # Only A is keyed, and only A's relays follow its consoles.
        self.assertEqual(Gpio(a_pins).pins()[PTT_PIN], "0")
        self.assertEqual(Gpio(a_pins).relays_on(), "11" + "0" * 14)
        self.assertEqual(Gpio(b_pins).pins()[PTT_PIN], "1")
        self.assertEqual(Gpio(b_pins).relays_on(), "0" * 16)
        self.assertFalse([line for line in b_log.lines if "DEMO-" in line])

        self.stop(a_demo, a_log)
        self.stop(b_demo, b_log)
        self.assertEqual(Gpio(b_pins).relays_on(), "0" * 16)


if __name__ == "__main__":
    unittest.main()
