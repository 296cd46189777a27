"""The station on a LAN that anyone can join: a flood of broken and random
datagrams, and hundreds of consoles coming and going through the 30 slots."""

import random
import re
import sys
import time
import unittest

from station_harness import (
    CONSOLE_ELEMENTS, CONSOLE_IPS, GREEN, PORT, RED, RESET, STATION_IP, T, SessionTest, beacon_packet,
    console_packet, radio_info_packet, set_up_link, station_packet)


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

    def __init__(self, seed):
        self.rng = random.Random(seed)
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
        return self._DISCONNECT.sub(b"<ConsoleDisconnect>1</ConsoleDisconnect>", bytes(data))[:4096]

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
        mutator = Mutator(seed=11)

        # The flood's consoles first speak properly: one second of silence
        # releases them.
        for i, s in enumerate(senders):
            s.sendto(console_packet(flood_console_elements(i)), (STATION_IP, PORT))
        log.wait_for(re.compile(re.escape(f"{GREEN}{T} OvaRPi ") + r".* SENT assign on 13066 to"
                                r" FLOOD-2 at 10\.213\.0\.4"))

        datagrams = [mutator.datagram() for _ in range(FLOOD_COUNT)]
        started = time.monotonic()
        read_before = self.link.station_datagrams_read()
        resident = None
        for n, datagram in enumerate(datagrams):
            senders[n % 3].sendto(datagram, (STATION_IP, PORT))
            if n % 100 == 99:
                self._keep_pace(n + 1 + read_before, started)
            if n == FLOOD_COUNT // 20:
                resident = station.resident_kb()
        flood_seconds = time.monotonic() - started

        # The flood's consoles are all released within two seconds of their
        # last packet, and the station falls quiet.
        log.settle(2.5)
        fresh.send_packet(RequestedBytes="TRAB************", RequestedBits="0011000000000000")
        self.assertPacket(station_packet(assigned_bytes="TRAB************",
                                         assigned_bits="0011000000000000",
                                         packet_type="assign"), fresh.receive())
        self.assertIsNone(station.process.poll(), "the station died")
        grown = station.resident_kb() - resident
        read = self.link.station_datagrams_read() - read_before
        print(f"\nflood: {FLOOD_COUNT} datagrams sent in {flood_seconds:.1f} s, {read} read by the"
              f" station, resident memory grew by {grown} kB", file=sys.stderr)
        self.assertLess(grown, 1024)

    def _keep_pace(self, sent, started):
        """Waits while the station is more than a socket buffer behind, so
        that it reads the flood rather than the kernel dropping it; but
        never past the time the flood may take."""
        deadline = started + FLOOD_SECONDS
        while (sent - self.link.station_datagrams_read() > FLOOD_BACKLOG
               and time.monotonic() < deadline):
            time.sleep(0.002)


if __name__ == "__main__":
    unittest.main()
