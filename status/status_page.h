// The read-only status page: an HTTP server inside the station, on the port
// StatusPort names. While nobody is connected, its one descriptor joins the
// receive wait of the loop, so that a new client is served at once; after
// each run it rests, 200 times as long as the run took, so that it takes at
// most 0.5 % of the loop's time however hard its clients push.
// Its work runs inside the pass that the loop gives it: no thread of its
// own, and nothing to do while nobody looks.
#ifndef ZUDIZERIZ_STATUS_STATUS_PAGE_H
#define ZUDIZERIZ_STATUS_STATUS_PAGE_H

// Starts keeping the lines that the station prints, for the page's log:
// called before the start-up, whose lines the page shows too.
void keepLogForStatusPage();

// Opens the page on OvaRPi.statusPort; nothing when that is 0, and then the
// lines are no longer kept. A port that cannot be opened gives one red
// line, and the station goes on without it.
void openStatusPage();

// Called once per pass: notes the pass's length, and serves the requests
// that have arrived and the time-outs that are due. Returns at once while
// nobody is connected and no client has come.
void serveStatusPage();

// Closes the page and its connections.
void closeStatusPage();

// The page itself: HTML, style and script in one text.
extern const char* const kStatusPageHtml;

#endif
