// Console table: which slot, and so which console number, a packet belongs to.
#ifndef ZUDIZERIZ_STATION_CONSOLE_TABLE_H
#define ZUDIZERIZ_STATION_CONSOLE_TABLE_H

#include <string>

// Finds the in-use slot whose four identity texts equal the arguments, or
// claims the lowest free slot, and copies the staged packet (slot 0) into it.
// Returns the console number, or 0 when the table is full. The result is also
// left in OvaRPi.consoleNumber.
int getOvaConsoleNumber(const std::string& consoleNetName, const std::string& consoleIPAddress,
                        const std::string& logPort, const std::string& rpiNr);

// The in-use slot whose four identity texts equal the arguments, or 0; the
// table is left as it is.
int findOvaConsoleNumber(const std::string& consoleNetName, const std::string& consoleIPAddress,
                         const std::string& logPort, const std::string& rpiNr);

#endif
