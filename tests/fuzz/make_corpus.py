#!/usr/bin/env python3
"""Writes the starting corpus of the fuzz targets into corpus/<target>/.

fuzz_datagram inputs are one control byte and one datagram. The control
byte: bits 0-1 the sender (127.0.0.2 + n), bits 2-4 the clock step before
the pass (steps 0, 0, 0, 1, 1, 16, 61 and 2^31 seconds), bit 5 flips PTT,
bit 6 changes the band inputs, bit 7 puts a pass that hears nothing first.
The input that builds a station also picks its configuration with bit 7:
open to every console (verbose) when clear, only CONSOLE-A when set.
Files are named in the order that tells a story on one station: consoles
come, share relays, send odd packets, go. Inputs found by fuzzing are kept
beside them under names of their own (see scripts/fuzz).

Run it again after changing a starting input; it rewrites only start-* files.
"""

import glob
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from station_harness import (  # noqa: E402
    CONSOLE_ELEMENTS, beacon_packet, console_packet, md5, radio_info_packet, station_packet,
    xml_packet)

STEP = {0: 0, 1: 3, 16: 5, 61: 6, "far": 7}


def control(sender=0, step=0, ptt=False, bcd=False, idle=False):
    return bytes([sender | STEP[step] << 2 | ptt << 5 | bcd << 6 | idle << 7])


def console(name="CONSOLE-A", keyed=False, checksum=None, leave_out=(), empty=(), **elements):
    """An OvaWinPacket as a console sends it, with its checksum formed for the
    station's PTT state `keyed` unless given."""
    fields = dict(CONSOLE_ELEMENTS, ConsoleNetName=name, Source="Auto/BCD")
    fields.update(elements)
    if checksum is None:
        checksum = md5(fields["RequestedBytes"] + fields["RequestedBits"] + fields["BCDValue"] +
                       ("1" if keyed else "0"))
    items = [(k, v) for k, v in fields.items() if k not in leave_out]
    if "CheckSumMD5" not in leave_out:
        items.append(("CheckSumMD5", checksum))
    # Character references such as &#27; are written as given.
    text = xml_packet("OvaWinPacket", items).replace("&amp;#", "&#")
    for element in empty:
        start = text.index(f"<{element}>") + len(element) + 2
        end = text.index(f"</{element}>")
        text = text[:start] + text[end:]
    return text.encode()


A = dict(RequestedBytes="TRA*************", RequestedBits="0010000000000000", BCDValue="7")
B = dict(RequestedBytes="**AB***J********", RequestedBits="0011000000000000", BCDValue="7")
LINK = "http://updates.example.invalid/bandix/zudizeriz-2.3.0.zip"

