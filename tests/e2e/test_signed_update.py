"""Updates end to end: the station runs as "zudizeriz --pi-root ROOT" from a
folder that stands for a Pi's root, a console sends a link to an archive
served over HTTP from the consoles' namespace, and the station downloads,
checks and installs it for real, then restarts into the new program.

Only an archive signed with the owner's key whose program runs here
installs; anything else leaves the Pi's files as they were. A power cut at
any moment leaves every file whole, old or new."""

import os
import platform
import random
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from station_harness import (CONSOLE_IPS, EMULATOR, Console, RED, RESET, START_UP, UPDATE_FILES,
                             SessionTest, Station, UpdateServer, make_update_key, set_up_link,
                             sha256sums, sign_update, signature, write_zip)

KEY_CONFIG = "<UpdateKey>update-key.pem</UpdateKey>"
CHECK_BANNER = "===== Check signature and program ============================="
COPY_BANNER = "===== Copy bandixrpi, bandixconfig.xml, rc.local files ========"
RESTART = "Configuration updated. Restarting Zudizeriz..."
# How many stations the power-cut test cuts side by side, and how often each.
CUT_LANES = 3
CUTS_PER_LANE = 6
TOUCH_BANNER = "===== Touch zudizeRIz - Reboot ================================"


def setUpModule():
    global LINK
    if EMULATOR:
        raise unittest.SkipTest("a program under qemu-user cannot start another program of "
                                "its machine (no binfmt handler): the update's program check "
                                "and restart are proven by the native builds")
    LINK = set_up_link("upd")


def stopped(why):
    return f"{RED}===================== Update stopped: {why}{RESET}"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def other_machine_program(folder):
    """A program built for another machine than this one (arm64 here on
    x86-64, or the reverse), or None when no cross compiler is at hand."""
    compiler = {"x86_64": "aarch64-linux-gnu-gcc",
                "aarch64": "x86_64-linux-gnu-gcc"}.get(platform.machine())
    if not compiler or not shutil.which(compiler):
        return None
    source = os.path.join(folder, "version.c")
    with open(source, "w") as f:
        f.write('#include <stdio.h>\nint main(void) { puts("zudizeriz 9.9.9"); return 0; }\n')
    program = os.path.join(folder, "other-machine")
    subprocess.run([compiler, "-static", "-o", program, source], check=True)
    return read(program)


