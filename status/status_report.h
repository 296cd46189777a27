// What the status page reports: the station record as JSON for the page and
// its readers, and as metrics in the Prometheus text format.
#ifndef ZUDIZERIZ_STATUS_STATUS_REPORT_H
#define ZUDIZERIZ_STATUS_STATUS_REPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "station/station.h"

// What the report needs beyond the station record.
struct StatusFacts {
  int64_t now = 0;             // monotonic seconds, as the station keeps its times
  int64_t nowUs = 0;           // the same in microseconds, for the guards' times
  std::string board;           // the GPIO board in use, as it describes itself
  std::string update;          // "idle", "requested" or "running"
  std::vector<std::string> log;  // the last lines printed, oldest first
  int64_t longestPassUs = 0;   // the longest pass of the last minute
  uint64_t documentsBuilt = 0;  // times /status.json was built
};

// The most /status.json holds, in bytes: the log gives up its oldest lines
// to stay within it.
constexpr size_t kStatusJsonBytes = 64 * 1024;

// The facts of the running station: its clock, board, update and log.
StatusFacts currentStatusFacts();

// `text` as a JSON string, quotes included. Every byte that could end the
// string or start markup is escaped ("<" as \u003c), control bytes too, and
// a byte that is not part of valid UTF-8 becomes U+FFFD.
std::string jsonString(const std::string& text);

// The document served as /status.json (fields in docs/status.md).
std::string statusJson(const OvaRaspberryPi& rpi, const StatusFacts& facts);

// The text served as /metrics.
std::string statusMetrics(const OvaRaspberryPi& rpi, const StatusFacts& facts);

// The longest pass over the last minute: the longest of each second, for the
// sixty seconds before now.
class LongestPass {
 public:
  void record(int64_t nowUs, int64_t passUs);
  int64_t longestUs(int64_t nowUs) const;

 private:
  static constexpr int kSeconds = 60;
  int64_t second[kSeconds] = {};   // the epoch second each slot belongs to
  int64_t longest[kSeconds] = {};  // its longest pass
};

#endif