DATAGRAMS = [
    ("console-every-element", control(0), console(**A)),
    ("console-again-confirm", control(0, step=1), console(**A)),
    ("second-console-shares", control(1), console("CONSOLE-B", LogPort="12061", **B)),
    ("first-console-sees-network", control(0, step=1), console(**A)),
    ("ptt-keyed", control(0, ptt=True), console(keyed=True, IsTransmitting="true", **A)),
    ("ptt-released", control(1, ptt=True), console("CONSOLE-B", LogPort="12061", **B)),
    ("band-change", control(0, bcd=True), console(**A)),
    ("quiet-pass-first", control(0, idle=True), console(**A)),
    ("same-name-other-logport", control(0), console(LogPort="12070", **A)),
    ("same-name-other-rpinr", control(0), console(RPiNr="2", **A)),
    ("radio-change", control(0), console(RadioNr="2", **A)),
    ("give-back-outputs", control(0), console(RequestedBytes="*" * 16, RequestedBits="0" * 16,
                                              BCDValue="7")),
    ("manual-source", control(2), console("CONSOLE-C", Source="Manual", **A)),
    ("update-link", control(0), console(RPiUpdateLink=LINK, **A)),
    ("update-link-no-slash", control(0), console(RPiUpdateLink="zudizeriz-2.3.0.zip", **A)),
    ("update-link-capital-zip", control(0), console(RPiUpdateLink=LINK.upper(), **A)),
    ("update-link-option", control(0), console(RPiUpdateLink="-O/etc/rc.local.zip", **A)),
    ("update-link-empty-name", control(3),
     console("", RPiUpdateLink=LINK, empty=("ConsoleNetName",), leave_out=("CheckSumMD5",), **A)),
    ("update-link-bad-checksum", control(3), console("CONSOLE-D", RPiUpdateLink=LINK,
                                                     checksum="0" * 32, **A)),
    ("update-link-while-keyed", control(0, ptt=True),
     console(keyed=True, RPiUpdateLink=LINK, IsTransmitting="true", **A)),
    ("update-link-after-release", control(0, ptt=True), console(**A)),
    ("no-checksum", control(1), console("CONSOLE-B", LogPort="12061", leave_out=("CheckSumMD5",),
                                        **B)),
    ("empty-checksum", control(1), console("CONSOLE-B", LogPort="12061", empty=("CheckSumMD5",),
                                           **B)),
    ("wrong-checksum", control(1), console("CONSOLE-B", LogPort="12061", checksum="f" * 32, **B)),
    ("empty-console-name", control(2), console("", empty=("ConsoleNetName",), **A)),
    ("no-console-name", control(2), console(leave_out=("ConsoleNetName",), **A)),
    ("only-console-name", control(2), xml_packet("OvaWinPacket", [("ConsoleNetName", "BARE")])
     .encode()),
    ("disconnect-zero", control(2), console("CONSOLE-C", ConsoleDisconnect="0", **A)),
    ("disconnect-no-digits", control(2), console("CONSOLE-C", ConsoleDisconnect="soon", **A)),
    ("disconnect-one", control(2), console("CONSOLE-C", ConsoleDisconnect="1", **A)),
    ("disconnect-huge", control(2), console("CONSOLE-C", ConsoleDisconnect="2147483647", **A)),
    ("disconnect-back-to-60", control(2), console("CONSOLE-C", **A)),
    ("escape-in-name", control(2), console("EVIL&#27;[2J&#7;", **A)),
    ("controls-everywhere", control(3),
     console("N&#9;&#10;&#13;", LogPort="1&#27;", WinVersion="&#127;", Source="Auto/BCD&#27;",
             RadioNr="&#1;", RPiNr="&#8;", PacketType="&#27;[31m", leave_out=("CheckSumMD5",),
             **A)),
    ("short-request", control(3), console("ODD", RequestedBytes="A", RequestedBits="1",
                                          BCDValue="7")),
    ("empty-request", control(3), console("ODD", RequestedBytes="", RequestedBits="",
                                          BCDValue="7", leave_out=("CheckSumMD5",))),
    ("long-request", control(3), console("ODD", RequestedBytes="B" * 300, RequestedBits="1" * 300,
                                         BCDValue="7")),
    ("markup-request", control(3), console("ODD", RequestedBytes="&<>\"'",
                                           RequestedBits="11111", BCDValue="7",
                                           leave_out=("CheckSumMD5",))),
    ("utf8-request", control(3), console("ODD", RequestedBytes="ÄÖÜ" * 3, RequestedBits="1" * 16,
                                         BCDValue="7", leave_out=("CheckSumMD5",))),
    ("bcd-out-of-range", control(3),
     console("ODD", BCDValue="-99999999999", RequestedBytes="*" * 16, RequestedBits="0" * 16,
             leave_out=("CheckSumMD5",))),
    ("repeated-elements", control(3),
     b"<OvaWinPacket><ConsoleNetName>TWICE</ConsoleNetName><ConsoleNetName>X</ConsoleNetName>"
     b"<RequestedBytes>A</RequestedBytes><RequestedBytes>B</RequestedBytes></OvaWinPacket>"),
    ("beacon-other-pi", control(0), xml_packet("OvaRPiBeacon", [
        ("RPiNetName", "other-pi"), ("RPiIPAddress", "10.0.0.9"),
        ("RPiMACAddress", "02:00:00:00:00:09"), ("RPiVersion", "2.2.0")]).encode()),
    ("beacon-own", control(0), xml_packet("OvaRPiBeacon", [
        ("RPiNetName", "fuzz-pi"), ("RPiIPAddress", "127.0.0.1")]).encode()),
    ("beacon-empty", control(0), b"<OvaRPiBeacon></OvaRPiBeacon>"),
    ("beacon-escape", control(0), xml_packet("OvaRPiBeacon", [
        ("RPiNetName", "pi&#27;]0;title&#7;"), ("RPiIPAddress", "1&#27;[2J")])
     .replace("&amp;#", "&#").encode()),
    ("beacon-harness", control(1), beacon_packet()),
    ("station-answer-echo", control(0), station_packet(
        assigned_bytes="TRA*************", assigned_bits="0010000000000000", packet_type="assign")),
    ("radio-info", control(0), radio_info_packet()),
    ("nine-bytes", control(0), b"<a>12</a>"),
    ("ten-bytes-not-xml", control(0), b"0123456789"),
    ("zero-byte-inside", control(0), console(**A)[:40] + b"\0" + console(**A)[40:]),
    ("truncated", control(0), console(**A)[:-20]),
    ("deep-nesting", control(0), b"<a>" * 1300),
    ("cdata-and-comment", control(2), b"<!-- c --><OvaWinPacket><ConsoleNetName><![CDATA[CD]]>"
                                      b"</ConsoleNetName></OvaWinPacket>"),
    ("quiet-16s", control(0, step=16), b""),
    ("release-61s", control(0, step=61), b""),
    ("far-future", control(0, step="far"), b""),
]
DATAGRAMS += [(f"zz-churn-{i:02}", control(i % 4), console(f"CHURN-{i:02}", **B))
              for i in range(32)]
