"""A station and its consoles on a link of their own, for the end-to-end suites.

Two network namespaces joined by a veth pair: the station's side is eth0 with
10.213.0.1/24 and a default route (so the beacon to 255.255.255.255 goes out
on the link); the consoles' side carries 10.213.0.2, 10.213.0.3, ... one
address per console. Nothing else is attached, so no datagram leaves them.

The built zudizeriz-sim runs in the station's namespace from a folder of its
own, beside its bandixconfig.xml and gpio.sim (the simulated board: 54
characters '0'/'1' for BCM pins 0..53, then a line feed). Consoles are UDP
sockets opened inside the consoles' namespace by this very process (setns on
the calling thread only), so a test sends and receives with plain sockets.

A test reads like a session: datagrams in, packets out, lines on stdout.
Lines are compared whole, with the time of day masked as HH:MM:SS.mmm.
"""

import atexit
import contextlib
import ctypes
import hashlib
import json
import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
from xml.sax.saxutils import escape

STATION_IP = "10.213.0.1"
CONSOLE_IPS = ("10.213.0.2", "10.213.0.3", "10.213.0.4", "10.213.0.5")
STATION_MAC = "02:00:0a:d5:00:01"
PORT = 13066
STATUS_PORT = 8080  # the status page's default port
HOST_NAME = socket.gethostname()
TIMEOUT = 10.0  # seconds to wait for anything expected

# The built programs of a cross build run through an emulator (qemu-user),
# which CTest names in ZUDIZERIZ_EMULATOR; empty for a native build.
EMULATOR = shlex.split(os.environ.get("ZUDIZERIZ_EMULATOR", ""))

# Colours as the station writes them.
RED = "\x1b[1;31m"
GREEN = "\x1b[1;32m"
YELLOW = "\x1b[1;33m"
CYAN = "\x1b[1;36m"
RESET = "\x1b[0;m"
T = "HH:MM:SS.mmm"  # a masked time of day

# The simulated board. A relay is on when its pin reads '0'.
RELAY_PINS = (18, 23, 24, 25, 8, 7, 12, 16, 20, 21, 2, 3, 4, 17, 27, 22)  # positions 1..16
PTT_PIN = 26  # '0' while keyed
BCD_PINS = (5, 6, 13, 19)  # weights 1, 2, 4, 8; '1' = bit set
PIN_COUNT = 54


# --------------------------------------------------------------------------
# Where the suite may run


def private_network_reason():
    """None when we run as root inside a private network namespace, else why not."""
    if os.geteuid() != 0:
        return "needs root (ip netns, veth): run as root inside 'unshare --net'"
    try:
        private = os.readlink("/proc/self/ns/net") != os.readlink("/proc/1/ns/net")
    except OSError:
        # PID 1's namespace cannot be read: a private one holds only loopback.
        # (The interfaces of our own namespace; /sys may show another's.)
        private = [name for _, name in socket.if_nameindex()] == ["lo"]
    if not private:
        return ("not inside a private network namespace: run under "
                "unshare --net bash -c 'ip link set lo up; ctest -R e2e'")
    if shutil.which("ip") is None:
        return "the ip command (iproute2) is missing"
    return None


def skip_whole_suite(reason):
    """Skips every test of the module and makes the process exit with 77,
    which CTest reports as skipped rather than passed."""
    def exit_skipped():
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(77)
    atexit.register(exit_skipped)
    raise unittest.SkipTest(reason)


# Set by scripts/test in CI (CI=true, or run as root): there a suite that
# needs root and a private network namespace fails where it would skip, so
# that a run whose network tests all skipped cannot pass.
NETWORK_REQUIRED = os.environ.get("ZUDIZERIZ_REQUIRE_NETWORK") == "1"


def network_missing(reason):
    """For a suite that cannot have root or its network namespace: skips it
    all (skip_whole_suite), or fails it where the network is required."""
    if NETWORK_REQUIRED:
        raise RuntimeError(f"{reason} (ZUDIZERIZ_REQUIRE_NETWORK=1: this suite must run here)")
    skip_whole_suite(reason)


def run(*argv):
    """Runs a command; raises with its error output when it fails."""
    result = subprocess.run(argv, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {result.stderr.strip() or result.returncode}")
    return result.stdout


# --------------------------------------------------------------------------
# The link

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"setns: {os.strerror(errno)}")


