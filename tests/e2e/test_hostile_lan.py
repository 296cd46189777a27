"""The station on a LAN that anyone can join: a flood of broken and random
datagrams, and hundreds of consoles coming and going through the 30 slots."""

import random
import re
import socket
import sys
import time
import unittest

from station_harness import (
    CONSOLE_ELEMENTS, CONSOLE_IPS, GREEN, PORT, RED, RESET, STATION_IP, T, SessionTest,
    beacon_packet, console_packet, radio_info_packet, set_up_link, station_packet)


def setUpModule():
    SessionTest.link = set_up_link("hostile")


# --------------------------------------------------------------------------
# Flood

FLOOD_COUNT = 100_000
FLOOD_SECONDS = 30  # the flood waits for a slow station this long at most
FLOOD_BACKLOG = 300  # datagrams sent but not yet read by the station
HOSTILE_TEXTS = [
    "", "0", "-1", "1", "99999999999999999999", "&#27;[2J", "&#0;", "&#7;&#13;&#10;",
    "A" * 4000, "&amp;&lt;&gt;", "<![CDATA[x]]>", "http://e.invalid/u.zip", "-x.zip",
    "T" * 17, "*" * 15, "1" * 15, "true", "Auto/BCD", "\u00e4\u00f6\u00fc" * 6,
]


def flood_console_elements(i):
    return dict(CONSOLE_ELEMENTS, ConsoleNetName=f"FLOOD-{i}", LogPort=str(12100 + i),
                ConsoleDisconnect="1", RequestedBytes="TRAB*J**********"[i:] + "*" * i,
                RequestedBits="0011000000000000")


class Mutator:
    """Broken datagrams made from good ones, and random bytes. Every one keeps
    ConsoleDisconnect at 1 second, so that each console it registers is
    released within two seconds of its last packet."""

    _DISCONNECT = re.compile(rb"<ConsoleDisconnect>[^<]*</ConsoleDisconnect>")
    _TEXT = re.compile(rb">[^<]*</")

    def __init__(self, stream):
        self.rng = random.Random(stream)
        self.templates = [console_packet(flood_console_elements(i)) for i in range(3)]
        self.templates += [console_packet(dict(flood_console_elements(0), ConsoleNetName=""),
                                          checksum=""),
                           beacon_packet(), radio_info_packet(),
                           station_packet(assigned_bytes="T" + "*" * 15, assigned_bits="0" * 16,
                                          packet_type="assign")]

    def datagram(self):
        rng = self.rng
        if rng.random() < 0.1:
            return bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 600)))
        data = bytearray(rng.choice(self.templates))
        for _ in range(rng.randrange(1, 4)):
            self._mutate(data)
        data = self._DISCONNECT.sub(b"<ConsoleDisconnect>1</ConsoleDisconnect>", bytes(data))
        return data[:4096]

    def _mutate(self, data):
        rng = self.rng
        how = rng.randrange(6)
        if not data:
            data.extend(b"<")
        at = rng.randrange(len(data))
        if how == 0:  # flip bytes
            for _ in range(rng.randrange(1, 8)):
                data[rng.randrange(len(data))] = rng.getrandbits(8)
        elif how == 1:  # insert bytes
            data[at:at] = bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 16)))
        elif how == 2:  # cut a piece out
            del data[at:at + rng.randrange(1, 64)]
        elif how == 3:  # truncate
            del data[at:]
        elif how == 4:  # repeat a piece
            data[at:at] = data[at:at + rng.randrange(1, 200)]
        else:  # an element's text replaced with a hostile one
            texts = list(self._TEXT.finditer(bytes(data)))
            if texts:
                m = rng.choice(texts)
                data[m.start() + 1:m.end() - 2] = rng.choice(HOSTILE_TEXTS).encode()


