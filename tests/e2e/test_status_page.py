"""The status page of the built station, seen from the consoles' link: the
JSON, the metrics and the page in a real browser follow a console and the
PTT input; hostile HTTP clients hold neither the relays nor the consoles."""

import contextlib
import http.server
import json
import os
import re
import select
import signal
import socket
import threading
import time
import unittest

from station_harness import (
    CHROMIUM, CONSOLE_IPS, RED, RESET, STATION_IP, STATUS_PORT, T, TIMEOUT, HttpAnswer,
    SessionTest, artifact_path, http_request, run_browser, set_up_link, status_json, wait_for_status,
    xml_packet)

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "status.md")

# The relays of the documented example: relay 1 for transmit, relay 4 on.
REQUESTED_BYTES = "T**A************"
REQUESTED_BITS = "0001000000000000"

# Far more than a pass (about 10 ms), far less than anything a held loop
# would take: a client's time-out is 3 s.
SWITCH_WITHIN = 1.0  # seconds


def setUpModule():
    SessionTest.link = set_up_link("status")


def documented_example():
    with open(DOC) as f:
        text = f.read()
    return json.loads(re.search(r"```json\n(.*?)```", text, re.S).group(1))


def shape(value):
    """The keys and types of a JSON value, lists by their first element."""
    if isinstance(value, dict):
        return {key: shape(item) for key, item in value.items()}
    if isinstance(value, list):
        return [shape(value[0])] if value else []
    return type(value).__name__


def metric(text, name):
    match = re.search(rf"^{name} (\S+)$", text, re.M)
    return match and match.group(1)


class StatusTest(SessionTest):

    def registered_console(self, name="CONSOLE-A"):
        """A console that holds relay 1 for transmit and has relay 4 on."""
        console = self.console(CONSOLE_IPS[0], name, 12060)
        console.send_packet(RequestedBytes=REQUESTED_BYTES, RequestedBits=REQUESTED_BITS)
        self.assertIsNotNone(console.receive(), "no answer to the console")
        return console


