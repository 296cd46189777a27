// The inactivity watch: the idle line, notices about quiet consoles, and the
// release of a console silent for its disconnect time.
#ifndef ZUDIZERIZ_DISPLAY_NOTICES_H
#define ZUDIZERIZ_DISPLAY_NOTICES_H

// Called once per pass. Returns the number of consoles released.
int coutNoPacketNotice();

#endif