class Flood(SessionTest):

    def test_flood_then_a_fresh_console_is_served(self):
        station = self.start_station()
        log = station.log
        senders = [self.link.udp_socket(ip, PORT) for ip in CONSOLE_IPS[:3]]
        for s in senders:
            self.addCleanup(s.close)
        fresh = self.console(CONSOLE_IPS[3], "FRESH-CONSOLE", 12060)
        mutator = Mutator(stream=11)

        # The flood's consoles first speak properly: one second of silence
        # releases them.
        for i, s in enumerate(senders):
            s.sendto(console_packet(flood_console_elements(i)), (STATION_IP, PORT))
        log.wait_for(re.compile(re.escape(f"{GREEN}{T} OvaRPi ") + r".* SENT assign on 13066 to"
                                r" FLOOD-2 at 10\.213\.0\.4"))

        datagrams = [mutator.datagram() for _ in range(FLOOD_COUNT)]
        resident = station.resident_kb()
        started = time.monotonic()
        read_before = self.link.station_datagrams_read()
        for n, datagram in enumerate(datagrams):
            senders[n % 3].sendto(datagram, (STATION_IP, PORT))
            if n % 100 == 99:
                self._keep_pace(n + 1 + read_before, started)
        flood_seconds = time.monotonic() - started

        # The flood's consoles are all released within two seconds of their
        # last packet, and the station falls quiet.
        log.settle(2.5)
        fresh.send_packet(RequestedBytes="TRAB************", RequestedBits="0011000000000000")
        self.assertPacket(station_packet(assigned_bytes="TRAB************",
                                         assigned_bits="0011000000000000",
                                         packet_type="assign"), fresh.receive())
        self.assertIsNone(station.process.poll(), "the station died")
        reports = [line for line in log.lines if "Sanitizer" in line or "runtime error" in line]
        self.assertEqual([], reports)
        grown = station.resident_kb() - resident
        read = self.link.station_datagrams_read() - read_before
        print(f"\nflood: {FLOOD_COUNT} datagrams sent in {flood_seconds:.1f} s, {read} read by the"
              f" station, resident memory grew by {grown} kB", file=sys.stderr)
        # AddressSanitizer keeps freed memory aside for a while: its build
        # is checked for reports only.
        if not station.sanitized():
            self.assertLess(grown, 1024)

    def _keep_pace(self, sent, started):
        """Waits while the station is more than a socket buffer behind, so
        that it reads the flood rather than the kernel dropping it; but
        never past the time the flood may take."""
        deadline = started + FLOOD_SECONDS
        while (sent - self.link.station_datagrams_read() > FLOOD_BACKLOG
               and time.monotonic() < deadline):
            time.sleep(0.002)


# --------------------------------------------------------------------------
# Churn

CHURN_IDENTITIES = 300
SLOTS = 30
COMING_BACK = 5  # identities of the first round that come back at the end

_NEW = re.compile(re.escape(f"{RED}{T} New <RadioInfo> packet from ") +
                  r"(\S+) at (\S+) on port 13066 Radio#1 to RPi#(\S+) as Console#(\d+) of (\d+)")
_ANSWER = re.compile(re.escape(f"{GREEN}{T} OvaRPi ") +
                     r"\S+ \S+ 15 Rx r1 SENT (assign|confirm) on 13066 to (\S+) at (\S+)")
_UPDATE = re.compile(r"             Netwk \S+ \S+          SENT (?:assign|notify) to (\S+) at (\S+)"
                     r" on (\d+)")
_RELEASED = re.compile(re.escape(f"{RED}             Assignments held by ") +
                       r"(\S+) #(\d+) Radio #1 have been released\." + re.escape(RESET))
_QUIET = re.compile(re.escape(f"{RED}{T} No packets from ") + r"\S+ Console #\d+ in [12] seconds\.")


class Identity:
    """Console j of the churn: name, address, LogPort and RPiNr; it asks for
    output j % 16 coded A and on."""

    def __init__(self, j):
        self.name = f"CHURN-{j:03}"
        self.ip = CONSOLE_IPS[j % len(CONSOLE_IPS)]
        self.log_port = str(12200 + j % 5)
        self.rpi_nr = str(1 + j % 3)
        p = j % 16
        self.bytes = "*" * p + "A" + "*" * (15 - p)
        self.bits = "0" * p + "1" + "0" * (15 - p)

    def packet(self, disconnect):
        return console_packet(dict(CONSOLE_ELEMENTS, ConsoleNetName=self.name,
                                   LogPort=self.log_port, RPiNr=self.rpi_nr,
                                   ConsoleDisconnect=str(disconnect),
                                   RequestedBytes=self.bytes, RequestedBits=self.bits))


