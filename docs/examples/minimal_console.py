#!/usr/bin/env python3
"""Minimal zudizeriz console, written from docs/protocol.md alone: a proof that the document is enough.

Sends one OvaWinPacket, prints the station's OvaRPiPacket answer as Name=value
lines plus checksum=ok|bad; with --listen prints whatever else arrives.
"""
import argparse, hashlib, select, socket, sys, time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

STATION_PORT = 13066          # §2: answers come back to *this* port on our address
BCD = 15                      # we have no radio: send the "open inputs" band code (guess)


def md5(*parts):
    return hashlib.md5("".join(parts).encode("utf-8")).hexdigest()


def build_packet(a, ptt):
    """§3.1: all fourteen elements, each with text; checksum as in §4."""
    fields = [("ConsoleNetName", a.name), ("LogPort", str(a.log_port)),
              ("WinVersion", "2.2.0"), ("Source", "Auto/BCD"),
              ("ConsoleDisconnect", "60"), ("RadioNr", "1"), ("RPiNr", "1"),
              ("RequestedBits", a.requested_bits), ("BCDValue", str(BCD)),
              ("IsTransmitting", "false"), ("RequestedBytes", a.requested_bytes),
              ("PacketType", "query"), ("RPiUpdateLink", "n/a"),
              ("CheckSumMD5", md5(a.requested_bytes, a.requested_bits, str(BCD), str(ptt)))]
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<OvaWinPacket>"]
    lines += ["    <%s>%s</%s>" % (n, escape(v), n) for n, v in fields]
    lines += ["</OvaWinPacket>", ""]
    return "\n".join(lines).encode("utf-8")


def parse(data):
    """Return (root tag, [(name, text), ...]) or None if not XML."""
    try:
        root = ET.fromstring(data.split(b"\0", 1)[0])
    except ET.ParseError:
        return None
    return root.tag, [(c.tag, c.text or "") for c in root]


def checksum_ok(fields):
    """§4, station to console: AssignedBytes+AssignedBits+BCDValue+IsTx(1/0)."""
    f = dict(fields)
    try:
        bcd = str(int(f.get("BCDValue", "")))
    except ValueError:
        return False
    text = (f.get("AssignedBytes", "") + f.get("AssignedBits", "") + bcd
            + ("1" if f.get("IsTx") == "true" else "0"))
    return md5(text) == f.get("CheckSumMD5")


def udp(addr, port, broadcast=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if broadcast:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((addr, port))
    return s


def show(fields):
    for name, value in fields:
        print("%s=%s" % (name, value))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("station_ip")
    p.add_argument("--bind", required=True, help="this console's own IPv4 address")
    p.add_argument("--name", required=True)
    p.add_argument("--requested-bytes", required=True)
    p.add_argument("--requested-bits", required=True)
    p.add_argument("--log-port", type=int, default=12060)
    p.add_argument("--station-ptt", type=int, choices=(0, 1), default=0)
    p.add_argument("--timeout", type=float, default=1.0)
    p.add_argument("--listen", type=float, default=0.0)
    a = p.parse_args()
    if len(a.requested_bytes) != 16 or not a.requested_bytes.isascii():
        p.error("--requested-bytes needs 16 ASCII characters")
    if len(a.requested_bits) != 16 or set(a.requested_bits) - set("01"):
        p.error("--requested-bits needs 16 characters 0/1")
    if not a.name or not 1 <= a.log_port <= 65535:
        p.error("--name must not be empty, --log-port must be 1..65535")

    try:
        main_sock = udp(a.bind, STATION_PORT, broadcast=True)   # answers + updates
        socks = [main_sock]
        if a.listen > 0:
            socks.append(udp(a.bind, a.log_port))              # RadioInfo
            socks.append(udp("0.0.0.0", STATION_PORT, True))   # beacons (broadcast)
    except OSError as e:
        print("cannot open sockets: %s" % e, file=sys.stderr)
        return 1

    answer, ptt = None, a.station_ptt
    for attempt in range(2):                 # §4/§9.6: retry once with other PTT
        main_sock.sendto(build_packet(a, ptt), (a.station_ip, STATION_PORT))
        deadline = time.monotonic() + a.timeout
        while answer is None and (left := deadline - time.monotonic()) > 0:
            if not select.select([main_sock], [], [], left)[0]:
                break
            data, src = main_sock.recvfrom(65535)
            got = parse(data)
            if got and got[0] == "OvaRPiPacket" and src[0] == a.station_ip:
                answer = got[1]
        if answer is not None:
            break
        ptt = 1 - ptt
    if answer is None:
        print("no answer from %s" % a.station_ip, file=sys.stderr)
        return 1
    show(answer)
    good = checksum_ok(answer)
    print("checksum=%s" % ("ok" if good else "bad"))
    sys.stdout.flush()

    end = time.monotonic() + a.listen
    while (left := end - time.monotonic()) > 0:
        for s in select.select(socks, [], [], left)[0]:
            data, src = s.recvfrom(65535)
            got = parse(data)
            if got is None or (s is socks[-1] and got[0] != "OvaRPiBeacon"):
                continue  # the wildcard socket may catch unicast meant for others
            print("--- %s" % got[0])
            show(got[1])
            if got[0] == "OvaRPiPacket":
                print("checksum=%s" % ("ok" if checksum_ok(got[1]) else "bad"))
            sys.stdout.flush()
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