DATAGRAMS.append(("zz-churn-release", control(0, step=61), b""))
DATAGRAMS.append(("zz-churn-back", control(1), console("CHURN-01", **B)))

CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<Bandixconfig>
{}</Bandixconfig>
"""


def config(*elements):
    return CONFIG.format("".join(f"    {e}\n" for e in elements)).encode()


CONFIGS = [
    ("typical", config("<StationName></StationName>", "<RPiPort>13066</RPiPort>",
                       "<Bandixverbose>off</Bandixverbose>")),
    ("restricted-verbose", config("<StationName>SHACK-PC</StationName>",
                                  "<RPiPort>14000</RPiPort>", "<Bandixverbose>ON</Bandixverbose>")),
    ("port-only", config("<RPiPort>20000</RPiPort>")),
    ("port-edges", config("<RPiPort>1023</RPiPort>", "<RPiPort>1024</RPiPort>")),
    ("port-high", config("<RPiPort>65353</RPiPort>")),
    ("port-huge", config("<RPiPort>99999999999999999999</RPiPort>")),
    ("port-negative", config("<RPiPort>-13066</RPiPort>")),
    ("port-digits-then-letters", config("<RPiPort>12abc</RPiPort>")),
    ("port-blank", config("<RPiPort>  +14000</RPiPort>", "<Bandixverbose> ON</Bandixverbose>")),
    ("empty-elements", config("<StationName/>", "<RPiPort/>", "<Bandixverbose/>")),
    ("entities-in-name", config("<StationName>A&amp;B&#27;[2J</StationName>")),
    ("empty-file", b""),
    ("not-xml", b"RPiPort=13066\n"),
    ("other-root", b"<Config><RPiPort>13066</RPiPort></Config>"),
    ("truncated", config("<StationName>X</StationName>", "<RPiPort>13066</RPiPort>")[:60]),
    ("bom-and-comment", b"\xef\xbb\xbf<!-- shack --><Bandixconfig><RPiPort>13066</RPiPort>"
                        b"</Bandixconfig>"),
    ("verbose-and-guard-lowercase", config("<StationName>SHACK</StationName>",
                                           "<RPiPort>13066</RPiPort>",
                                           "<Bandixverbose>on</Bandixverbose>",
                                           "<HotSwitchGuard>on</HotSwitchGuard>")),
    ("guard-on-quiet", config("<RPiPort>13066</RPiPort>", "<Bandixverbose>OFF</Bandixverbose>",
                              "<HotSwitchGuard>ON</HotSwitchGuard>")),
    ("guard-other-words", config("<Bandixverbose>On</Bandixverbose>",
                                 "<HotSwitchGuard>true</HotSwitchGuard>")),
    ("guard-first-counts", config("<HotSwitchGuard>off</HotSwitchGuard>",
                                  "<HotSwitchGuard>ON</HotSwitchGuard>",
                                  "<Bandixverbose>ON</Bandixverbose>")),
    ("guard-spaced", config("<HotSwitchGuard> ON</HotSwitchGuard>",
                            "<Bandixverbose>on </Bandixverbose>")),
    ("values-in-markup", config("<StationName><![CDATA[CD]]></StationName>",
                                "<Bandixverbose><b>ON</b></Bandixverbose>",
                                "<HotSwitchGuard><!-- c -->on</HotSwitchGuard>")),
    ("port-beyond-int", config("<RPiPort>4294981362</RPiPort>")),
]


def write(target, entries):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for old in glob.glob(os.path.join(folder, "start-*")):
        os.remove(old)
    for i, (name, data) in enumerate(entries):
        with open(os.path.join(folder, f"start-{i:03}-{name}"), "wb") as f:
            f.write(data)


def main():
    write("fuzz_datagram", [(name, ctl + datagram) for name, ctl, datagram in DATAGRAMS])
    write("fuzz_config", CONFIGS)


if __name__ == "__main__":
    main()