def wait_until_link_carries(ns, name):
    """Waits until link `name` of namespace `ns` is up with its carrier
    handled. The end that came up before its peer got no carrier then, and
    drops what it is given (an ARP request, say) until the kernel has handled
    the carrier change, up to a second later."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        state = run("ip", "-n", ns, "-o", "link", "show", "dev", name)
        if "state UP" in state and "qdisc noop" not in state:
            return
        time.sleep(0.01)
    raise RuntimeError(f"link {name} in {ns} does not come up")


class Link:
    """The two namespaces and the veth pair between them."""

    def __init__(self, tag):
        suffix = f"{tag}-{os.getpid()}"
        self.station_ns = f"zz-station-{suffix}"
        self.consoles_ns = f"zz-consoles-{suffix}"
        self._created = []

    def create(self):
        try:
            for ns in (self.station_ns, self.consoles_ns):
                run("ip", "netns", "add", ns)
                self._created.append(ns)
            # Both ends are born inside their namespaces: nothing appears
            # in the namespace the suite runs in.
            run("ip", "link", "add", "eth0", "netns", self.station_ns, "address", STATION_MAC,
                "type", "veth", "peer", "name", "consoles0", "netns", self.consoles_ns)
            station = ("ip", "-n", self.station_ns)
            run(*station, "link", "set", "lo", "up")
            run(*station, "addr", "add", f"{STATION_IP}/24", "dev", "eth0")
            run(*station, "link", "set", "eth0", "up")
            run(*station, "route", "add", "default", "dev", "eth0")
            consoles = ("ip", "-n", self.consoles_ns)
            run(*consoles, "link", "set", "lo", "up")
            for ip in CONSOLE_IPS:
                run(*consoles, "addr", "add", f"{ip}/24", "dev", "consoles0")
            run(*consoles, "link", "set", "consoles0", "up")
            wait_until_link_carries(self.station_ns, "eth0")
            wait_until_link_carries(self.consoles_ns, "consoles0")
        except Exception:
            self.delete()
            raise

    def delete(self):
        while self._created:
            subprocess.run(["ip", "netns", "del", self._created.pop()], capture_output=True)

    def inside_consoles(self):
        """Moves the calling thread into the consoles' namespace and back."""
        return self._inside(self.consoles_ns)

    @contextlib.contextmanager
    def _inside(self, ns):
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
        try:
            _setns(target)
            try:
                yield
            finally:
                _setns(own)
        finally:
            os.close(own)
            os.close(target)

    def udp_socket(self, ip, port):
        """A UDP socket bound to ip:port in the consoles' namespace; it stays
        there when this thread moves back."""
        with self.inside_consoles():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((ip, port))
        return s

    def udp_socket_in_station(self, port):
        """A UDP socket bound to every address of the station's namespace at
        `port`: a stand-in for the station."""
        with self._inside(self.station_ns):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", port))
        return s

    def udp_port_bound(self, port):
        """True when a socket of the consoles' namespace listens on every
        address at `port`."""
        with self.inside_consoles():
            with open("/proc/thread-self/net/udp") as f:
                table = f.read().splitlines()[1:]
        return any(line.split()[1] == f"00000000:{port:04X}" for line in table)

    def station_datagrams_read(self):
        """UDP datagrams delivered to the station's sockets so far (the
        station namespace's Udp InDatagrams)."""
        with self._inside(self.station_ns):
            with open("/proc/thread-self/net/snmp") as f:
                udp = [line.split() for line in f if line.startswith("Udp:")]
        return int(udp[1][udp[0].index("InDatagrams")])

    def cut_off(self, ip):
        """Sends from the station to `ip` fail from now on, as to a console PC
        that was switched off; undone when the test ends."""
        route = ("ip", "-n", self.station_ns, "route")
        run(*route, "add", "prohibit", f"{ip}/32")
        return lambda: subprocess.run([*route, "del", "prohibit", f"{ip}/32"],
                                      capture_output=True)

    def console_command(self, *argv):
        """argv run in the consoles' namespace."""
        return ["ip", "netns", "exec", self.consoles_ns, *argv]

    def tcp_connection(self, port=STATUS_PORT, timeout=TIMEOUT, source=None, wait=True):
        """A TCP connection from the consoles' namespace (from address
        `source`) to the station; without `wait` the connect is only begun
        and the socket does not block."""
        with self.inside_consoles():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if source:
            s.bind((source, 0))
        if not wait:
            s.setblocking(False)
            s.connect_ex((STATION_IP, port))
            return s
        s.settimeout(timeout)
        s.connect((STATION_IP, port))
        return s

    def tcp_listener_in_station(self, port):
        """A TCP socket listening on every address of the station's namespace."""
        with self._inside(self.station_ns):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("0.0.0.0", port))
        s.listen()
        return s

    def tcp_listening_in_station(self, port):
        """True when a socket of the station's namespace listens at `port`."""
        with self._inside(self.station_ns):
            with open("/proc/thread-self/net/tcp") as f:
                table = f.read().splitlines()[1:]
        return any(line.split()[1].endswith(f":{port:04X}") and line.split()[3] == "0A"
                   for line in table)