class UpdateTest(SessionTest):
    """A Pi root with the old files, the owner's key beside its
    configuration, and the download server."""

    def setUp(self):
        self.link = LINK
        self.work = tempfile.mkdtemp(prefix="zudizeriz-archives-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.served = os.path.join(self.work, "served")
        os.mkdir(self.served)
        self.owner, self.owner_public = make_update_key(self.work, "owner")
        self.server = UpdateServer(self.link, self.served)
        self.addCleanup(self.server.stop)

    def pi_station(self, extra_config=KEY_CONFIG, wrapper=(), link=None, start=True):
        """The station on a Pi root of its own, started unless asked not to:
        its program, configuration and boot script are `old`, the owner's
        public key is in place."""
        station = Station(link or self.link, pi_root=True, extra_config=extra_config)
        self.addCleanup(station.stop)
        shutil.copy(self.owner_public, os.path.join(station.folder, "update-key.pem"))
        with open(self.target(station, "rc.local"), "wb") as f:
            f.write(b"#!/bin/sh\n# old boot script\nexit 0\n")
        self.old = {name: read(self.target(station, name)) for name in UPDATE_FILES}
        if start:
            station.start(wrapper=wrapper)
        return station

    @staticmethod
    def target(station, name):
        return os.path.join(station.root, "etc" if name == "rc.local" else "usr/local/bin", name)

    def new_files(self, station):
        """A new version: the program with a mark of its own, a configuration
        that keeps the key and the port, a boot script."""
        with open(station.config) as f:
            config = f.read().replace("</Bandixconfig>",
                                      "    <!-- the new version's -->\n</Bandixconfig>")
        return {"zudizeriz": self.old["zudizeriz"] + b"\n# new build\n",
                "bandixconfig.xml": config.encode(),
                "rc.local": b"#!/bin/sh\n# new boot script\nexit 0\n"}

    def send_link(self, name):
        console = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        console.send_packet(RPiUpdateLink=self.server.url + name)
        return console

    def assertFiles(self, station, expected):
        for name in UPDATE_FILES:
            self.assertEqual(expected[name], read(self.target(station, name)), name)

    def assertRestartedInto(self, station, new, start_up=START_UP):
        pid = self.program_pid(station)
        station.log.wait_for(RESTART, timeout=20)
        station.log.expect(
            f"Restarting {station.root}/usr/local/bin/zudizeriz as the Pi would after its reboot",
            *start_up)
        self.assertEqual(pid, self.program_pid(station))
        # The same file, compared by identity: the link's text names the path
        # as seen from the root the test started in, which a chroot changes.
        self.assertTrue(os.path.samefile(self.target(station, "zudizeriz"), f"/proc/{pid}/exe"),
                        os.readlink(f"/proc/{pid}/exe"))
        self.assertEqual(new["zudizeriz"], read(f"/proc/{pid}/exe"))


    @staticmethod
    def program_pid(station):
        """The station's process: the one started, or the first of its PID
        namespace when it runs under unshare."""
        pid = station.process.pid
        if not os.path.samefile(f"/proc/{pid}/exe", shutil.which("unshare")):
            return pid
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return int(f.read().split()[0])


class SignedUpdates(UpdateTest):

    def test_a_signed_archive_installs_and_restarts_into_the_new_program(self):
        station = self.pi_station()
        new = self.new_files(station)
        sign_update(self.owner, new, os.path.join(self.served, "pkg.zip"))
        self.send_link("pkg.zip")
        station.log.wait_for(CHECK_BANNER, timeout=20)
        station.log.expect("===== New version: zudizeriz-sim 2.2.0 (2023-03-17)", COPY_BANNER)
        self.assertRestartedInto(station, new)
        self.assertFiles(station, new)
        bin_folder = os.path.join(station.root, "usr/local/bin")
        self.assertEqual(self.old["zudizeriz"], read(f"{bin_folder}/zudizeriz.previous"))
        self.assertEqual(self.old["bandixconfig.xml"],
                         read(f"{bin_folder}/bandixconfig.xml.previous"))
        self.assertTrue(os.access(self.target(station, "zudizeriz"), os.X_OK))
        self.assertEqual([], os.listdir(os.path.join(station.root, "tmp")), "work folder")
        # The new configuration is the one in use.
        station.log.expect_quiet(0.5)

    def test_archives_that_must_not_install_install_nothing(self):
        station = self.pi_station()
        good = self.new_files(station)
        stranger, _ = make_update_key(self.work, "stranger")
        sums = sha256sums(good)

        def archive(name, members):
            write_zip(os.path.join(self.served, name), members)

        def signed(name, files, key=self.owner):
            sign_update(key, files, os.path.join(self.served, name))

        archive("unsigned.zip", dict(good, SHA256SUMS=sums))
        signed("stranger.zip", good, stranger)
        changed = dict(good, SHA256SUMS=sums, **{"SHA256SUMS.sig": signature(self.owner, sums)})
        changed["rc.local"] = b"#!/bin/sh\nnc -l -p 4444 -e /bin/sh\n"
        archive("changed.zip", changed)
        two = sha256sums({n: good[n] for n in ("zudizeriz", "bandixconfig.xml")})
        archive("unlisted.zip", dict(good, SHA256SUMS=two,
                                     **{"SHA256SUMS.sig": signature(self.owner, two)}))
        signed("exits1.zip", dict(good, zudizeriz=b"#!/bin/sh\nexit 1\n"))
        cases = [
            ("unsigned.zip", "the signature check: the archive holds no SHA256SUMS.sig"),
            ("stranger.zip",
             "the signature check: SHA256SUMS.sig is no signature of SHA256SUMS by the key"),
            ("changed.zip", "the signature check: rc.local does not match its hash in SHA256SUMS"),
            ("unlisted.zip", "the signature check: SHA256SUMS does not list exactly zudizeriz, "
                             "bandixconfig.xml and rc.local"),
            ("exits1.zip", "the program check (zudizeriz --version) failed (exit status 1)"),
        ]
        other = other_machine_program(self.work)
        if other is None:
            print("no cross compiler: the program for another machine is left out")
        else:
            signed("other-machine.zip", dict(good, zudizeriz=other))
            cases.append(("other-machine.zip",
                          "the program check (zudizeriz --version) could not be started"))

        console = self.console(CONSOLE_IPS[0], "CONSOLE-A", 12060)
        for name, why in cases:
            with self.subTest(name):
                console.send_packet(RPiUpdateLink=self.server.url + name)
                lines = station.log.take_until(stopped(why), timeout=20)
                self.assertNotIn(COPY_BANNER, lines)
                self.assertFiles(station, self.old)
                self.assertEqual([], os.listdir(os.path.join(station.root, "tmp")))
        leftovers = [f for f in os.listdir(os.path.join(station.root, "usr/local/bin"))
                     if f.endswith((".previous", ".new"))]
        self.assertEqual([], leftovers)
        # No restart: a configuration check comes every 6 seconds.
        pid = station.process.pid
        time.sleep(7)
        self.assertNotIn(RESTART, station.log.lines)
        self.assertEqual(pid, station.process.pid)
        self.assertIsNone(station.process.poll())

    def test_without_a_key_a_link_is_refused(self):
        station = self.pi_station(extra_config="")
        sign_update(self.owner, self.new_files(station), os.path.join(self.served, "pkg.zip"))
        self.send_link("pkg.zip")
        station.log.wait_for(
            f"{RED}===================== Update refused: no UpdateKey. Put the owner's Ed25519"
            " public key (PEM) beside bandixconfig.xml and name it there, as"
            f" <UpdateKey>update-key.pem</UpdateKey>{RESET}")
        self.assertFalse(os.path.exists(os.path.join(station.root, "tmp")))
        self.assertFiles(station, self.old)

    def test_unsigned_installs_when_the_owner_chose_so_and_the_start_says_so(self):
        station = self.pi_station(extra_config="<UpdateUnsigned>ON</UpdateUnsigned>")
        warning = (f"{RED}UpdateUnsigned is ON: any host of the LAN can have a program of its own"
                   f" installed here and run as root at the next start{RESET}")
        self.assertIn(warning, station.log.lines)
        new = self.new_files(station)
        write_zip(os.path.join(self.served, "open.zip"), new)
        self.send_link("open.zip")
        self.assertRestartedInto(station, new, [*START_UP[:-2], warning, *START_UP[-2:]])
        self.assertFiles(station, new)


class PowerCut(UpdateTest):

    # The station is the first process of a PID namespace of its own:
    # killing it ends every process of the update at once, as a power cut
    # would.
    WRAPPER = ["unshare", "--pid", "--fork", "--kill-child"]

    def test_a_cut_at_any_moment_leaves_every_file_whole_old_or_new(self):
        # Stations on links of their own are cut side by side: each cut
        # costs the two seconds of the update's pauses before its install.
        lanes = [(self.link, self.server)]
        for i in range(1, CUT_LANES):
            link = set_up_link(f"cut{i}")
            server = UpdateServer(link, self.served)
            self.addCleanup(server.stop)
            lanes.append((link, server))
        stations = [self.pi_station(wrapper=self.WRAPPER, link=link, start=i == 0)
                    for i, (link, _) in enumerate(lanes)]
        new = self.new_files(stations[0])
        sign_update(self.owner, new, os.path.join(self.served, "pkg.zip"))
        seed = int(os.environ.get("ZUDIZERIZ_CUT_SEED", random.randrange(1 << 30)))
        began = time.monotonic()

        # How long the install takes here and now, from the first copy to
        # the last rename (the touch follows a second's pause): the cuts
        # fall into that time, a few after it.
        console = self.send_link("pkg.zip")
        stations[0].log.wait_for(COPY_BANNER, timeout=20)
        copies = time.monotonic()
        stations[0].log.wait_for(TOUCH_BANNER, timeout=20)
        window = max(time.monotonic() - copies - 1.0, 0.05) * 1.5
        self.cut(stations[0])
        console.close()
        self.restore_old(stations[0])

        outcomes = [{"states": [], "errors": []} for _ in lanes]
        threads = [threading.Thread(target=self.cut_again_and_again,
                                    args=(station, link, server, new,
                                          random.Random(seed + i), window, outcomes[i]))
                   for i, (station, (link, server)) in enumerate(zip(stations, lanes))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        errors = [e for outcome in outcomes for e in outcome["errors"]]
        self.assertEqual([], errors, f"seed {seed}")
        states = [state for outcome in outcomes for state in outcome["states"]]
        self.assertEqual(CUT_LANES * CUTS_PER_LANE, len(states))
        print(f"{len(states)} cuts within {window:.3f} s of the copies' start in"
              f" {time.monotonic() - began:.1f} s (seed {seed}): {states.count('old')} left the"
              f" old files, {states.count('mixed')} some new, {states.count('new')} all new")

        # The last run goes through.
        station = stations[0]
        station.start(wrapper=self.WRAPPER)
        self.send_link("pkg.zip")
        self.assertRestartedInto(station, new)
        self.assertFiles(station, new)

    def cut_again_and_again(self, station, link, server, new, rng, window, outcome):
        """CUTS_PER_LANE updates of `station`, each cut at a random moment
        of its install; after each cut, what its files are."""
        try:
            for _ in range(CUTS_PER_LANE):
                station.start(wrapper=self.WRAPPER)
                console = Console(link, CONSOLE_IPS[0], "CONSOLE-A", 12060)
                try:
                    console.send_packet(RPiUpdateLink=server.url + "pkg.zip")
                    station.log.wait_for(COPY_BANNER, timeout=30)
                    time.sleep(rng.uniform(0, window))
                    self.cut(station)
                finally:
                    console.close()
                state = []
                for name in UPDATE_FILES:
                    path = self.target(station, name)
                    content = read(path) if os.path.exists(path) else None
                    if content is None:
                        outcome["errors"].append(f"{name} is missing")
                    elif content not in (self.old[name], new[name]):
                        outcome["errors"].append(f"{name} is neither the old file nor the new one"
                                                 f" ({len(content)} bytes)")
                    state.append("new" if content == new[name] else "old")
                kind = state[0] if len(set(state)) == 1 else "mixed"
                outcome["states"].append(kind)
                if kind == "new":
                    self.restore_old(station)  # for the next cut to find work
        except Exception as error:  # reported by the test's own thread
            outcome["errors"].append(repr(error))

    def restore_old(self, station):
        """Back to the old version, each file renamed into place whole."""
        for name in UPDATE_FILES:
            path = self.target(station, name)
            with open(path + ".restore", "wb") as f:
                f.write(self.old[name])
            os.chmod(path + ".restore", 0o755)
            os.rename(path + ".restore", path)

    def cut(self, station):
        os.kill(self.program_pid(station), signal.SIGKILL)
        station.process.wait(timeout=10)
        station.log.join()
        station.process.stdout.close()


if __name__ == "__main__":
    unittest.main()