class StatusPage(StatusTest):

    def test_json_follows_a_console_and_ptt_as_documented(self):
        station = self.start_station()
        console = self.registered_console()
        station.gpio.key_ptt(True)
        self.assertEqual("1001000000000000", station.gpio.wait_relays("1001000000000000"))

        served = wait_for_status(self.link, lambda s: s["ptt"])
        example = documented_example()
        self.assertEqual(shape(example), shape(served))
        self.assertEqual([example[k] for k in ("ptt", "band", "relays", "update")],
                         [served[k] for k in ("ptt", "band", "relays", "update")])
        keep = ("number", "name", "address", "radio", "mode")
        self.assertEqual([{k: c[k] for k in keep} for c in example["consoles"]],
                         [{k: c[k] for k in keep} for c in served["consoles"]])
        self.assertEqual(("", STATION_IP, "2.2.0", "simulated (gpio.sim)"),
                         tuple(served["station"][k] for k in ("name", "address", "version",
                                                              "board")))
        # The log without colour codes, the answer among its lines.
        self.assertFalse([line for line in served["log"] if "\x1b" in line or "\r" in line])
        answer = re.compile(r"\d\d:\d\d:\d\d\.\d{3} OvaRPi T\*\*A\*{12} 0001000000000000 15 Rx r1 "
                            r"SENT assign on 13066 to CONSOLE-A at 10\.213\.0\.2")
        self.assertTrue([line for line in served["log"] if answer.fullmatch(line)], served["log"])

        metrics = http_request(self.link, "/metrics")
        self.assertEqual(200, metrics.status)
        text = metrics.body.decode()
        self.assertEqual(("1", "1", "2", "1"),
                         tuple(metric(text, name) for name in (
                             "zudizeriz_packets_answered_total", "zudizeriz_consoles",
                             "zudizeriz_relays_on", "zudizeriz_ptt")))
        # The station hears its own beacon too (one goes out at start), and
        # counts it nowhere: the one datagram received is the console's.
        counters = ("zudizeriz_packets_received_total", "zudizeriz_packets_rejected_total",
                    "zudizeriz_beacons_received_total")
        self.assertEqual(("1", "0", "0"), tuple(metric(text, name) for name in counters))

        # PTT released, then the console gives every relay up.
        station.gpio.key_ptt(False)
        released = wait_for_status(self.link, lambda s: not s["ptt"])
        self.assertEqual([False, False, False, True], [r["on"] for r in released["relays"][:4]])
        console.send_packet(RequestedBytes="*" * 16, RequestedBits="0" * 16)
        self.assertIsNotNone(console.receive())
        given_up = wait_for_status(self.link, lambda s: s["relays"][0]["owner"] is None)
        self.assertEqual([{"number": n, "on": False, "code": "*", "owner": None, "held": False,
                           "label": ""} for n in range(1, 17)], given_up["relays"])
        self.assertEqual(["CONSOLE-A"], [c["name"] for c in given_up["consoles"]])

        # Something that is no console packet is counted as rejected,
        # another Pi's beacon as a beacon (no beacon of the station's own
        # goes out while a console is registered), and a packet with a wrong
        # checksum for the console that sent it too.
        console.send(b"<garbage/>")
        console.send(xml_packet("OvaRPiBeacon", [("RPiNetName", "tower-pi"),
                                                 ("RPiIPAddress", "10.213.0.9")]).encode())
        console.send_packet(checksum="0" * 32)
        station.log.wait_for("Received CheckSumMD5 from Console failed in packet 0 / 1")
        station.log.settle(0.3)
        text = http_request(self.link, "/metrics").body.decode()
        self.assertEqual(("5", "2", "1"), tuple(metric(text, name) for name in counters))
        self.assertEqual([1], [c["checksumFailures"] for c in status_json(self.link)["consoles"]])

    def test_methods_paths_and_hostile_names(self):
        self.start_station()
        hostile = "<script>alert('x')</script>&\""
        self.registered_console(name=hostile)
        cases = (
            ("GET", "/", 200, "text/html; charset=utf-8"),
            ("HEAD", "/", 200, "text/html; charset=utf-8"),
            ("GET", "/status.json", 200, "application/json"),
            ("GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"),
            ("GET", "/nothing", 404, "text/plain; charset=utf-8"),
            ("POST", "/", 405, "text/plain; charset=utf-8"),
            ("PUT", "/status.json", 405, "text/plain; charset=utf-8"),
            ("DELETE", "/", 405, "text/plain; charset=utf-8"),
        )
        for method, path, status, content_type in cases:
            with self.subTest(method=method, path=path):
                answer = http_request(self.link, path, method)
                self.assertEqual((status, content_type),
                                 (answer.status, answer.headers.get("content-type")))
                if method == "HEAD":
                    self.assertEqual(b"", answer.body)
                if status == 405:
                    self.assertEqual("GET, HEAD", answer.headers.get("allow"))

        page = http_request(self.link, "/").body.decode()
        self.assertNotRegex(page, r"(src|href)=\"?(https?:)?//", "the page loads nothing")
        body = http_request(self.link, "/status.json").body
        self.assertNotIn(b"<script>", body)
        self.assertIn(b"\\u003cscript\\u003e", body)
        status = json.loads(body)
        self.assertEqual(hostile, status["consoles"][0]["name"])
        self.assertEqual(hostile, status["relays"][0]["owner"])

    @unittest.skipUnless(CHROMIUM, "Debian's chromium is not installed")
    def test_a_browser_shows_the_console_on_its_relay(self):
        station = self.start_station(extra_config="    <BandNames>15=70 cm</BandNames>\n"
                                              "    <RelayLabel2>40 m &lt;beam&gt;</RelayLabel2>\n")
        name = "CONSOLE-<b>A</b>"
        self.registered_console(name=name)
        station.gpio.key_ptt(True)
        station.gpio.wait_relays("1001000000000000")
        url = f"http://{STATION_IP}:{STATUS_PORT}/"

        dom = run_browser(self.link, url, "--dump-dom")
        tiles = dict(re.findall(r'<div class="relay (?:on|off)" id="relay-(\d+)">(.*?)</div></div>',
                                dom))
        self.assertEqual([str(n) for n in range(1, 17)], list(tiles))
        escaped = "CONSOLE-&lt;b&gt;A&lt;/b&gt;"
        for number in ("1", "4"):
            self.assertIn('<span class="state">on</span>', tiles[number])
            self.assertTrue(tiles[number].endswith(f'<div class="owner">{escaped}'), tiles[number])
        self.assertIn('<span class="state">off</span>', tiles["2"])
        self.assertTrue(tiles["2"].endswith('<div class="label">40 m &lt;beam&gt;'), tiles["2"])
        self.assertIn('<div id="ptt" class="tx">TX</div>', dom)
        self.assertIn('<span id="bandname">\u00b7 70 cm</span>', dom)
        self.assertIn('<p id="legend">', dom)
        self.assertNotIn("<b>A</b>", dom)
        self.assertNotIn("<beam>", dom)

        screenshot = artifact_path("status_page.png")
        if os.path.exists(screenshot):
            os.remove(screenshot)
        run_browser(self.link, url, f"--screenshot={screenshot}")
        with open(screenshot, "rb") as f:
            self.assertEqual(b"\x89PNG", f.read(4))

    def test_the_page_starts_neutral(self):
        self.start_station()
        page = http_request(self.link, "/").body.decode()
        self.assertIn('<div id="ptt">\u2026</div>', page)
        self.assertIn('<span id="bandcode">\u2026</span>', page)
        self.assertNotRegex(page, r">\s*(RX|TX)\s*<", "no PTT state before the first answer")

    @unittest.skipUnless(CHROMIUM, "Debian's chromium is not installed")
    def test_a_station_that_stops_answering_greys_the_page(self):
        """The station's page, and a stand-in for the station that answers
        /status.json the given number of times (with the station's own
        document, PTT keyed), then only with 503."""
        station = self.start_station()
        self.registered_console()
        station.gpio.key_ptt(True)
        station.gpio.wait_relays("1001000000000000")
        page = http_request(self.link, "/").body
        document = http_request(self.link, "/status.json").body
        for answers, expected in (
                (0, r"Station not answering: no data yet"),
                (1, r"Station not answering: data [1-9]\d* s old"),
        ):
            with self.subTest(answers=answers):
                url = self.stand_in(page, document, answers)
                dom = run_browser(self.link, url, "--dump-dom")
                self.assertIn('<body class="stale">', dom)
                self.assertRegex(dom, f'<div id="stale">{expected}</div>')
                if answers:
                    self.assertIn('<div id="ptt" class="tx">TX</div>', dom)
                else:
                    self.assertIn('<div id="ptt">\u2026</div>', dom)
                if answers:
                    screenshot = artifact_path("status_page_stale.png")
                    run_browser(self.link, self.stand_in(page, document, answers),
                                f"--screenshot={screenshot}")

    def stand_in(self, page, document, answers):
        left = [answers]

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/":
                    body, status = page, 200
                elif self.path == "/status.json" and left[0] > 0:
                    left[0] -= 1
                    body, status = document, 200
                else:
                    body, status = b"", 503
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        with self.link.inside_consoles():
            server = http.server.ThreadingHTTPServer((CONSOLE_IPS[3], 0), Handler)
        thread = threading.Thread(target=server.serve_forever)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://{CONSOLE_IPS[3]}:{server.server_address[1]}/"

    def test_requests_answered_in_one_pass_share_one_document(self):
        station = self.start_station()
        self.registered_console()
        sockets = [self.link.tcp_connection(source=CONSOLE_IPS[1]) for _ in range(8)]
        self.addCleanup(lambda: [s.close() for s in sockets])

        def documents():
            text = http_request(self.link, "/metrics").body.decode()
            return int(metric(text, "zudizeriz_status_documents_total"))
        before = documents()
        # The station sees the eight requests at once, in one pass.
        os.kill(station.process.pid, signal.SIGSTOP)
        for s in sockets:
            s.sendall(b"GET /status.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        os.kill(station.process.pid, signal.SIGCONT)
        answers = []
        for s in sockets:
            chunks = []
            while chunk := s.recv(65536):
                chunks.append(chunk)
            answers.append(HttpAnswer(b"".join(chunks)))
        self.assertEqual([200] * 8, [a.status for a in answers])
        self.assertEqual(1, len({a.body for a in answers}))
        self.assertEqual(before + 1, documents())

    def test_status_port_off_and_busy(self):
        with self.subTest("StatusPort 0"):
            station = self.start_station(status_port=0)
            self.registered_console()
            self.assertFalse(self.link.tcp_listening_in_station(STATUS_PORT))
            station.stop()
        with self.subTest("StatusPort busy"):
            busy = self.link.tcp_listener_in_station(8081)
            self.addCleanup(busy.close)
            station = self.start_station(status_port=8081)
            station.log.wait_for(f"{RED}{T} Status page: TCP port 8081 cannot be opened; "
                                 f"Zudizeriz runs on without the page{RESET}")
            self.registered_console()
            station.stop()
        with self.subTest("StatusPort 8082"):
            self.start_station(status_port=8082)
            self.assertEqual(200, http_request(self.link, "/status.json", port=8082).status)


class HostileClients(StatusTest):

    def test_relays_and_consoles_are_served_whatever_the_clients_do(self):
        station = self.start_station()
        console = self.registered_console()

        def refused_or_closed(raw_request):
            """Sends `raw_request`; the status code of the answer, or None when
            the station closed the connection first."""
            s = self.link.tcp_connection(timeout=TIMEOUT)
            try:
                s.sendall(raw_request)
                return http_answer_status(s)
            except (ConnectionResetError, BrokenPipeError):
                return None
            finally:
                s.close()

        for what, raw, statuses in (
                ("1 MiB header", b"GET / HTTP/1.1\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n",
                 (None, 413, 414, 431)),
                ("POST", b"POST /status.json HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"
                         b"hello", (405,)),
                ("garbage", bytes(range(256)) * 4 + b"\r\n\r\n", (None, 400)),
        ):
            with self.subTest(what):
                self.assertIn(refused_or_closed(raw), statuses)

        # One client that sends a byte a second, from a host of its own, and
        # 100 idle connections from another.
        stop = threading.Event()
        slow = self.link.tcp_connection(source=CONSOLE_IPS[1])

        def drip():
            for byte in b"GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n":
                if stop.wait(1.0):
                    return
                try:
                    slow.send(bytes([byte]))
                except OSError:
                    return
        dripper = threading.Thread(target=drip)
        dripper.start()
        idle = [self.link.tcp_connection(source=CONSOLE_IPS[2], wait=False) for _ in range(100)]
        try:
            for keyed, relays in ((True, "1001000000000000"), (False, "0001000000000000"),
                                  (True, "1001000000000000"), (False, "0001000000000000")):
                with self.subTest("keyed" if keyed else "released"):
                    started = time.monotonic()
                    station.gpio.key_ptt(keyed)
                    self.assertEqual(relays, station.gpio.wait_relays(relays))
                    self.assertLess(time.monotonic() - started, SWITCH_WITHIN)
                    started = time.monotonic()
                    console.send_packet(RequestedBytes=REQUESTED_BYTES,
                                        RequestedBits=REQUESTED_BITS, station_ptt=keyed)
                    self.assertIsNotNone(console.receive(), "the console is not answered")
                    self.assertLess(time.monotonic() - started, SWITCH_WITHIN)
            # A host of the LAN still gets its page: one host holds at most
            # half of the connections.
            self.assertEqual(200, http_request(self.link, "/status.json").status)
        finally:
            stop.set()
            dripper.join()
            slow.close()
            for s in idle:
                s.close()
        # The page serves again once the idle connections are gone.
        self.assertEqual(200, http_request(self.link, "/").status)
        self.assertEqual(["CONSOLE-A"], [c["name"] for c in status_json(self.link)["consoles"]])


class ConnectionLimits(StatusTest):
    """More connections than the page takes, all at once: the extra ones are
    refused or closed, and the relays and the other hosts are served.

    The connections that get a place keep it: each sends a request's first
    line, then a byte of a header every half second, never its end (the
    station closes a connection after its answer, and one that is silent
    for 3 s). All at once means within the station's listen backlog (16,
    and the kernel takes one more): beyond it a connection waits for the
    client's next SYN, a second and more later."""

    def connections(self, sources):
        """One connection from each address of `sources`, all begun
        together; the sockets once connected, None for one refused."""
        pending = [self.link.tcp_connection(source=ip, wait=False) for ip in sources]
        self.addCleanup(lambda: [s.close() for s in pending])
        deadline = time.monotonic() + TIMEOUT
        sockets = []
        for s in pending:
            select.select([], [s], [], max(deadline - time.monotonic(), 0))
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                sockets.append(None)
                continue
            s.setblocking(True)
            sockets.append(s)
        return sockets

    @contextlib.contextmanager
    def holding(self, sockets):
        """The sockets hold their places while the block runs."""
        stop = threading.Event()

        def drip():
            while True:
                for s in sockets:
                    if s:
                        with contextlib.suppress(OSError):
                            s.send(b"a")
                if stop.wait(0.5):
                    return
        for s in sockets:
            if s:
                with contextlib.suppress(OSError):
                    s.sendall(b"GET /status.json HTTP/1.1\r\nX-Slow: ")
        dripper = threading.Thread(target=drip)
        dripper.start()
        try:
            yield
        finally:
            stop.set()
            dripper.join()

    def closed(self, sockets, within):
        """For each socket: True once the station refused or closed it
        (waiting up to `within` seconds in all), False while it is open."""
        deadline = time.monotonic() + within
        outcome = [s is None for s in sockets]
        while not all(outcome) and time.monotonic() < deadline:
            open_ = [s for s, done in zip(sockets, outcome) if not done]
            readable = select.select(open_, [], [], max(deadline - time.monotonic(), 0))[0]
            for s in readable:
                try:
                    ended = s.recv(65536, socket.MSG_PEEK) == b""
                except OSError:
                    ended = True
                if ended:
                    outcome[sockets.index(s)] = True
                else:  # an answer: not what the test expects, but open
                    s.recv(65536)
        return outcome

    def test_one_address_gets_eight_connections_and_the_rest_are_closed(self):
        station = self.start_station()
        self.registered_console()
        sockets = self.connections([CONSOLE_IPS[1]] * 16)
        with self.holding(sockets):
            outcome = self.closed(sockets, 2.0)
            self.assertEqual(8, outcome.count(True), outcome)
            # While that address holds what it may, another host gets its
            # page and PTT still reaches the T relay.
            self.assertEqual(200, http_request(self.link, "/").status)
            for keyed, relays in ((True, "1001000000000000"), (False, "0001000000000000")):
                started = time.monotonic()
                station.gpio.key_ptt(keyed)
                self.assertEqual(relays, station.gpio.wait_relays(relays))
                self.assertLess(time.monotonic() - started, SWITCH_WITHIN)
            self.assertEqual(outcome, self.closed(sockets, 0.1), "the held ones stay open")

    def test_sixteen_connections_at_most_from_all_addresses(self):
        station = self.start_station()
        # Sixteen connections from three addresses (none beyond its own
        # limit) hold every place.
        holders = self.connections([CONSOLE_IPS[1]] * 6 + [CONSOLE_IPS[2]] * 5 +
                                   [CONSOLE_IPS[3]] * 5)
        with self.holding(holders):
            # A seventeenth, begun after them, is not served while they
            # hold: refused, closed, or left waiting.
            late = self.connections([CONSOLE_IPS[0]])
            self.assertEqual([False] * 16, self.closed(holders, 0.5))
            if late[0]:
                late[0].sendall(b"GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n")
                late[0].settimeout(2.0)
                with contextlib.suppress(OSError):
                    self.assertNotIn(b"HTTP/1.1 200", late[0].recv(65536))
            # All gone at once, as the station sees it: its next pass finds
            # every place free.
            os.kill(station.process.pid, signal.SIGSTOP)
            for s in holders:
                s.close()
            os.kill(station.process.pid, signal.SIGCONT)
        # Once they are gone, the page serves again at once.
        self.assertEqual(200, http_request(self.link, "/status.json").status)


def http_answer_status(s):
    """The status code of the answer on `s`, or None when it closes first."""
    s.settimeout(TIMEOUT)
    data = b""
    while b"\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return None
        data += chunk
    return int(data.split()[1])


if __name__ == "__main__":
    unittest.main()
