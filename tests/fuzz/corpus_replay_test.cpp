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

// As the fuzzer starts: the whole corpus, in name order, on one station.
TEST_F(DatagramCorpusTest, WholeCorpusOnOneStation) {
  const std::vector<std::string> files = corpusFiles("fuzz_datagram");
  ASSERT_GE(files.size(), 40u);
  for (const std::string& file : files) replayDatagram(file);
}

// Each input alone, as a fuzzer reproduces a finding.
TEST_F(DatagramCorpusTest, EachInputOnAFreshStation) {
  for (const std::string& file : corpusFiles("fuzz_datagram")) {
    replayDatagram(file);
    endDatagramFuzzing();
  }
}

TEST(ConfigCorpusTest, EveryFileIsReadIntoUsableValues) {
  const std::vector<std::string> files = corpusFiles("fuzz_config");
  ASSERT_GE(files.size(), 10u);
  OvaRaspberryPi& rpi = OvaRPi;
  const int32_t port = rpi.rpiPort;
  const std::string name = rpi.stationName;
  const bool verbose = rpi.bandixVerbose;
  for (const std::string& file : files) EXPECT_EQ(replay(fuzzConfig, file), "") << file;
  rpi.rpiPort = port;
  rpi.stationName = name;
  rpi.bandixVerbose = verbose;
}

}  // namespace
