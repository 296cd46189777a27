// What the fuzz targets share: files in memory, standard output collected
// in memory, and a network of the process's own.
#ifndef ZUDIZERIZ_TESTS_FUZZ_FUZZ_SUPPORT_H
#define ZUDIZERIZ_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <string>

// A file that lives in memory but has a path ("/proc/self/fd/N"), so that
// code which opens, stats or reads a path can be handed one.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the whole content.
  void write(const std::string& content);
  // Replaces one byte.
  void writeAt(size_t offset, char byte);
  std::string path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Collects what the process writes to standard output (descriptor 1) in
// memory, from construction to destruction. Nothing blocks, however much
// is written.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written since the last take.
  std::string take();

 private:
  int memory_ = -1;
  int saved_ = -1;
};

// Moves the process into a network namespace of its own, with nothing but
// loopback (brought up), so that no datagram it sends can leave it.
// "" when done, otherwise why it could not be done.
std::string enterOwnNetwork();

#endif
