"""Hostile clients of the status page, for scripts/bench.

    python3 page_clients.py STATION CONSOLES_ADDRESS HTTP_ADDRESS...

First CONSOLES hostile consoles register from CONSOLES_ADDRESS (port 13066),
each named by 3,300 '<' and its number, so that the console table and the
log are full of names that escape to six bytes a byte in the JSON. Then 16
HTTP clients, spread over the HTTP addresses (8 from each of two), ask for
/status.json again and again, several requests pipelined on each
connection, and connect anew whenever the station closes one, until the
process is ended.
"""

import hashlib
import selectors
import socket
import sys

PORT = 13066
STATUS_PORT = 8080
CONSOLES = 10
CLIENTS = 16
PIPELINED = 8
REQUEST = b"GET /status.json HTTP/1.1\r\nHost: pi\r\n\r\n"


def console_packet(k):
    requested_bytes, requested_bits, bcd = "*" * 16, "0" * 16, "15"
    checksum = hashlib.md5((requested_bytes + requested_bits + bcd + "0").encode()).hexdigest()
    name = "<![CDATA[" + "<" * 3300 + f"{k:02d}]]>"
    elements = [("ConsoleNetName", name), ("LogPort", "12060"), ("WinVersion", "2.2.0"),
                ("Source", "Manual"), ("ConsoleDisconnect", "60"), ("RadioNr", "1"),
                ("RPiNr", "1"), ("RequestedBits", requested_bits), ("BCDValue", bcd),
                ("IsTransmitting", "false"), ("RequestedBytes", requested_bytes),
                ("PacketType", "query"), ("RPiUpdateLink", "n/a"), ("CheckSumMD5", checksum)]
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<OvaWinPacket>"]
    lines += [f"    <{tag}>{text}</{tag}>" for tag, text in elements]
    return ("\n".join(lines + ["</OvaWinPacket>"]) + "\n").encode()


def register_consoles(station, address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, PORT))
    s.settimeout(0.5)
    for k in range(1, CONSOLES + 1):
        s.sendto(console_packet(k), (station, PORT))
        try:
            s.recv(65536)
        except socket.timeout:
            print(f"page_clients: console {k} got no answer", file=sys.stderr)
    s.close()


def flood(station, addresses):
    selector = selectors.DefaultSelector()

    def connect(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((address, 0))
        s.setblocking(False)
        s.connect_ex((station, STATUS_PORT))
        selector.register(s, selectors.EVENT_WRITE, address)

    for i in range(CLIENTS):
        connect(addresses[i % len(addresses)])
    while True:
        for key, events in selector.select():
            s, address = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(REQUEST * PIPELINED)
                    selector.modify(s, selectors.EVENT_READ, address)
                    continue
                except OSError:
                    data = b""
            else:
                try:
                    data = s.recv(1 << 20)
                except OSError:
                    data = b""
            if not data:
                selector.unregister(s)
                s.close()
                connect(address)


def main():
    station, consoles_address, *http_addresses = sys.argv[1:]
    register_consoles(station, consoles_address)
    flood(station, http_addresses)


if __name__ == "__main__":
    main()
