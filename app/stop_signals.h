// Stopping on SIGTERM (a service manager's stop), SIGINT (Ctrl-C), SIGQUIT
// (Ctrl-\) and SIGHUP. The handler only notes the signal; the main loop sees
// it within one pass, switches every relay off and ends as the signal would.
// SIGPIPE is ignored: a log whose reader has gone fails its writes, and the
// station goes on without it.
#ifndef ZUDIZERIZ_APP_STOP_SIGNALS_H
#define ZUDIZERIZ_APP_STOP_SIGNALS_H

// Installs the handler for the four signals, without restarting interrupted
// calls (the 10 ms receive wait returns at once), forgets any signal noted
// before and lets the four through (they may arrive blocked across a
// restart). Ignores SIGPIPE.
void installStopSignals();

// Installs the handler for the signals of a crash (SIGABRT, as systemd's
// watchdog kills, SIGSEGV, SIGBUS, SIGFPE, SIGILL). Once armed, it writes
// the PTT out inactive, the TX inhibit active and every relay HIGH (off)
// through the board, in two calls that allocate nothing, then restores the
// signal's default action and raises it again: the core dump and the
// service manager's restart follow as before. Install before the board
// starts, so that a board's own handler (the simulated board's bus-error
// guard) can hand the signals it does not take on to this one.
void installCrashRelease();
// Arms the handler with the pins as they are set up now: call once the
// relays and the guard outputs are. Until then it only re-raises.
void armCrashRelease();

// The stop signal received, 0 while none has been.
int stopSignalReceived();

// Holds the four signals back, and lets them through again: a signal that
// arrives in between stays pending instead of being noted too late.
void blockStopSignals();
void unblockStopSignals();

// What else a stop ends once the relays are off (the loop registers the
// end of a running update); nullptr for nothing.
void setStopHook(void (*hook)());

// Every relay output HIGH (off) through the board, the stop hook run, then
// what is waiting handed over to the log, for a second at most should its
// reader be stalled. For a station whose pins are set up.
void releaseForStop(int signal);

// From this call on, the process switches every relay output off when it
// ends through exit(), whatever the cause (a port found busy when it is
// opened again after a failed restart, say), as it does on a stop signal.
// For a station whose pins are set up.
void releaseRelaysAtExit();

// releaseForStop, then the process ends as `signal` would have ended it
// (default action re-raised, without a core dump for SIGQUIT; status 128 +
// signal should it survive that).
[[noreturn]] void stopStation(int signal);

#endif
