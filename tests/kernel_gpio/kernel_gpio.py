"""A real kernel GPIO chip, with edges, pulls and read-back, in an emulated PC.

Debian's amd64 kernels leave out the kernel's GPIO simulator (gpio-sim),
but do not insist on signed modules: gpio-sim.c from Debian's kernel source,
built together with the interrupt simulator (kernel/irq/irq_sim.c, one call
changed because irq_to_desc is not exported) as one module out of tree
against Debian's headers, loads into Debian's own kernel. QEMU (q35, TCG,
one CPU, no network card) boots the unsigned image of that kernel with an
initramfs made here: busybox-static, the module and the few of Debian's that
it and the guest need.

The guest sees a root folder of the host (this machine's own, read-only)
over virtio-9p and runs the station chrooted in it, with a /tmp of the
guest's own memory; a second, writable share is the folder where the guest
copies files for the host. (The station never writes to a share: each write
there is a round trip to QEMU.) The chip's 54
lines are the BCM numbers: a test drives an input by writing "pull-up" or
"pull-down" to its sysfs `pull`, and reads an output from its `value`.

Everything downloaded, unpacked and built is kept in a cache folder outside
the checkout, one per Debian release, reused by later runs:
${XDG_CACHE_HOME:-~/.cache}/zudizeriz/kernel-gpio/RELEASE/.
"""

import hashlib
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "emulated_pi"))

import emulated_pi  # noqa: E402
from emulated_pi import SOURCE, Cpio, Guest, Lines, Unavailable, _connect, run  # noqa: E402

# The Debian releases whose kernels the guest boots: each one's version,
# code name and the libgpiod generation of its station. Each guest boots the kernel that linux-image-amd64 names.
RELEASES = {
    "deb12": {"version_id": "12", "suite": "bookworm", "libgpiod": 1},
    "deb13": {"version_id": "13", "suite": "trixie", "libgpiod": 2},
}

# Debian's modules that the guest loads, their own needs first (found from
# their modinfo): configfs for gpio-sim, 9p over virtio for the shared
# folders, veth for the link between the station and its console.
MODULES = ("configfs", "9p", "9pnet_virtio", "virtio_pci", "veth")
# Where they and their needs lie in the package (not the whole tree; the
# file systems' folders moved between releases).
MODULE_FOLDERS = ("'*/kernel/fs/*'", "'*/net/9p/*'", "'*/drivers/virtio/*'",
                  "'*/drivers/net/veth.ko*'", "'*/modules.builtin'")

# The chip, in configfs and sysfs.
CHIP_NAME_FILE = "/run/chip"  # the chip's name ("gpiochip0"), once it is live
LINES_FILE = "/run/lines"  # its sysfs folder with sim_gpioN/{pull,value}
BASE_FILE = "/run/base"  # the global number of its line 0, as the trace names lines
LABEL_FILE = "/run/label"  # its label ("gpio-sim.0-node0", on 6.12 "gpio-sim.0:node0")

# A second console's address, beside emulated_pi.CONSOLE_IP.
SECOND_CONSOLE_IP = "10.213.0.3"
# The programs of a build that the guest runs, from the build folder.
PROGRAMS = ("zudizeriz", "tools/bandix-console")
HOST_ROOT = "/host"  # where the guest mounts the shared root
OUT = "/out"  # where it mounts the writable share
TRACING = "/sys/kernel/tracing"

QEMU_TIMEOUT = 600  # seconds: no guest outlives its session
BOOT_TIMEOUT = 90


def cache_folder(release):
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "zudizeriz", "kernel-gpio", release)


# --------------------------------------------------------------------------
# The kernel, its module, the initramfs