def set_up_link(tag):
    """The module's link, deleted when the module's tests are done, also
    after a failure. Skips the whole module where it cannot be built."""
    reason = private_network_reason()
    if reason:
        network_missing(reason)
    link = Link(tag)
    try:
        link.create()
    except RuntimeError as error:
        network_missing(f"cannot build the test link with ip netns: {error}")
    unittest.addModuleCleanup(link.delete)
    atexit.register(link.delete)  # also when the run ends some other way
    return link


# --------------------------------------------------------------------------
# Packets


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def xml_packet(root, elements):
    """Text as the station's XML printer writes it: declaration, root, one
    child per line indented by four spaces, final line feed."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', f"<{root}>"]
    lines += [f"    <{name}>{escape(text)}</{name}>" for name, text in elements]
    lines.append(f"</{root}>")
    return "\n".join(lines) + "\n"


def station_packet(*, assigned_bytes, assigned_bits, network_bytes="*" * 16,
                   network_bits="0" * 16, packet_type, rpi_nr="1", radio_nr="1", bcd=15,
                   is_tx=False):
    """The OvaRPiPacket the station sends to a console."""
    ptt = "1" if is_tx else "0"
    return xml_packet("OvaRPiPacket", [
        ("RPiNetName", HOST_NAME),
        ("RPiIPAddress", STATION_IP),
        ("RPiVersion", "2.2.0"),
        ("RPiNr", rpi_nr),
        ("RadioNr", radio_nr),
        ("AssignedBits", assigned_bits),
        ("AssignedBytes", assigned_bytes),
        ("NetworkBits", network_bits),
        ("NetworkBytes", network_bytes),
        ("BCDValue", str(bcd)),
        ("IsTx", "true" if is_tx else "false"),
        ("PacketType", packet_type),
        ("CheckSumMD5", md5(assigned_bytes + assigned_bits + str(bcd) + ptt)),
    ]).encode()


def new_console_lines(name, ip, requested_bytes, requested_bits, *, assigned_bytes=None,
                      assigned_bits=None, number=1, of=1, radio_nr="1", source="Manual"):
    """The station's lines for a console's first packet: the new console, the
    packet received, the "assign" sent back."""
    assigned_bytes = assigned_bytes or requested_bytes
    assigned_bits = assigned_bits or requested_bits
    return [
        "\r",
        f"{RED}{T} New <RadioInfo> packet from {name} at {ip} on port {PORT}"
        f" Radio#{radio_nr} to RPi#1 as Console#{number} of {of}",
        "\r",
        f"{YELLOW}{T} OvaWin {requested_bytes} {requested_bits} 15 Rx r{radio_nr} RCVD query"
        f" on {PORT} from {name} in {source} (1/0)",
        f"{GREEN}{T} OvaRPi {assigned_bytes} {assigned_bits} 15 Rx r{radio_nr} SENT assign"
        f" on {PORT} to {name} at {ip}",
    ]


def radio_info_packet(*, radio_nr="1", bcd=15, is_tx=False):
    return xml_packet("RadioInfo", [
        ("app", "BandixLog"),
        ("StationName", HOST_NAME),
        ("RadioNr", radio_nr),
        ("BCDValue", str(bcd)),
        ("IsTransmitting", "true" if is_tx else "false"),
    ]).encode()


def beacon_packet():
    return xml_packet("OvaRPiBeacon", [
        ("RPiNetName", HOST_NAME),
        ("RPiIPAddress", STATION_IP),
        ("RPiMACAddress", STATION_MAC),
        ("RPiVersion", "2.2.0"),
    ]).encode()


# What a console of the suite sends unless a test says otherwise, in the
# order a console sends it.
CONSOLE_ELEMENTS = {
    "ConsoleNetName": "CONSOLE",
    "LogPort": "12060",
    "WinVersion": "2.2.0",
    "Source": "Manual",
    "ConsoleDisconnect": "60",
    "RadioNr": "1",
    "RPiNr": "1",
    "RequestedBits": "0" * 16,
    "BCDValue": "15",
    "IsTransmitting": "false",
    "RequestedBytes": "*" * 16,
    "PacketType": "query",
    "RPiUpdateLink": "n/a",
}


def console_packet(elements, station_ptt=False, checksum=None):
    """An OvaWinPacket of `elements`; CheckSumMD5 formed as the station checks
    it (requested bytes, bits, BCD value, the station's PTT state) unless given."""
    if checksum is None:
        checksum = md5(elements["RequestedBytes"] + elements["RequestedBits"] +
                       elements["BCDValue"] + ("1" if station_ptt else "0"))
    return xml_packet("OvaWinPacket", [*elements.items(), ("CheckSumMD5", checksum)]).encode()


class Console:
    """A console of the suite: its packets come from its own address at the
    station's port, where the answers and updates come back; RadioInfo
    arrives at its logging port."""

    def __init__(self, link, ip, name, log_port, **elements):
        self.answers = link.udp_socket(ip, PORT)
        self.logger = link.udp_socket(ip, log_port)
        self.elements = dict(CONSOLE_ELEMENTS, ConsoleNetName=name, LogPort=str(log_port),
                             **elements)

    def close(self):
        self.answers.close()
        self.logger.close()

    def packet(self, station_ptt=False, checksum=None, **elements):
        """The console's OvaWinPacket with `elements` changed or added."""
        return console_packet(dict(self.elements, **elements), station_ptt, checksum)

    def send(self, datagram):
        self.answers.sendto(datagram, (STATION_IP, PORT))

    def send_packet(self, **kwargs):
        self.send(self.packet(**kwargs))

    def receive(self, sock=None, timeout=TIMEOUT):
        """The next datagram at the station's port (or at `sock`), or None."""
        sock = sock or self.answers
        sock.settimeout(timeout)
        try:
            return sock.recv(65536)
        except socket.timeout:
            return None


# --------------------------------------------------------------------------
# The station's standard output

_TIME_OF_DAY = re.compile(r"(?<!\d)\d\d:\d\d:\d\d\.\d\d\d(?!\d)")

# Lines that come with the passing of time rather than with the traffic of a
# test: the beacon (while no console is registered) and the idle notice.
NOISE = (
    re.compile(re.escape(f"{CYAN}{T} OvaRPi Beacon SENT broadcast 255.255.255.255 from this RPi ")
               + r".*"),
    re.compile(re.escape(f"{RESET}{T} I'm listening, but no packets via RPi port ") + r".*"),
)


def mask_time(line):
    return _TIME_OF_DAY.sub(T, line)


def _matches(expected, line):
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(line) is not None
    return expected == line


class StationLog:
    """The lines the station writes, collected by a reader thread; a cursor
    marks what the test has already looked at."""

    def __init__(self, stream):
        self.lines = []
        self._cursor = 0
        self._changed = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._changed:
                self.lines.append(mask_time(raw.decode("utf-8", "replace").rstrip("\n")))
                self._changed.notify_all()
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    def join(self):
        self._thread.join(timeout=5)

    def _unread(self, filtered):
        """Lines after the cursor, each with the index after it. Filtering drops
        the noise lines together with the "\\r" line that begins them. A final
        "\\r" line waits until the line it begins is known."""
        pending = self.lines[self._cursor:]
        result = []
        i = 0
        while i < len(pending):
            line = pending[i]
            if filtered and line == "\r":
                if i + 1 == len(pending) and not self._closed:
                    break
                if i + 1 < len(pending) and any(_matches(n, pending[i + 1]) for n in NOISE):
                    i += 2
                    continue
            if filtered and any(_matches(n, line) for n in NOISE):
                i += 1
                continue
            result.append((line, self._cursor + i + 1))
            i += 1
        return result

    def _wait(self, ready, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                outcome = ready()
                if outcome is not None or self._closed:
                    return outcome
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)

    def expect(self, *expected, timeout=TIMEOUT, filtered=True):
        """The next lines are exactly `expected` (texts, or patterns that must
        match a whole line), which it returns. Noise lines are skipped unless
        filtered=False."""
        def ready():
            unread = self._unread(filtered)
            if len(unread) < len(expected):
                return None
            return unread[:len(expected)]
        got = self._wait(ready, timeout)
        if got is None:
            got = self._unread(filtered)
        actual = [line for line, _ in got]
        if len(actual) != len(expected) or not all(map(_matches, expected, actual)):
            raise AssertionError("station output differs\nexpected:\n" + _show(expected) +
                                 "\nactual:\n" + _show(actual))
        self._cursor = got[-1][1] if got else self._cursor
        return actual

    def wait_for(self, expected, timeout=TIMEOUT):
        """Skips lines up to and including the first one that is `expected`."""
        def ready():
            for line, after in self._unread(False):
                if _matches(expected, line):
                    return after
            return None
        after = self._wait(ready, timeout)
        if after is None:
            raise AssertionError(f"no line {expected!r} within {timeout} s; unread:\n" +
                                 _show([line for line, _ in self._unread(False)]))
        self._cursor = after

    def next_line(self, timeout=TIMEOUT):
        """The next line that is not noise; the cursor moves past it."""
        def ready():
            unread = self._unread(True)
            return unread[0] if unread else None
        got = self._wait(ready, timeout)
        if got is None:
            raise AssertionError(f"no further station output within {timeout} s")
        self._cursor = got[1]
        return got[0]

    def settle(self, quiet, timeout=TIMEOUT):
        """Waits until the station has written nothing for `quiet` seconds,
        then moves the cursor past everything it wrote."""
        deadline = time.monotonic() + timeout
        while True:
            with self._changed:
                count = len(self.lines)
            time.sleep(quiet)
            with self._changed:
                if len(self.lines) == count:
                    self._cursor = count
                    return
            if time.monotonic() > deadline:
                raise AssertionError(f"the station did not fall quiet within {timeout} s")

    def take_until(self, expected, timeout=TIMEOUT):
        """The lines, noise left out, up to and including the first one that is
        `expected`."""
        def ready():
            for line, after in self._unread(True):
                if _matches(expected, line):
                    return after
            return None
        after = self._wait(ready, timeout)
        unread = self._unread(True)
        if after is None:
            raise AssertionError(f"no line {expected!r} within {timeout} s; unread:\n" +
                                 _show([line for line, _ in unread]))
        self._cursor = after
        return [line for line, end in unread if end <= after]

    def expect_quiet(self, seconds):
        """Nothing but noise for `seconds`."""
        time.sleep(seconds)
        with self._changed:
            unread = [line for line, _ in self._unread(True)]
        if unread:
            raise AssertionError(f"unexpected station output:\n{_show(unread)}")


def _show(lines):
    return "\n".join(f"    {line!r}" if isinstance(line, str) else f"    /{line.pattern}/"
                     for line in lines) or "    (nothing)"


# --------------------------------------------------------------------------
# The simulated board


class Gpio:
    """gpio.sim seen from outside the daemon. Inputs are written in place,
    one byte at a time: the daemon keeps the file open."""

    def __init__(self, path):
        self.path = path

    def pins(self):
        with open(self.path, "rb") as f:
            return f.read().decode()

    def relays_on(self):
        """'1' for each relay, positions 1..16, that is on."""
        pins = self.pins()
        return "".join("1" if pins[pin] == "0" else "0" for pin in RELAY_PINS)

    def write_pin(self, pin, level):
        with open(self.path, "r+b") as f:
            f.seek(pin)
            f.write(level.encode())

    def key_ptt(self, keyed):
        self.write_pin(PTT_PIN, "0" if keyed else "1")

    def set_bcd_bit(self, weight, on):
        self.write_pin(BCD_PINS[weight.bit_length() - 1], "1" if on else "0")

    @staticmethod
    def board(relays_on, ptt_keyed=False, bcd=15):
        """The whole file for these relays and inputs."""
        pins = ["1"] * PIN_COUNT
        for position, on in enumerate(relays_on):
            if on == "1":
                pins[RELAY_PINS[position]] = "0"
        if ptt_keyed:
            pins[PTT_PIN] = "0"
        for i, pin in enumerate(BCD_PINS):
            pins[pin] = "1" if bcd & (1 << i) else "0"
        return "".join(pins) + "\n"

    def wait_relays(self, expected, timeout=TIMEOUT):
        """Waits until the relays are `expected`; returns what they are."""
        deadline = time.monotonic() + timeout
        while True:
            now_on = self.relays_on()
            if now_on == expected or time.monotonic() > deadline:
                return now_on
            time.sleep(0.01)


class PinRecorder:
    """Samples gpio.sim from a thread of its own, as often as it can (a few
    tenths of a millisecond apart), through a read-only mapping: what another
    process sees of the pins as they change. Each change is kept with the
    times of the sample before it and of the sample that saw it: it happened
    in between, so that a test's times are exact within those bounds."""

    def __init__(self, path):
        import mmap
        self._file = open(path, "rb")
        self._map = mmap.mmap(self._file.fileno(), PIN_COUNT + 1, prot=mmap.PROT_READ)
        self.changes = []  # (earliest, latest, pins), the first sample first
        self.gaps = []
        self._running = True
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        self._last, self._before = None, None
        while self._running:
            self._take()
            time.sleep(0.0001)

    def _take(self):
        pins = self._map[:PIN_COUNT].decode()
        now = time.monotonic()
        if self._before is not None:
            self.gaps.append(now - self._before)
        if pins != self._last:
            self.changes.append((self._before if self._before is not None else now, now, pins))
            self._last = pins
        self._before = now

    def stop(self):
        """Ends the sampling with one last sample, taken after the call: the
        pins that the caller has just seen are among the changes."""
        if self._running:
            self._running = False
            self._thread.join()
            self._take()
            self._map.close()
            self._file.close()

    def median_gap(self):
        gaps = sorted(self.gaps)
        return gaps[len(gaps) // 2] if gaps else float("inf")

    def first(self, condition, after=None):
        """The first change seen after change `after` (or from the start)
        whose pins meet `condition(pins)`, or None."""
        start = 0 if after is None else self.changes.index(after) + 1
        return next((c for c in self.changes[start:] if condition(c[2])), None)


# --------------------------------------------------------------------------
# The station


CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<Bandixconfig>
    <StationName>{station_name}</StationName>
    <RPiPort>{port}</RPiPort>
    <Bandixverbose>{verbose}</Bandixverbose>
</Bandixconfig>
"""

START_UP = [
    "Bandix: Checking for connections to RPi ethernet [eth0] and WiFi [wlan0] ports...",
    f"eth0: {STATION_IP} is the IPv4 address.",
    f"eth0: {STATION_MAC} is the MAC address.",
    "*******************************************************",
    "*****  Bandix Band Decoder                        *****",
    "*****  RPi version 2.2.0    2023-03-17            *****",
    "*****---------------------------------------------*****",
    f"  RPiName = {HOST_NAME}   RPiAddress = {STATION_IP}",
    "*******************************************************",
    f"{T}  Program start",
    "",
    f"Opening RPi IP port {PORT} for UDP packets from Bandix Consoles",
    "Listening for RadioInfo packets from a Bandix Console...",
]


# What systemd gives a Type=notify service: where to report, and its watchdog.
SERVICE_MANAGER_VARIABLES = ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")

# The daemon dies with the suite, should the suite die first.
_DIE_WITH_SUITE = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []


class Station:
    """zudizeriz-sim in the station's namespace, in a folder of its own."""

    def __init__(self, link, station_name="", verbose=False, status_port=None, extra_config="",
                 pi_root=False):
        """With `pi_root`, the station runs as "zudizeriz --pi-root ROOT" from
        ROOT/usr/local/bin, a folder that stands for a Pi's root (`root`), and
        runs its update commands there for real. `extra_config` is XML added
        to the configuration."""
        executable = os.environ.get("ZUDIZERIZ_SIM")
        if not executable or not os.path.exists(executable):
            raise unittest.SkipTest("ZUDIZERIZ_SIM does not name the built zudizeriz-sim")
        self.args = []
        if pi_root:
            self.root = tempfile.mkdtemp(prefix="zudizeriz-pi-")
            self.folder = os.path.join(self.root, "usr", "local", "bin")
            os.makedirs(self.folder)
            os.makedirs(os.path.join(self.root, "etc"))
            self.executable = os.path.join(self.folder, "zudizeriz")
            self.args = ["--pi-root", self.root]
        else:
            self.root = None
            self.folder = tempfile.mkdtemp(prefix="zudizeriz-e2e-")
            self.executable = os.path.join(self.folder, "zudizeriz-sim")
        shutil.copy2(executable, self.executable)
        self.config = os.path.join(self.folder, "bandixconfig.xml")
        with open(self.config, "w") as f:
            config = CONFIG.format(station_name=station_name, port=PORT,
                                   verbose="on" if verbose else "off")
            if status_port is not None:
                config = config.replace("</Bandixconfig>",
                                        f"    <StatusPort>{status_port}</StatusPort>\n"
                                        "</Bandixconfig>")
            if extra_config:
                config = config.replace("</Bandixconfig>", f"    {extra_config}\n</Bandixconfig>")
            f.write(config)
        self.gpio = Gpio(os.path.join(self.folder, "gpio.sim"))
        with open(self.gpio.path, "w") as f:
            f.write(Gpio.board("0" * 16))
        self._link = link
        self.process = None
        self.log = None
        self.stalled_log = None

    def _launch(self, stdout, wrapper=(), env=None):
        # Outside a test that asks for it, the daemon runs as outside systemd,
        # also when the suite itself runs under a service manager.
        environment = {name: value for name, value in os.environ.items()
                       if name not in SERVICE_MANAGER_VARIABLES}
        environment.update(env or {})
        # Error reports (perror) join the log where they happen.
        self.process = subprocess.Popen(
            [*_DIE_WITH_SUITE, "ip", "netns", "exec", self._link.station_ns, *wrapper, *EMULATOR,
             self.executable, *self.args],
            stdout=stdout, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=environment)

    def start(self, wrapper=(), timeout=TIMEOUT, env=None):
        """Starts the daemon (under `wrapper`, a command such as valgrind's
        that runs it, with `env` added to its environment) and waits until it
        listens; the start-up lines are then behind the log's cursor."""
        self._launch(subprocess.PIPE, wrapper, env)
        self.log = StationLog(self.process.stdout)
        self.log.wait_for(START_UP[-1], timeout=timeout)
        return self

    def start_with_stalled_log(self, timeout=TIMEOUT):
        """Starts the daemon with its standard output a pipe that is read up
        to the start-up's last line and never again: a log reader that
        stalls. The pipe's read end is `stalled_log`; close_log_reader() is a
        reader that has gone."""
        reader, writer = os.pipe()
        try:
            self._launch(writer)
        finally:
            os.close(writer)
        self.stalled_log = reader
        seen = b""
        listening = START_UP[-1].encode() + b"\n"
        deadline = time.monotonic() + timeout
        while listening not in seen:
            left = deadline - time.monotonic()
            ready = select.select([reader], [], [], max(left, 0))[0]
            chunk = os.read(reader, 4096) if ready else b""
            if not chunk:
                raise AssertionError(f"the station did not start; it wrote:\n{seen.decode()}")
            seen += chunk
        return self

    def start_with_output_closed(self):
        """Starts the daemon with its standard output closed, as
        `zudizeriz-sim 1>&-` does; standard error is /dev/null. Nothing tells
        when it listens: a console finds out."""
        self._launch(subprocess.DEVNULL, wrapper=("sh", "-c", 'exec "$@" 1>&-', "sh"))
        return self

    def close_log_reader(self):
        os.close(self.stalled_log)
        self.stalled_log = None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.log:
            self.log.join()
        if self.process and self.process.stdout:
            self.process.stdout.close()
        if self.stalled_log is not None:
            self.close_log_reader()
        shutil.rmtree(self.root or self.folder, ignore_errors=True)

    def resident_kb(self):
        """The daemon's resident memory (VmRSS) in kB."""
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS for the daemon")

    def sanitized(self):
        """True when the daemon runs with AddressSanitizer."""
        with open(f"/proc/{self.process.pid}/maps") as f:
            return "libasan" in f.read()

    def touch_config(self):
        """A new modification time, the content unchanged."""
        mtime = os.stat(self.config).st_mtime
        os.utime(self.config, (mtime + 10, mtime + 10))


# --------------------------------------------------------------------------
# Update archives, and the console's download server


REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
UPDATE_FILES = ("zudizeriz", "bandixconfig.xml", "rc.local")


def make_update_key(folder, name):
    """An Ed25519 key pair made with openssl: the paths of its private and
    public PEM files."""
    private = os.path.join(folder, f"{name}.pem")
    public = os.path.join(folder, f"{name}.pub.pem")
    run("openssl", "genpkey", "-algorithm", "ed25519", "-out", private)
    run("openssl", "pkey", "-in", private, "-pubout", "-out", public)
    return private, public


def signature(private_key, data):
    """The Ed25519 signature of `data`, as openssl pkeyutl -sign -rawin makes it."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", private_key,
                               "-in", f.name], check=True, capture_output=True).stdout


def sha256sums(files):
    """SHA256SUMS as sha256sum writes it, for {name: bytes}."""
    return "".join(f"{hashlib.sha256(content).hexdigest()}  {name}\n"
                   for name, content in files.items()).encode()


def write_zip(path, members):
    """A zip of {name: bytes}; the program in it is executable."""
    with zipfile.ZipFile(path, "w") as z:
        for name, content in members.items():
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (0o100755 if name == "zudizeriz" else 0o100644) << 16
            z.writestr(info, content)


def sign_update(private_key, files, out):
    """A signed archive of {name: bytes} made by scripts/sign-update."""
    with tempfile.TemporaryDirectory() as folder:
        for name, content in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
        run(os.path.join(REPO, "scripts", "sign-update"), private_key, folder, out)


class UpdateServer:
    """An HTTP server in the consoles' namespace that serves `folder` at
    http://10.213.0.2:8000/ (python3 -m http.server)."""

    PORT = 8000

    def __init__(self, link, folder):
        self.url = f"http://{CONSOLE_IPS[0]}:{self.PORT}/"
        self.process = subprocess.Popen(
            [*_DIE_WITH_SUITE, *link.console_command(
                sys.executable, "-m", "http.server", str(self.PORT), "--bind", CONSOLE_IPS[0],
                "--directory", folder)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        while True:
            with link.inside_consoles():
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect((CONSOLE_IPS[0], self.PORT))
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("the update server does not listen")
                time.sleep(0.05)
            finally:
                s.close()

    def stop(self):
        self.process.terminate()
        self.process.wait()


class SessionTest(unittest.TestCase):
    """A fresh station per test, on the module's link."""

    link = None  # set by the module

    def start_station(self, env=None, **config):
        station = Station(self.link, **config)
        self.addCleanup(station.stop)
        return station.start(env=env)

    def start_station_with_stalled_log(self, **config):
        station = Station(self.link, **config)
        self.addCleanup(station.stop)
        return station.start_with_stalled_log()

    def start_station_with_output_closed(self, **config):
        station = Station(self.link, **config)
        self.addCleanup(station.stop)
        return station.start_with_output_closed()

    def console(self, ip, name, log_port, **elements):
        console = Console(self.link, ip, name, log_port, **elements)
        self.addCleanup(console.close)
        return console

    def assertPacket(self, expected, received, what="packet"):
        self.assertIsNotNone(received, f"no {what} within {TIMEOUT} s")
        self.assertEqual(expected.decode(), received.decode("utf-8", "replace"))

    def assertBoard(self, gpio, relays_on, ptt_keyed=False, bcd=15):
        """gpio.sim, all 54 pins, holds these relays and inputs."""
        self.assertEqual(Gpio.board(relays_on, ptt_keyed, bcd), gpio.pins(),
                         f"relays on: {gpio.relays_on()}, expected {relays_on}")

    def assertNothing(self, console, sock=None, seconds=0.5):
        extra = console.receive(sock, timeout=seconds)
        self.assertIsNone(extra, f"unexpected datagram: {extra!r}")


# --------------------------------------------------------------------------
# The status page


class HttpAnswer:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else None
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def json(self):
        return json.loads(self.body)


def http_request(link, path, method="GET", extra=b"", port=STATUS_PORT):
    """One request to the status page from the consoles' namespace, on a
    connection of its own; the whole answer."""
    with contextlib.closing(link.tcp_connection(port)) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: {STATION_IP}\r\n"
                  "Connection: close\r\n".encode() + extra + b"\r\n")
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return HttpAnswer(b"".join(chunks))
            chunks.append(chunk)


def status_json(link):
    answer = http_request(link, "/status.json")
    assert answer.status == 200, f"/status.json: {answer.status}"
    return answer.json()


def wait_for_status(link, check, timeout=TIMEOUT):
    """Reads /status.json until `check` holds for it; returns it."""
    deadline = time.monotonic() + timeout
    while True:
        status = status_json(link)
        if check(status) or time.monotonic() > deadline:
            return status
        time.sleep(0.05)


CHROMIUM = shutil.which("chromium")


def run_browser(link, url, *what):
    """Debian's chromium, headless, in the consoles' namespace, on a profile
    of its own; `what` is --dump-dom or --screenshot=FILE. Returns stdout."""
    profile = tempfile.mkdtemp(prefix="zudizeriz-chromium-")
    try:
        result = subprocess.run(
            link.console_command(
                CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={profile}", "--virtual-time-budget=3000",
                "--window-size=1200,900", *what, url),
            capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise AssertionError(f"chromium: {result.returncode}: {result.stderr[-2000:]}")
        return result.stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def artifact_path(name):
    """Where a test leaves a file for the reader of its run."""
    folder = os.environ.get("ZUDIZERIZ_ARTIFACTS") or tempfile.gettempdir()
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)
