// Every input kept in the fuzz corpus (real console packets, beacons, odd
// datagrams, configuration files, and every input that ever broke the
// station) goes through the fuzz targets' entry points in each build, so a
// fault once found stays mended without a fuzzer at hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "station/station.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> corpusFiles(const std::string& target) {
  std::vector<std::string> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ZUDIZERIZ_FUZZ_CORPUS) + "/" + target)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The order in which libFuzzer starts: the smallest inputs first (files of
// one size in name order here).
std::vector<std::string> smallestFirst(std::vector<std::string> files) {
  std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return std::filesystem::file_size(a) < std::filesystem::file_size(b);
  });
  return files;
}

std::string contentOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string replay(std::string (*target)(const uint8_t*, size_t), const std::string& path) {
  const std::string input = contentOf(path);
  return target(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// The station's standard output is collected while it runs, so findings
// are reported once it is put away.
class DatagramCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
  void TearDown() override {
    endDatagramFuzzing();
    for (const auto& [file, broken] : findings) ADD_FAILURE() << file << ": " << broken;
  }
  void replayDatagram(const std::string& file) {
    const std::string broken = replay(fuzzDatagram, file);
    if (!broken.empty()) findings.emplace_back(file, broken);
  }
  std::vector<std::pair<std::string, std::string>> findings;
};

// The whole corpus on one station, in name order: the story the starting
// inputs tell, consoles coming, sharing relays and going.
TEST_F(DatagramCorpusTest, WholeCorpusOnOneStationInNameOrder) {
  const std::vector<std::string> files = corpusFiles("fuzz_datagram");
  ASSERT_GE(files.size(), 40u);
  for (const std::string& file : files) replayDatagram(file);
}

// The whole corpus on one station as libFuzzer starts it: an empty input
// (which builds the station) and then the smallest inputs first, so the
// states of its first inputs are reached here too.
TEST_F(DatagramCorpusTest, WholeCorpusOnOneStationSmallestFirst) {
  const std::vector<std::string> files = smallestFirst(corpusFiles("fuzz_datagram"));
  ASSERT_GE(files.size(), 40u);
  const std::string broken = fuzzDatagram(nullptr, 0);
  if (!broken.empty()) findings.emplace_back("(empty input)", broken);
  for (const std::string& file : files) replayDatagram(file);
}

// Each input alone, as a fuzzer reproduces a finding.
TEST_F(DatagramCorpusTest, EachInputOnAFreshStation) {
  for (const std::string& file : corpusFiles("fuzz_datagram")) {
    replayDatagram(file);
    endDatagramFuzzing();
  }
}

TEST(ConfigCorpusTest, EveryFileIsReadAsItsElementsSay) {
  const std::vector<std::string> files = corpusFiles("fuzz_config");
  ASSERT_GE(files.size(), 10u);
  OvaRaspberryPi& rpi = OvaRPi;
  const int32_t port = rpi.rpiPort;
  const std::string name = rpi.stationName;
  const bool verbose = rpi.bandixVerbose;
  const bool guard = rpi.hotSwitchGuard;
  for (const std::string& file : files) EXPECT_EQ(replay(fuzzConfig, file), "") << file;
  rpi.rpiPort = port;
  rpi.stationName = name;
  rpi.bandixVerbose = verbose;
  rpi.hotSwitchGuard = guard;
}

}  // namespace