class Builder:
    """Where apt and the compiler of a release run: this machine when it
    runs that release, else the release's Debian root, which
    scripts/debian-root makes (and keeps) and runs commands in, with the
    cache folder seen there as /src. A module is built by the compiler that
    built its kernel."""

    def __init__(self, release, cache):
        self.cache = cache
        self.suite = RELEASES[release]["suite"]
        self.script = None
        with open("/etc/os-release") as f:
            here = re.search(r"^VERSION_ID=\"?(\d+)", f.read(), re.M)
        if here and here.group(1) == RELEASES[release]["version_id"]:
            return
        self.script = os.path.join(SOURCE, "scripts", "debian-root")
        if not os.path.exists(self.script):
            raise Unavailable(f"this machine runs no Debian {RELEASES[release]['version_id']},"
                              " and there is no scripts/debian-root to make its root")
        if os.geteuid() != 0:
            raise Unavailable("making and entering the Debian root needs root")
        try:
            self.root = run(self.script, self.suite).strip().splitlines()[-1]
        except RuntimeError as error:
            raise Unavailable(f"no {self.suite} root: {error}")

    def run(self, *argv, folder=None, online=False):
        """ARGV run in FOLDER (under the cache; the cache itself by default)."""
        folder = folder or self.cache
        if self.script is None:
            return run(*argv, cwd=folder)
        return run(self.script, self.suite, "run", *(["--online"] if online else []), self.cache,
                   "sh", "-c", 'cd "$0" && exec "$@"', self.seen(folder), *argv)

    def seen(self, path):
        """PATH (under the cache) as the commands that run() runs see it."""
        return path if self.script is None else os.path.join("/src",
                                                             os.path.relpath(path, self.cache))

    def root_folder(self):
        """The root that the guest shares: this machine's, or the release's."""
        return "/" if self.script is None else self.root


def _download(builder, *names):
    """apt-get download of NAMES into the cache's debs/ (Debian's archive,
    through apt's sources); the file of each, already there or fetched."""
    debs = os.path.join(builder.cache, "debs")
    os.makedirs(debs, exist_ok=True)
    files = {}
    for name in names:
        package, _, version = name.partition("=")
        pattern = re.compile(re.escape(package) + r"_" +
                             (re.escape(version.replace(":", "%3a")) if version else ".*") +
                             r"_.*\.deb")
        found = [f for f in os.listdir(debs) if pattern.fullmatch(f)]
        if not found:
            try:
                builder.run("apt-get", "download", name, folder=debs, online=True)
            except (RuntimeError, FileNotFoundError) as error:
                raise Unavailable(f"cannot download {name}: {error}")
            found = [f for f in os.listdir(debs) if pattern.fullmatch(f)]
        files[package] = os.path.join(debs, sorted(found)[-1])
    return files