class Table:
    """The console table as the station's lines tell it, checked line by line
    against what the slots must be: a new console takes the lowest free slot
    and is counted; a release frees its slot; an assign to one console while
    others are registered is followed by an update to each of them, in slot
    order."""

    def __init__(self, test):
        self.test = test
        self.slots = {}  # slot -> name
        self.answered = set()  # names of the consoles answered
        self.updates = None  # (console answered, names to update, names updated)

    def read(self, log, until):
        """Follows the station's lines until `until()` holds and the updates
        of the last assign are all there."""
        while not until() or self.updates is not None:
            self._line(log.next_line())

    def _line(self, line):
        check = self.test
        if line == "\r":
            return
        update = _UPDATE.fullmatch(line)
        if update:
            check.assertIsNotNone(self.updates, f"an update without an assign before it: {line!r}")
            self.updates[2].append(update.group(1))
            if len(self.updates[2]) == len(self.updates[1]):
                self._end_updates()
            return
        self._end_updates()
        new, answer = _NEW.fullmatch(line), _ANSWER.fullmatch(line)
        released = _RELEASED.fullmatch(line)
        if new:
            name, slot, count = new.group(1), int(new.group(4)), int(new.group(5))
            free = min(k for k in range(1, SLOTS + 1) if k not in self.slots)
            check.assertEqual((free, len(self.slots) + 1), (slot, count), line)
            self.slots[slot] = name
        elif answer:
            answered = answer.group(2)
            self.answered.add(answered)
            others = [name for _, name in sorted(self.slots.items()) if name != answered]
            if answer.group(1) == "assign" and others:
                self.updates = (answered, others, [])
        elif released:
            name, slot = released.group(1), int(released.group(2))
            check.assertEqual(self.slots.pop(slot, None), name, line)
        elif not (line.startswith(f"\x1b[1;33m{T} OvaWin ") or _QUIET.fullmatch(line)):
            check.fail(f"unexpected station line {line!r}")

    def _end_updates(self):
        if self.updates is None:
            return
        answered, others, updated = self.updates
        self.updates = None
        self.test.assertEqual(others, updated, f"updates after the assign to {answered}")


class Churn(SessionTest):

    def test_console_identities_pass_through_the_slots(self):
        station = self.start_station()
        log, gpio = station.log, station.gpio
        sockets = {ip: self.link.udp_socket(ip, PORT) for ip in CONSOLE_IPS}
        for s in sockets.values():
            self.addCleanup(s.close)
        table = Table(self)

        def send(identity, disconnect):
            sockets[identity.ip].sendto(identity.packet(disconnect), (STATION_IP, PORT))

        def drain():
            for s in sockets.values():
                s.setblocking(False)
                try:
                    while s.recv(65536):
                        pass
                except BlockingIOError:
                    pass

        def round_of(identities, refused):
            # They come, one minute of disconnect time each: they fill the
            # table, and the outputs they ask for are switched on.
            table.answered.clear()
            for identity in identities:
                send(identity, 60)
            table.read(log, lambda: len(table.answered) == len(identities))
            self.assertEqual(len(identities), len(table.slots))
            held = "".join("1" if "1" in column else "0"
                           for column in zip(*(identity.bits for identity in identities)))
            self.assertEqual(held, gpio.wait_relays(held))
            if refused:
                # A 31st console is neither answered nor shown.
                drain()
                send(refused, 60)
                log.expect_quiet(0.3)
                sockets[refused.ip].settimeout(0.01)
                with self.assertRaises(socket.timeout, msg="the 31st console was answered"):
                    sockets[refused.ip].recv(65536)
            # One second of disconnect time: all released, their relays off.
            for identity in identities:
                send(identity, 1)
            table.read(log, lambda: not table.slots)
            self.assertEqual("0" * 16, gpio.wait_relays("0" * 16))
            drain()

        identities = [Identity(j) for j in range(CHURN_IDENTITIES)]
        for r in range(0, CHURN_IDENTITIES, SLOTS):
            round_of(identities[r:r + SLOTS], refused=Identity(CHURN_IDENTITIES + r))
        # Consoles that come back get slots again, from the lowest.
        round_of(identities[:COMING_BACK], refused=None)


if __name__ == "__main__":
    unittest.main()
