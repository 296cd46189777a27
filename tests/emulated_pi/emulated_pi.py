"""The real ARM station on an emulated Raspberry Pi, its pins read from outside.

QEMU's raspi3b and raspi4b machines (and raspi2b for the 32-bit build) run
Debian's own kernel, taken from its package without installing it, and an initramfs built
here: a static busybox, the cross-built zudizeriz and bandix-console with
their shared libraries, and an init script. The machine gets no network
card. Inside it, the station's eth0 is one end of a veth pair whose other end
lives in a network namespace of its own, where the console runs.

The host reaches the guest three ways:
  - the first serial port (ttyAMA0) is the guest's console: kernel messages,
    then the station's standard output; a reader thread collects its lines;
  - the second serial port (ttyS1, the mini UART) carries shell commands to
    the guest and their output back;
  - QEMU's qtest socket reads and writes the GPIO block's registers while the
    guest runs: GPLEV0 gives the levels of pins 0-31, and writes to GPSET0
    and GPCLR0 change what an input reads inside the guest. (That is how the
    emulator models the block; a real Pi's inputs follow their wires.)

QEMU models no pull-ups: an input reads 0 until the host sets it.
"""

import base64
import contextlib
import gzip
import lzma
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# What each emulated machine needs: the build's architecture, Debian's
# kernel flavour for it, the device tree, the GPIO block's address, the
# header chip's label, and the kernel command line's additions. A machine
# is named by QEMU's name for it; an architecture alone names its first
# machine here (arm64: the Pi 3; armhf: the Pi 2).
MACHINES = {
    "raspi3b": {
        "arch": "arm64",
        "qemu": "qemu-system-aarch64",
        "kernel_package": "linux-image-arm64",
        "dtb": "broadcom/bcm2837-rpi-3-b.dtb",
        "triplet": "aarch64-linux-gnu",
        "interpreter": "ld-linux-aarch64.so.1",
        "gpio_base": 0x3F200000,
        "chip_label": "pinctrl-bcm2835",
        # The Pi 3's device tree gives the first UART's input to Bluetooth:
        # commands go through the second (the mini UART).
        "channel": "ttyS1",
        # One host thread for the four emulated cores: with a thread each on
        # two host cores, the arm64 kernel's stop-the-machine code patching
        # at boot spins for a minute or more; in one thread the boot takes
        # about 6 s.
        "accel": "tcg,thread=single",
        "options": [],
        "append": "",
        "boot_timeout": 60,
    },
    "raspi4b": {
        "arch": "arm64",
        "qemu": "qemu-system-aarch64",
        "kernel_package": "linux-image-arm64",
        "dtb": "broadcom/bcm2711-rpi-4-b.dtb",
        "triplet": "aarch64-linux-gnu",
        "interpreter": "ld-linux-aarch64.so.1",
        "gpio_base": 0xFE200000,
        "chip_label": "pinctrl-bcm2711",
        "channel": "ttyS1",
        # As on the Pi 3: the four cores in one host thread. QEMU's default
        # 2 GiB stays.
        "accel": "tcg,thread=single",
        "options": ["-smp", "4"],
        # Without these the kernel dies silently early in the boot: clocks
        # that QEMU does not model would be switched off, and the drivers
        # of the interrupt and i2c blocks it lacks would wait forever.
        "append": " clk_ignore_unused"
                  " initcall_blacklist=brcmstb_l2_driver_init,brcmstb_i2c_driver_init",
        "boot_timeout": 60,
    },
    "raspi2b": {
        "arch": "armhf",
        "qemu": "qemu-system-arm",
        "kernel_package": "linux-image-armmp",
        "dtb": "bcm2836-rpi-2-b.dtb",
        "triplet": "arm-linux-gnueabihf",
        "interpreter": "ld-linux-armhf.so.3",
        "gpio_base": 0x3F200000,
        "chip_label": "pinctrl-bcm2835",
        # The Pi 2's device tree leaves the mini UART off: commands share the
        # first UART with the kernel's console, quiet once the guest is up.
        "channel": "ttyAMA0",
        # The armmp kernel boots in about 26 s with a thread per core, and
        # stalls for minutes in one thread.
        "accel": "tcg",
        "options": [],
        "append": "",
        "boot_timeout": 120,
    },
}