class KernelSet:
    """The kernel image, gpio-sim.ko, Debian's modules the guest needs, and
    the static busybox, for one Debian release, in its cache folder."""

    def __init__(self, release):
        self.release = release
        self.cache = cache_folder(release)
        os.makedirs(self.cache, exist_ok=True)
        self.builder = Builder(release, self.cache)
        apt = self.builder.run
        try:
            depends = apt("apt-cache", "depends", "linux-image-amd64")
        except (RuntimeError, FileNotFoundError) as error:
            raise Unavailable(f"apt-cache cannot resolve linux-image-amd64: {error}")
        names = re.findall(r"Depends: linux-image-(\S+)", depends)
        if not names:
            raise Unavailable("apt-cache names no kernel for linux-image-amd64")
        self.kernel_release = names[0]  # "6.1.0-58-amd64", "6.12.121+deb13-amd64"
        policy = apt("apt-cache", "policy", f"linux-image-{self.kernel_release}-unsigned")
        match = re.search(r"Candidate: (\S+)", policy)
        if not match or match.group(1) == "(none)":
            raise Unavailable(f"no linux-image-{self.kernel_release}-unsigned in apt's lists")
        self.version = match.group(1)  # "6.1.194-1"
        series = re.match(r"\d+\.\d+", self.version).group(0)
        # The headers name the common tree and the build tools they go with.
        headers = apt("apt-cache", "show", f"linux-headers-{self.kernel_release}={self.version}")
        needs = re.search(r"^Depends: (.*)$", headers, re.M).group(1)
        common = re.search(r"(linux-headers-\S+-common)", needs).group(1)
        kbuild = re.search(r"(linux-kbuild-[^\s,]+)", needs).group(1)
        self.folder = os.path.join(self.cache, self.kernel_release)
        os.makedirs(self.folder, exist_ok=True)
        debs = _download(
            self.builder, f"linux-image-{self.kernel_release}-unsigned={self.version}",
            f"linux-headers-{self.kernel_release}={self.version}", f"{common}={self.version}",
            f"{kbuild}={self.version}", f"linux-source-{series}={self.version}", "busybox-static")
        self.image, self.modules = self._unpack_image(
            debs[f"linux-image-{self.kernel_release}-unsigned"])
        self.busybox = self._unpack_busybox(debs["busybox-static"])
        self.gpio_sim = self._build_gpio_sim(
            [debs[f"linux-headers-{self.kernel_release}"], debs[common], debs[kbuild]],
            debs[f"linux-source-{series}"], series)

    def _unpack_image(self, deb):
        unpacked = os.path.join(self.folder, "image")
        if not os.path.isdir(unpacked):
            partial = unpacked + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            os.makedirs(partial)
            subprocess.run(f"dpkg-deb --fsys-tarfile {deb} | tar -x -C {partial} "
                           f"--wildcards './boot/vmlinuz-*' {' '.join(MODULE_FOLDERS)}",
                           shell=True, check=True)
            # Debian 13's modules are compressed: the guest gets them plain.
            for folder, _, files in os.walk(partial):
                for name in files:
                    if name.endswith(".ko.xz"):
                        path = os.path.join(folder, name)
                        with lzma.open(path) as packed, open(path[:-3], "wb") as plain:
                            shutil.copyfileobj(packed, plain)
                        os.unlink(path)
            os.rename(partial, unpacked)
        image = os.path.join(unpacked, "boot", f"vmlinuz-{self.kernel_release}")
        by_name = {}
        builtin = set()
        for folder, _, files in os.walk(unpacked):
            for name in files:
                if name.endswith(".ko"):
                    by_name[name[:-3].replace("-", "_")] = os.path.join(folder, name)
                if name == "modules.builtin":
                    with open(os.path.join(folder, name)) as f:
                        builtin |= {os.path.basename(line.strip())[:-3].replace("-", "_")
                                    for line in f}
        return image, _load_order(MODULES, by_name, builtin)

    def _unpack_busybox(self, deb):
        unpacked = os.path.join(self.cache, "busybox")
        if not os.path.isdir(unpacked):
            run("dpkg-deb", "-x", deb, unpacked)
        # /bin on Debian 12, /usr/bin on Debian 13.
        return next(path for path in (os.path.join(unpacked, "bin", "busybox"),
                                      os.path.join(unpacked, "usr", "bin", "busybox"))
                    if os.path.exists(path))

    def _build_gpio_sim(self, header_debs, source_deb, series):
        """gpio-sim.ko, built once (about 3 s) against the release's headers
        with the compiler that built its kernel."""
        module = os.path.join(self.folder, "gpio-sim", "gpio-sim.ko")
        if os.path.exists(module):
            return module
        tree = os.path.join(self.folder, "headers")
        if not os.path.isdir(tree):
            partial = tree + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            os.makedirs(partial)
            for deb in header_debs:
                run("dpkg-deb", "-x", deb, partial)
            # The flavour's Makefile includes the common tree by its
            # installed path: here it is in the cache.
            makefile = os.path.join(partial, "usr", "src", f"linux-headers-{self.kernel_release}",
                                    "Makefile")
            with open(makefile) as f:
                text = f.read()
            with open(makefile, "w") as f:
                f.write(text.replace("include /usr/src/",
                                     f"include {self.builder.seen(tree)}/usr/src/"))
            # Only the three files needed, out of the whole source tarball.
            wanted = [f"linux-source-{series}/{p}" for p in
                      ("drivers/gpio/gpio-sim.c", "drivers/gpio/gpiolib.h", "kernel/irq/irq_sim.c")]
            subprocess.run(f"dpkg-deb --fsys-tarfile {source_deb} | "
                           f"tar -xO ./usr/src/linux-source-{series}.tar.xz | xz -dc | "
                           f"tar -x -C {partial} " + " ".join(wanted), shell=True, check=True)
            os.rename(partial, tree)
        source = os.path.join(tree, f"linux-source-{series}")
        build = os.path.join(self.folder, "gpio-sim")
        shutil.rmtree(build, ignore_errors=True)
        os.makedirs(build)
        shutil.copy(os.path.join(source, "drivers", "gpio", "gpio-sim.c"),
                    os.path.join(build, "gpio-sim-main.c"))
        # gpio-sim.c of 6.1 includes gpiolib.h, which is no header of the
        # kernel's headers package.
        shutil.copy(os.path.join(source, "drivers", "gpio", "gpiolib.h"), build)
        with open(os.path.join(source, "kernel", "irq", "irq_sim.c")) as f:
            irq_sim = f.read()
        # irq_to_desc is not exported to modules; the exported call does the same.
        changed = irq_sim.replace("handle_simple_irq(irq_to_desc(irqnum));",
                                  "generic_handle_irq(irqnum);")
        if changed == irq_sim:
            raise RuntimeError("irq_sim.c has no call handle_simple_irq(irq_to_desc(irqnum))")
        with open(os.path.join(build, "irq_sim.c"), "w") as f:
            f.write(changed)
        with open(os.path.join(build, "Kbuild"), "w") as f:
            f.write("obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-main.o irq_sim.o\n")
        headers = os.path.join(tree, "usr", "src", f"linux-headers-{self.kernel_release}")
        # No BTF type information for the module: that needs pahole and the
        # kernel's vmlinux, and nothing here reads it.
        self.builder.run("make", "-C", self.builder.seen(headers), f"M={self.builder.seen(build)}",
                         "CONFIG_DEBUG_INFO_BTF_MODULES=", "modules")
        if not os.path.exists(module):
            raise RuntimeError("gpio-sim did not build")
        return module


