// The status page as the browser gets it. Everything it needs is here: a
// shack LAN is often offline. The script reads /status.json once a second
// and writes every text with textContent, never as markup.
#include "status/status_page.h"

// Holds the whole status page as one raw string literal: its markup, its styles and its script.
// refresh() fetches the status document and aborts after three seconds. A good answer goes to
// show(), which rebuilds the relay tiles, console rows, guard line and log from scratch, and then
// the stale mark is cleared. A network error, a non-2xx status or the timeout calls stale()
// instead, which greys the page and gives the age of the last good data. Each poll is scheduled
// one second after the previous one ends, so polls never overlap. The log follows new lines only
// while the reader is within four pixels of its end.
const char* const kStatusPageHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zudizeriz</title>
<style>
body { font-family: sans-serif; margin: 1em; background: #f4f4f0; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .3em 0; }
h2 { font-size: 1.1em; margin: 1.2em 0 .4em 0; }
#station { color: #555; }
#top { display: flex; gap: 1em; align-items: center; margin: .8em 0; }
#ptt { font-size: 3em; font-weight: bold; padding: .1em .6em; border-radius: .2em;
       background: #888; color: #fff; min-width: 2.5em; text-align: center; }
#ptt.rx { background: #2a7a2a; }
#ptt.tx { background: #c01818; }
#band { font-size: 1.6em; }
#bandname { color: #555; }
#stale { color: #c01818; font-weight: bold; font-size: 1.3em; }
body.stale main { filter: grayscale(1); opacity: .45; }
body.stale #stale { background: #fff; padding: .2em .5em; border: 2px solid #c01818; }
#guards { display: flex; gap: .6em; align-items: center; margin: .4em 0 .8em 0; }
#guards .guard { border: 2px solid #999; border-radius: .3em; padding: .2em .5em; background: #fff; }
#guards .guard.active { border-color: #c01818; background: #ffd0d0; font-weight: bold; }
#guards .settings { color: #555; font-size: .9em; }
#relays { display: grid; grid-template-columns: repeat(8, minmax(6em, 1fr)); gap: .4em; }
.relay { border: 2px solid #999; border-radius: .3em; padding: .3em; background: #fff; }
.relay.on { border-color: #c07000; background: #ffe2a8; }
.relay .number { font-weight: bold; }
.relay .state { float: right; font-weight: bold; }
.relay .code { font-family: monospace; font-size: 1.3em; }
.relay .owner { font-size: .85em; color: #444; overflow-wrap: anywhere; min-height: 1.2em; }
.relay .held { font-size: .8em; color: #c01818; font-weight: bold; }
.relay .label { font-size: .85em; font-weight: bold; overflow-wrap: anywhere; }
#legend { font-size: .85em; color: #444; margin: .4em 0 0 0; }
#legend code { font-size: 1.1em; }
table { border-collapse: collapse; background: #fff; }
th, td { border: 1px solid #bbb; padding: .2em .5em; text-align: left; }
#log { background: #111; color: #ddd; padding: .5em; font-size: .8em; max-height: 30em;
       overflow: auto; white-space: pre-wrap; overflow-wrap: anywhere; }
</style>
</head>
<body>
<h1>Zudizeriz on <span id="host">…</span></h1>
<div id="stale"></div>
<main>
<div id="station"></div>
<div id="top"><div id="ptt">…</div><div id="band">Band <span id="bandcode">…</span>
<span id="bandname"></span></div></div>
<div id="guards" hidden></div>
<h2>Relays</h2>
<div id="relays"></div>
<p id="legend">Codes: <code>T</code>, <code>J</code>, <code>K</code> on while transmitting
(PTT keyed); <code>R</code> on while receiving; any other letter follows the console's bit;
<code>*</code> free, no console holds it. <b>held</b>: kept at its level while transmitting
(HotSwitchGuard), switched when PTT is released.</p>
<h2>Consoles</h2>
<table><thead><tr><th>#</th><th>Name</th><th>Address</th><th>Radio</th><th>Mode</th>
<th>Last heard</th><th>Disconnect in</th><th>Checksum failures</th></tr></thead>
<tbody id="consoles"></tbody></table>
<h2>Update</h2>
<div id="update"></div>
<h2>Log</h2>
<pre id="log"></pre>
</main>
<script>
"use strict";
function element(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function show(s) {
  const st = s.station;
  document.getElementById("host").textContent = st.host;
  document.getElementById("station").textContent =
    "Address " + st.address + "  \u00b7  version " + st.version + "  \u00b7  up " + st.uptime +
    " s  \u00b7  GPIO " + st.board + (st.name ? "  \u00b7  serves only " + st.name : "");
  const ptt = document.getElementById("ptt");
  ptt.textContent = s.ptt ? "TX" : "RX";
  ptt.className = s.ptt ? "tx" : "rx";
  document.getElementById("bandcode").textContent = s.band;
  showGuards(s.guards);
  document.getElementById("bandname").textContent = s.bandName ? "\u00b7 " + s.bandName : "";
  const relays = [];
  for (const r of s.relays) {
    const tile = element("div", r.on ? "relay on" : "relay off");
    tile.id = "relay-" + r.number;
    tile.append(element("span", "number", "#" + r.number),
                element("span", "state", r.on ? "on" : "off"), element("div", "code", r.code),
                element("div", "owner", r.owner === null ? "" : r.owner));
    if (r.label) tile.append(element("div", "label", r.label));
    if (r.held) tile.append(element("div", "held", "held"));
    relays.push(tile);
  }
  document.getElementById("relays").replaceChildren(...relays);
  const rows = [];
  for (const c of s.consoles) {
    const row = element("tr");
    for (const v of [c.number, c.name, c.address, c.radio, c.mode, c.lastHeard + " s",
                     c.disconnectIn + " s", c.checksumFailures]) {
      row.append(element("td", "", String(v)));
    }
    rows.push(row);
  }
  document.getElementById("consoles").replaceChildren(...rows);
  document.getElementById("update").textContent = s.update;
  const log = document.getElementById("log");
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.textContent = s.log.join("\n");
  if (atEnd) log.scrollTop = log.scrollHeight;
}
// When the station stops answering, the whole page turns grey under a line
// that says how old its data is: a page that looks live must be live.
let lastData = null;
function stale() {
  document.body.className = "stale";
  document.getElementById("stale").textContent = lastData === null
    ? "Station not answering: no data yet"
    : "Station not answering: data " + Math.round((Date.now() - lastData) / 1000) + " s old";
}
// The TX inhibit and the PTT sequencer, when the station has them.
function showGuards(g) {
  const box = document.getElementById("guards");
  box.hidden = !g;
  if (!g) return;
  const parts = [];
  const settings = [];
  if (g.txInhibit) {
    parts.push(element("span", g.txInhibit.active ? "guard active" : "guard",
                       g.txInhibit.active ? "TX inhibited" : "TX not inhibited"));
    settings.push("inhibit BCM " + g.txInhibit.pin + " active " + g.txInhibit.activeLevel +
                  ", settle " + g.txInhibit.settleMs + " ms");
  }
  if (g.pttOut) {
    parts.push(element("span", g.pttOut.active ? "guard active" : "guard",
                       "PTT out " + (g.pttOut.active ? "keyed" : "off")),
               element("span", "guard", g.state));
    settings.push("PTT out BCM " + g.pttOut.pin + " active " + g.pttOut.activeLevel +
                  ", lead " + g.pttOut.leadMs + " ms, tail " + g.pttOut.tailMs + " ms");
  }
  settings.push(g.sequencedTransmissions + " sequenced, " + g.changesHeld + " held, " +
                g.inhibitedSeconds.toFixed(1) + " s inhibited");
  parts.push(element("span", "settings", settings.join("  \u00b7  ")));
  box.replaceChildren(...parts);
}
async function refresh() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 3000);
  try {
    const answer = await fetch("/status.json", {cache: "no-store", signal: abort.signal});
    if (!answer.ok) throw new Error(answer.status);
    show(await answer.json());
    lastData = Date.now();
    document.body.className = "";
    document.getElementById("stale").textContent = "";
  } catch (e) {
    stale();
  }
  clearTimeout(timer);
  setTimeout(refresh, 1000);
}
refresh();
</script>
</body>
</html>
)html";