def machine_named(name):
    """The machine of NAME (a machine, or an architecture for its first
    machine), or None."""
    if name in MACHINES:
        return name
    return next((m for m, machine in MACHINES.items() if machine["arch"] == name), None)


GPLEV0 = 0x34
GPSET0 = 0x1C
GPCLR0 = 0x28

# The station's pins (BCM numbers): relays 1..16, PTT (active low), the band
# code's four bits (weights 1, 2, 4, 8).
RELAY_PINS = (18, 23, 24, 25, 8, 7, 12, 16, 20, 21, 2, 3, 4, 17, 27, 22)
PTT_PIN = 26
BCD_PINS = (5, 6, 13, 19)

STATION_IP = "10.213.0.1"
CONSOLE_IP = "10.213.0.2"
STATION_MAC = "02:00:0a:d5:00:01"
GUEST_HOST_NAME = "emulated-pi"
STATION_DIR = "/opt/zudizeriz"

COMMAND_TIMEOUT = 20.0
TIMEOUT = 10.0  # for anything else expected


QEMU_TIMEOUT = 170  # seconds: no guest outlives the stage

_DIE_WITH_PARENT = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []


class Unavailable(Exception):
    """What the stage needs cannot be had here; the message says what."""


def run(*argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {result.stderr.strip() or result.returncode}")
    return result.stdout


# --------------------------------------------------------------------------
# The kernel, from Debian's package, kept in the build folder


class Kernel:
    """Image, device tree and the two modules the guest loads, unpacked
    from the package into CACHE (fetched once; a rerun reuses it). The
    package comes from the folder ZUDIZERIZ_EMULATED_PI_DEBS names, where
    it is there, or else from the archive through apt."""

    def __init__(self, machine, cache):
        m = MACHINES[machine]
        self.arch = m["arch"]
        self.cache = cache
        os.makedirs(cache, exist_ok=True)
        deb = _package(cache, "linux-image-", lambda: self._download(m["kernel_package"]))
        # The parts needed, not the whole tree of modules: the device trees
        # of every machine of the architecture.
        dtbs = sorted({machine["dtb"] for machine in MACHINES.values() if machine["arch"] == self.arch})
        unpacked = os.path.join(cache, "unpacked")
        if not all(_find(unpacked, r"usr/lib/linux-image-.*/" + re.escape(d)) for d in dtbs):
            shutil.rmtree(unpacked, ignore_errors=True)
            partial = unpacked + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            os.makedirs(partial)
            patterns = " ".join(f"'*/{d}'" for d in dtbs)
            subprocess.run(
                f"dpkg-deb --fsys-tarfile {deb} | tar -x -C {partial} --wildcards "
                f"'./boot/vmlinuz-*' '*/drivers/net/veth.ko*' '*/watchdog/bcm2835_wdt.ko*' "
                f"{patterns}", shell=True, check=True)
            os.rename(partial, unpacked)
        self.image = _one(unpacked, r"boot/vmlinuz-.*")
        self.dtb = _one(unpacked, r"usr/lib/linux-image-.*/" + re.escape(m["dtb"]))
        self.version = re.sub(r"^vmlinuz-", "", os.path.basename(self.image))
        self.modules = [_module(unpacked, "veth"), _module(unpacked, "bcm2835_wdt")]

    def _download(self, meta_package):
        """The kernel package that META_PACKAGE (whose name stays while the
        kernel's ABI number changes) depends on, downloaded into the cache."""
        target = f"{meta_package}:{self.arch}"
        try:
            depends = run("apt-cache", "depends", target)
        except (RuntimeError, FileNotFoundError) as error:
            raise Unavailable(f"apt-cache cannot resolve {target}: {error}")
        names = re.findall(r"Depends: (linux-image-\S+)", depends)
        if not names:
            raise Unavailable(f"apt-cache names no kernel for {target}")
        try:
            run("apt-get", "download", names[0], cwd=self.cache)
        except RuntimeError as error:
            raise Unavailable(f"cannot download {names[0]}: {error}")


def _find(root, pattern):
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            if re.fullmatch(pattern, os.path.relpath(path, root)):
                return path
    return None


def _one(root, pattern):
    path = _find(root, pattern)
    if path is None:
        raise RuntimeError(f"no {pattern} under {root}")
    return path


def _module(root, name):
    """The kernel module NAME under ROOT, uncompressed beside it where the
    package has it compressed (Debian 13's are; the guest's busybox insmod
    takes plain ones)."""
    path = _one(root, rf".*/{name}\.ko(\.xz)?")
    if path.endswith(".xz"):
        plain = path[:-3]
        if not os.path.exists(plain):
            with lzma.open(path) as packed, open(plain + ".partial", "wb") as f:
                f.write(packed.read())
            os.rename(plain + ".partial", plain)
        path = plain
    return path


def _package(cache, prefix, download):
    """The path of the package whose file name starts with PREFIX: in
    CACHE, else copied there from ZUDIZERIZ_EMULATED_PI_DEBS (packages
    fetched beforehand, as in the Debian 13 root, where the sessions run
    without a network), else DOWNLOAD()ed into CACHE."""
    def found(folder):
        names = sorted(f for f in os.listdir(folder) if f.startswith(prefix) and f.endswith(".deb"))
        return os.path.join(folder, names[-1]) if names else None
    path = found(cache)
    if path:
        return path
    ready = os.environ.get("ZUDIZERIZ_EMULATED_PI_DEBS")
    if ready and os.path.isdir(ready) and found(ready):
        shutil.copy(found(ready), cache)
        return found(cache)
    download()
    return found(cache)


# --------------------------------------------------------------------------
# The initramfs


INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /run
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox --install -s /bin
export PATH=/bin
hostname {host_name}
for m in /modules/*.ko; do insmod $m; done
ip link set lo up

# The consoles' namespace, held by a process that sleeps in it.
unshare -n sleep 1000000 &
consoles=$!
while [ "$(readlink /proc/$consoles/ns/net)" = "$(readlink /proc/1/ns/net)" ]; do usleep 10000; done
echo $consoles > /run/consoles.pid
ip link add eth0 type veth
ip link set eth0 address {mac}
ip link set veth0 netns $consoles
ip addr add {station_ip}/24 dev eth0
ip link set eth0 up
ip route add default dev eth0
nsenter -t $consoles -n ip link set lo up
nsenter -t $consoles -n ip addr add {console_ip}/24 dev veth0
nsenter -t $consoles -n ip link set veth0 up

# No kernel messages from here on: the channel may share its port.
dmesg -n 1
# The channel stays open from here on: one open, no settings lost on a close.
exec 3<>/dev/{channel}
stty raw -echo <&3
echo "@@ready" >&3
{command_loop}"""


# The guest's command loop, shared by every emulated machine's init: the end
# of the init script, reading the channel that the script opened as
# descriptor 3.
COMMAND_LOOP = r"""# Commands from the host, one per line: a number, the command's length, and
# the shell command, a space between each. Its output and then
# "@@end NUMBER STATUS" go back; a line not of that shape (bytes lost on the
# way) gets "@@garbled LINE" and is not run.
# The loop runs in a process of its own, not in this one (process 1): the
# processes that commands leave running come to process 1 when their shell
# ends, and each one's end signals it (SIGCHLD). Busybox's read starts its
# line afresh when a signal interrupts it, and the bytes it had read are
# lost: a command would lose its start. This process only reaps them. No
# command reads the channel (it may be process 1's standard input too).
(
  while IFS= read -r line <&3; do
    number=${line%% *}
    rest=${line#* }
    size=${rest%% *}
    command=${rest#* }
    if [ "$number $size $command" != "$line" ] || [ "${#command}" != "$size" ]; then
      echo "@@garbled $line" >&3
      continue
    fi
    sh -c "$command" </dev/null >&3 2>&1 3>&-
    echo "@@end $number $?" >&3
  done
)
"""


@contextlib.contextmanager
def step(name):
    """A step of a session; its failure names it."""
    try:
        yield
    except AssertionError as error:
        raise AssertionError(f"{name}: {error}") from None


class Cpio:
    """An uncompressed initramfs in the kernel's "newc" format."""

    def __init__(self):
        self.data = bytearray()
        self.inode = 1
        self.names = set()

    def _entry(self, name, mode, body=b""):
        if name in self.names:
            return
        self.names.add(name)
        fields = [self.inode, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(name) + 1, 0]
        self.inode += 1
        header = b"070701" + b"".join(b"%08X" % f for f in fields)
        self.data += header + name.encode() + b"\0"
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += body
        self.data += b"\0" * (-len(self.data) % 4)

    def folder(self, name):
        parent = os.path.dirname(name)
        if parent:
            self.folder(parent)
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, body, mode=0o755):
        self.folder(os.path.dirname(name))
        self._entry(name, stat.S_IFREG | mode, body)

    def symlink(self, name, target):
        self.folder(os.path.dirname(name))
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def finish(self):
        self._entry("TRAILER!!!", 0)
        self.data += b"\0" * (-len(self.data) % 512)
        return bytes(self.data)


def shared_libraries(executables, triplet, interpreter):
    """Paths of every shared library the executables need, their own needs
    included, found where the multiarch packages put them."""
    folders = [f"/usr/lib/{triplet}", f"/lib/{triplet}"]
    found, queue = {}, list(executables)
    while queue:
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]",
                               run("readelf", "-d", queue.pop())):
            if name in found:
                continue
            path = next((os.path.join(f, name) for f in folders
                         if os.path.exists(os.path.join(f, name))), None)
            if path is None:
                raise RuntimeError(f"the {triplet} library {name} is not installed")
            found[name] = path
            queue.append(path)
    found.setdefault(interpreter, f"/usr/lib/{triplet}/{interpreter}")
    return found


def busybox_for(arch, cache):
    """The static busybox of ARCH, unpacked from busybox-static's package in
    the cache (installed, the arm64 one would take this machine's
    /bin/busybox)."""
    unpacked = os.path.join(cache, "busybox")
    # Debian 13's package has it in /usr/bin.
    places = [os.path.join(unpacked, "bin", "busybox"), os.path.join(unpacked, "usr/bin/busybox")]
    if not any(os.path.exists(p) for p in places):
        os.makedirs(unpacked, exist_ok=True)

        def download():
            try:
                run("apt-get", "download", f"busybox-static:{arch}", cwd=cache)
            except (RuntimeError, FileNotFoundError) as error:
                raise Unavailable(f"busybox-static:{arch} is neither installed nor downloadable: "
                                  f"{error}")
        run("dpkg-deb", "-x", _package(cache, "busybox-static_", download), unpacked)
    return next(p for p in places if os.path.exists(p))


def programs_of(build):
    """The executables that go into the guest, by name."""
    return {"zudizeriz": os.path.join(build, "zudizeriz"),
            "bandix-console": os.path.join(build, "tools", "bandix-console")}


def missing_build_reason(arch, build):
    for program in programs_of(build).values():
        if not os.path.exists(program):
            return f"{program} is missing: build it first (scripts/package {arch})"
    return None


def build_initramfs(machine, build, kernel, path):
    """The initramfs for BUILD (a cross-build folder), written to PATH."""
    m = MACHINES[machine]
    programs = programs_of(build)
    cpio = Cpio()
    cpio.symlink("lib", "usr/lib")
    cpio.symlink("sbin", "bin")
    with open(busybox_for(m["arch"], kernel.cache), "rb") as f:
        cpio.file("bin/busybox", f.read())
    cpio.file("init", INIT.format(command_loop=COMMAND_LOOP, channel=m["channel"],
                                  host_name=GUEST_HOST_NAME, mac=STATION_MAC,
                                  station_ip=STATION_IP, console_ip=CONSOLE_IP).encode())
    for module in kernel.modules:
        with open(module, "rb") as f:
            cpio.file("modules/" + os.path.basename(module), f.read(), 0o644)
    for name, program in programs.items():
        with open(program, "rb") as f:
            cpio.file(f"{STATION_DIR[1:]}/{name}", f.read())
    libraries = shared_libraries(programs.values(), m["triplet"], m["interpreter"])
    for name, library in libraries.items():
        with open(library, "rb") as f:
            cpio.file(f"usr/lib/{m['triplet']}/{name}", f.read())
    cpio.symlink(f"usr/lib/{m['interpreter']}", f"{m['triplet']}/{m['interpreter']}")
    cpio.folder("etc")
    # Compressed: QEMU's loader puts the initrd right after the kernel, and
    # an archive the size of the station's libraries (some 28 MB) no longer
    # fits there; the guest then never starts, without a word.
    with open(path, "wb") as f:
        f.write(gzip.compress(bytes(cpio.finish()), compresslevel=6))


# --------------------------------------------------------------------------
# The running guest


def qemu_unavailable_reason(machine):
    m = MACHINES[machine]
    if shutil.which(m["qemu"]) is None:
        return f"{m['qemu']} is missing (Debian package qemu-system-arm)"
    machines = subprocess.run([m["qemu"], "-M", "help"], capture_output=True, text=True).stdout
    if not re.search(rf"^{machine}\s", machines, re.M):
        return f"{m['qemu']} has no {machine} machine"
    for tool in ("apt-get", "apt-cache", "dpkg-deb", "readelf"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    return None


class Lines:
    """Lines read from a stream by a thread of their own; a cursor marks
    what a test has seen."""

    def __init__(self, stream, name):
        self._lines = []
        self._changed = threading.Condition()
        self._cursor = 0
        self._thread = threading.Thread(target=self._read, args=(stream,), name=name, daemon=True)
        self._thread.start()

    def _read(self, stream):
        buffer = b""
        while True:
            try:
                chunk = (stream.recv(4096) if isinstance(stream, socket.socket)
                         else stream.read1(4096))
            except OSError:  # QEMU gone: its end reset
                chunk = b""
            if not chunk:
                break
            buffer += chunk
            *whole, buffer = buffer.split(b"\n")
            with self._changed:
                self._lines += [w.decode("utf-8", "replace").rstrip("\r") for w in whole]
                self._changed.notify_all()

    def wait_for(self, predicate, timeout=TIMEOUT, what="a line"):
        """The first line after the cursor that PREDICATE accepts, and the
        lines before it; the cursor moves past it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for i in range(self._cursor, len(self._lines)):
                    if predicate(self._lines[i]):
                        passed = self._lines[self._cursor:i]
                        self._cursor = i + 1
                        return self._lines[i], passed
                left = deadline - time.monotonic()
                if left <= 0 or not self._thread.is_alive():
                    raise AssertionError(f"no {what} within {timeout} s; lines so far:\n" +
                                         "\n".join(self._lines[-40:]))
                self._changed.wait(min(left, 0.5))

    def all(self):
        with self._changed:
            return list(self._lines)


class Guest:
    """One boot of the emulated Pi: QEMU under a time-out, its console's
    lines, the command channel, the pins."""

    def __init__(self, machine, kernel, initramfs, relaxed_iomem=True):
        m = MACHINES[machine]
        self.gpio_base = m["gpio_base"]
        self.boot_timeout = m["boot_timeout"]
        self.folder = tempfile.mkdtemp(prefix="zudizeriz-emulated-pi-")
        qtest_path = os.path.join(self.folder, "qtest")
        channel_path = os.path.join(self.folder, "ttyS1")
        append = "console=ttyAMA0 rdinit=/init panic=-1" + m["append"]
        if relaxed_iomem:
            append += " iomem=relaxed"
        # The host's end of the channel is a socket; so is the console's,
        # where the two are not one port.
        console_path = os.path.join(self.folder, "console")
        if m["channel"] == "ttyS1":
            serials = ["-serial", f"unix:{console_path},server=on,wait=off",
                       "-serial", f"unix:{channel_path},server=on,wait=off"]
        else:
            serials = ["-serial", f"unix:{channel_path},server=on,wait=off", "-serial", "null"]
        argv = [
            # Bounded; and QEMU dies with the test, however the test ends.
            *_DIE_WITH_PARENT, "timeout", "-s", "KILL", str(QEMU_TIMEOUT), *_DIE_WITH_PARENT,
            m["qemu"], "-M", machine, "-accel", m["accel"], *m["options"],
            "-kernel", kernel.image, "-dtb", kernel.dtb, "-initrd", initramfs,
            "-append", append, "-no-reboot", "-display", "none", "-monitor", "none",
            "-nic", "none",
            *serials,
            "-qtest", f"unix:{qtest_path},server=on,wait=off", "-qtest-log", "/dev/null",
        ]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.output = Lines(self.process.stdout, "qemu")
        self._qtest = self._qtest_reply = self._channel = self._console = None
        self._qtest_lock = threading.Lock()
        self._number = 0
        try:
            self._qtest = _connect(qtest_path, self.process)
            self._qtest_reply = self._qtest.makefile("rb")
            self._channel = _connect(channel_path, self.process)
            self._replies = Lines(self._channel, "channel")
            if m["channel"] == "ttyS1":
                self._console = _connect(console_path, self.process)
            self.console = Lines(self._console, "console") if self._console else self._replies
            self._wait_until_ready()
        except BaseException:
            self.power_off()
            raise

    def _wait_until_ready(self):
        """The init script says "@@ready" once the channel is set up. The
        host connected long before (QEMU made the socket before the guest
        ran) and sends nothing until then: a UART fed during the boot may
        drop what comes after. (The mini UART's start may put a stray
        character before the word.)"""
        try:
            self._replies.wait_for(lambda line: line.endswith("@@ready"), self.boot_timeout,
                                   "guest ready")
        except AssertionError as error:
            raise AssertionError(f"the guest did not come up: {error}\nconsole:\n" +
                                 "\n".join(self.console.all()[-40:])) from None
        self.run("true")

    def _send(self, number, command):
        self._channel.sendall(f"{number} {len(command.encode())} {command}\n".encode())

    def run(self, command, timeout=COMMAND_TIMEOUT, check=True):
        """COMMAND run by the guest's shell: (status, output lines)."""
        self._number += 1
        number = self._number
        self._send(number, command)
        end, passed = self._replies.wait_for(
            lambda line: line.startswith((f"@@end {number} ", "@@garbled ")),
            timeout, f"answer to {command!r}")
        if end.startswith("@@garbled "):
            raise AssertionError(f"the command channel lost bytes of {command!r}: the guest read"
                                 f" {end[len('@@garbled '):]!r}")
        # Before the command's own output may come the ends of earlier
        # commands that timed out.
        start = max((i + 1 for i, line in enumerate(passed) if line.startswith("@@")), default=0)
        output = passed[start:]
        status = int(end.split()[2])
        if check and status != 0:
            raise AssertionError(f"{command!r} failed with status {status}:\n" + "\n".join(output))
        return status, output

    def write_file(self, path, text):
        self.run(f"echo {base64.b64encode(text.encode()).decode()} | base64 -d > {path}")

    def wait_line(self, path, predicate, timeout=TIMEOUT, what="a line"):
        """The first line of the guest's file PATH that PREDICATE accepts,
        and the lines before it; the file is read again until it comes."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.run(f"cat {path}", check=False)[1]
            for i, line in enumerate(lines):
                if predicate(line):
                    return line, lines[:i]
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} in {path} within {timeout} s:\n" +
                                     "\n".join(lines[-40:]))
            time.sleep(0.3)

    # The pins, seen from outside

    def _qtest_command(self, text):
        # A recorder's thread samples the pins while the test drives them.
        with self._qtest_lock:
            self._qtest.sendall(text.encode() + b"\n")
            while True:
                reply = self._qtest_reply.readline().decode().strip()
                if not reply:
                    raise AssertionError(f"qtest closed at {text!r}")
                if reply.startswith(("OK", "FAIL", "ERR")):
                    break
        if not reply.startswith("OK"):
            raise AssertionError(f"qtest {text!r}: {reply}")
        return reply

    def levels(self):
        """GPLEV0: bit N is the level of BCM pin N (0-31)."""
        return int(self._qtest_command(f"readl {self.gpio_base + GPLEV0:#x}").split()[1], 16)

    def level(self, pin):
        return self.levels() >> pin & 1

    def drive_inputs(self, high=(), low=()):
        """Makes the pins HIGH and LOW read so inside the guest."""
        for register, pins in ((GPSET0, high), (GPCLR0, low)):
            mask = sum(1 << pin for pin in pins)
            if mask:
                self._qtest_command(f"writel {self.gpio_base + register:#x} {mask:#x}")

    def wait_levels(self, pins, expected, timeout=TIMEOUT):
        """Waits until every pin of PINS is at EXPECTED (0 or 1); returns
        the levels of PINS then, as a text of '0' and '1'."""
        deadline = time.monotonic() + timeout
        while True:
            levels = self.levels()
            text = "".join(str(levels >> pin & 1) for pin in pins)
            if text == str(expected) * len(pins) or time.monotonic() > deadline:
                return text
            time.sleep(0.02)

    # The end

    def power_off(self):
        """reboot -f: the watchdog driver resets the machine, which QEMU
        (-no-reboot) takes as the end. Kills QEMU if it does not end."""
        try:
            if self.process.poll() is None and self._channel:
                self._send(0, "reboot -f")
                self.process.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            pass
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            for s in (self._qtest_reply, self._qtest, self._channel, self._console):
                if s:
                    s.close()
            self._qtest = self._qtest_reply = self._channel = self._console = None
            self.process.stdout.close()
            shutil.rmtree(self.folder, ignore_errors=True)
        return self.process.returncode


class PinRecorder:
    """GPLEV0 sampled from the host by a thread of its own, a millisecond
    or so apart, until stopped. Each change is kept as (when the sample
    before it was asked for, when the sample that saw it was answered, the
    levels): the change happened between the two."""

    def __init__(self, guest, gap=0.001):
        self.changes = []
        self._guest = guest
        self._gap = gap
        self._stopped = threading.Event()
        self._changed = threading.Condition()
        self._error = None
        asked = time.monotonic()
        self._record(asked, asked, guest.levels())
        self._thread = threading.Thread(target=self._run, args=(asked,), name="pins", daemon=True)
        self._thread.start()

    def _record(self, before, seen, levels):
        with self._changed:
            self.changes.append((before, seen, levels))
            self._changed.notify_all()

    def _run(self, before):
        try:
            while not self._stopped.wait(self._gap):
                asked = time.monotonic()
                levels = self._guest.levels()
                if levels != self.changes[-1][2]:
                    self._record(before, time.monotonic(), levels)
                before = asked
        except AssertionError as error:
            with self._changed:
                self._error = error
                self._changed.notify_all()

    def stop(self):
        self._stopped.set()
        self._thread.join()

    def first(self, predicate, since=None):
        """The first change from SINCE (a change) on, SINCE itself
        included, whose levels PREDICATE accepts, or None. (Changes a
        moment apart may be seen by one sample, when the host is slow to
        take the next.)"""
        start = 0 if since is None else self.changes.index(since)
        return next((c for c in self.changes[start:] if predicate(c[2])), None)

    def wait_for(self, predicate, since=None, timeout=TIMEOUT, what="levels"):
        """The first change from SINCE on whose levels PREDICATE accepts,
        waited for."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = self.first(predicate, since)
                if found:
                    return found
                if self._error:
                    raise self._error
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} within {timeout} s; GPLEV0 changes:\n" +
                                         "\n".join(f"{c[1] - self.changes[0][1]:9.4f} s"
                                                    f" {c[2]:#010x}" for c in self.changes[-20:]))
                self._changed.wait(min(left, 0.5))


def _connect(path, process, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"QEMU opened no socket {path}")
            time.sleep(0.05)


def prepare(machine, build):
    """Fetches what the guest needs into BUILD's cache while the network is
    at hand; the sessions themselves run in a namespace without one."""
    cache = os.path.join(build, "emulated-pi")
    busybox_for(MACHINES[machine]["arch"], cache)
    Kernel(machine, cache)


if __name__ == "__main__":
    import sys
    # emulated_pi.py prepare MACHINE BUILD: exits 77 with the reason where
    # the emulated Pi cannot be had (MACHINE: raspi3b, raspi4b, raspi2b, or
    # an architecture for its first machine).
    machine = machine_named(sys.argv[2]) if len(sys.argv) == 4 else None
    if sys.argv[1:2] != ["prepare"] or machine is None:
        sys.exit("usage: emulated_pi.py prepare raspi3b|raspi4b|raspi2b|arm64|armhf BUILD")
    reason = (qemu_unavailable_reason(machine) or
              missing_build_reason(MACHINES[machine]["arch"], sys.argv[3]))
    try:
        if not reason:
            prepare(machine, sys.argv[3])
    except Unavailable as error:
        reason = str(error)
    if reason:
        print(f"emulated Pi: skipped: {reason}", file=sys.stderr)
        sys.exit(77)