def _depends(module):
    """The modules that MODULE needs: its .modinfo's "depends=" string."""
    with open(module, "rb") as f:
        match = re.search(rb"\0depends=([^\0]*)\0", f.read())
    return match.group(1).decode().split(",") if match else []


def _load_order(wanted, by_name, builtin):
    """The modules WANTED and all they depend on, each after its needs,
    those built into the kernel (BUILTIN) left out."""
    order = []

    def visit(name):
        if name in order or name in builtin:
            return
        if name not in by_name:
            raise RuntimeError(f"no module {name} in the kernel package")
        for need in _depends(by_name[name]):
            if need:
                visit(need.replace("-", "_"))
        order.append(name)

    for name in wanted:
        visit(name)
    return [by_name[name] for name in order]


def build_sim_lines(folder):
    """The guest's static tool (sim_lines.c), rebuilt when its source changes."""
    source = os.path.join(HERE, "sim_lines.c")
    with open(source, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    tool = os.path.join(folder, f"sim_lines-{digest}")
    if not os.path.exists(tool):
        run("gcc", "-static", "-O2", "-Wall", "-Wextra", "-Werror", "-o", tool + ".partial",
            source)
        os.rename(tool + ".partial", tool)
    return tool


INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /run /tmp {host} {out}
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox --install -s /bin
export PATH=/bin
hostname kernel-gpio
for m in $(cat /modules/order); do insmod /modules/$m; done
mount -t configfs none /sys/kernel/config
mount -t tracefs none {tracing}
mount -t debugfs none /sys/kernel/debug
ip link set lo up

# The shared root, read-only, and the folder for the host; inside the root,
# what a program run there needs of its own.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 root {host}
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out {out}
mount -t proc proc {host}/proc
mount --rbind /sys {host}/sys
mount --rbind /dev {host}/dev
mount -t tmpfs tmpfs {host}/run
mount -t tmpfs tmpfs {host}/tmp
mkdir -p {host}/tmp/station

# The chip: 54 lines, so that a line's offset is its BCM number.
insmod /modules/gpio-sim.ko
chip=/sys/kernel/config/gpio-sim/station
mkdir $chip $chip/bank0
echo 54 > $chip/bank0/num_lines
echo 1 > $chip/live
name=$(cat $chip/bank0/chip_name)
echo $name > {chip_name_file}
echo /sys/devices/platform/$(cat $chip/dev_name)/$name > {lines_file}
sed -n "s/^$name: GPIOs \([0-9]*\)-.*/\1/p" /sys/kernel/debug/gpio > {base_file}
sed -n "s/^$name: .*, parent: [^,]*, \([^,]*\),.*/\1/p" /sys/kernel/debug/gpio > {label_file}

# The station's and the consoles' namespaces, each held by a process that
# sleeps in it, joined by a veth pair: the station's eth0 and the
# consoles' veth0.
for side in station consoles; do
  unshare -n sleep 1000000 &
  echo $! > /run/$side.pid
  while [ "$(readlink /proc/$!/ns/net)" = "$(readlink /proc/1/ns/net)" ]; do usleep 10000; done
done
station=$(cat /run/station.pid)
consoles=$(cat /run/consoles.pid)
ip link add eth0 type veth
ip link set eth0 netns $station
ip link set veth0 netns $consoles
nsenter -t $station -n sh -c 'ip link set lo up; ip link set eth0 address {mac};
  ip addr add {station_ip}/24 dev eth0; ip link set eth0 up; ip route add default dev eth0'
nsenter -t $consoles -n sh -c 'ip link set lo up; ip addr add {console_ip}/24 dev veth0;
  ip addr add {second_console_ip}/24 dev veth0; ip link set veth0 up'

dmesg -n 1
exec 3<>/dev/ttyS1
stty raw -echo <&3
echo "@@ready" >&3
{command_loop}"""


def build_initramfs(kernels, sim_lines, path):
    cpio = Cpio()
    cpio.symlink("sbin", "bin")
    with open(kernels.busybox, "rb") as f:
        cpio.file("bin/busybox", f.read())
    with open(sim_lines, "rb") as f:
        cpio.file("bin/sim_lines", f.read())
    cpio.file("init", INIT.format(
        command_loop=emulated_pi.COMMAND_LOOP,
        host=HOST_ROOT, out=OUT, tracing=TRACING, chip_name_file=CHIP_NAME_FILE,
        lines_file=LINES_FILE, base_file=BASE_FILE, label_file=LABEL_FILE, mac=emulated_pi.STATION_MAC,
        station_ip=emulated_pi.STATION_IP, console_ip=emulated_pi.CONSOLE_IP,
        second_console_ip=SECOND_CONSOLE_IP).encode())
    for module in kernels.modules + [kernels.gpio_sim]:
        with open(module, "rb") as f:
            cpio.file("modules/" + os.path.basename(module), f.read(), 0o644)
    cpio.file("modules/order", "\n".join(os.path.basename(m) for m in kernels.modules).encode(),
              0o644)
    with open(path, "wb") as f:
        f.write(cpio.finish())


def unavailable_reason():
    if shutil.which("qemu-system-x86_64") is None:
        return "qemu-system-x86_64 is missing (Debian package qemu-system-x86)"
    if subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                      text=True).stdout.strip() != "amd64":
        return "the guest runs Debian's amd64 kernel: this is no amd64 machine"
    for tool in ("apt-get", "apt-cache", "dpkg-deb", "make", "gcc", "xz"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    return None


# --------------------------------------------------------------------------
# The running guest


class ChipGuest(Guest):
    """One boot of the emulated PC: QEMU under a time-out, its console's
    lines, the command channel (the second serial port), the shared folders."""

    def __init__(self, kernels, initramfs):
        root = kernels.builder.root_folder()
        self.gpio_base = None
        self.boot_timeout = BOOT_TIMEOUT
        self.folder = tempfile.mkdtemp(prefix="zudizeriz-kernel-gpio-")
        self.out = os.path.join(self.folder, "out")
        os.makedirs(self.out)
        console_path = os.path.join(self.folder, "console")
        channel_path = os.path.join(self.folder, "channel")
        argv = [
            *emulated_pi._DIE_WITH_PARENT, "timeout", "-s", "KILL", str(QEMU_TIMEOUT),
            *emulated_pi._DIE_WITH_PARENT,
            "qemu-system-x86_64", "-M", "q35", "-accel", "tcg", "-m", "512", "-smp", "1",
            "-nic", "none", "-kernel", kernels.image, "-initrd", initramfs,
            "-append", "console=ttyS0 rdinit=/init panic=-1", "-no-reboot",
            "-display", "none", "-monitor", "none",
            "-serial", f"unix:{console_path},server=on,wait=off",
            "-serial", f"unix:{channel_path},server=on,wait=off",
            "-virtfs", f"local,path={root},mount_tag=root,security_model=none,readonly=on,"
                       "multidevs=remap",
            "-virtfs", f"local,path={self.out},mount_tag=out,security_model=none",
        ]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.output = Lines(self.process.stdout, "qemu")
        self._qtest = self._qtest_reply = self._channel = self._console = None
        self._number = 0
        try:
            self._console = _connect(console_path, self.process)
            self.console = Lines(self._console, "console")
            self._channel = _connect(channel_path, self.process)
            self._replies = Lines(self._channel, "channel")
            self._wait_until_ready()
            self.chip = self.read(CHIP_NAME_FILE)
            self.lines = self.read(LINES_FILE)
            self.base = int(self.read(BASE_FILE))
            self.label = self.read(LABEL_FILE)
        except BaseException:
            self.power_off()
            raise

    def read(self, path):
        return "\n".join(self.run(f"cat {path}")[1]).strip()

    def pull(self, line):
        return f"{self.lines}/sim_gpio{line}/pull"

    def value(self, line):
        return f"{self.lines}/sim_gpio{line}/value"

    def set_pull(self, line, pull):
        self.run(f"echo {pull} > {self.pull(line)}")

    def values(self, lines):
        """The levels of LINES as a text of '0' and '1'."""
        paths = " ".join(self.value(line) for line in lines)
        return "".join(self.run(f"cat {paths}")[1])

    def in_station_namespace(self, command):
        return f"nsenter -t $(cat /run/station.pid) -n {command}"

    def in_consoles_namespace(self, command):
        return f"nsenter -t $(cat /run/consoles.pid) -n {command}"

    def install_programs(self, build):
        """zudizeriz and bandix-console of BUILD into the root's /tmp in the
        guest (through the writable share): the root need not hold them."""
        for program in PROGRAMS:
            shutil.copy(os.path.join(build, program), self.out)
        names = " ".join(f"{OUT}/{os.path.basename(p)}" for p in PROGRAMS)
        self.run(f"cp {names} {HOST_ROOT}/tmp/")

    def fetch(self, path):
        """The text of the guest's file PATH, through the writable share."""
        name = os.path.basename(path)
        self.run(f"cp {path} {OUT}/{name}")
        with open(os.path.join(self.out, name), errors="replace") as f:
            return f.read()


def prepare(release):
    """Everything a session needs, fetched and built while the network is at
    hand (the sessions run in a namespace without one): the kernel set and
    the initramfs. Returns (kernels, initramfs)."""
    reason = unavailable_reason()
    if reason:
        raise Unavailable(reason)
    kernels = KernelSet(release)
    tool = build_sim_lines(kernels.cache)
    initramfs = os.path.join(kernels.folder, "initramfs")
    build_initramfs(kernels, tool, initramfs)
    return kernels, initramfs


if __name__ == "__main__":
    # kernel_gpio.py prepare RELEASE: exits 77 with the reason where the
    # guest cannot be had.
    if len(sys.argv) != 3 or sys.argv[1] != "prepare" or sys.argv[2] not in RELEASES:
        sys.exit(f"usage: kernel_gpio.py prepare {'|'.join(RELEASES)}")
    try:
        prepare(sys.argv[2])
    except Unavailable as error:
        print(f"kernel GPIO chip: skipped: {error}", file=sys.stderr)
        sys.exit(77)
