/*
 * Shared fixtures and helpers for the tests. They include a fake GPIO board that records each call
 * and keeps pin levels, and a station reset that rebuilds the global record on the test clock,
 * board and command runner. There are network namespaces, a veth link and UDP peers for socket
 * tests, temporary folders and file helpers, and a fake Pi root. That root receives an
 * Ed25519-signed update archive through the recording command runner. ConsolePacket builds the XML
 * of a console packet and fills in the MD5 checksum from the station's current PTT state unless
 * the test sets it.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "app/config_file.h"
#include "app/station_loop.h"
#include "net/udp_endpoint.h"
#include "protocol/checksum.h"
#include "protocol/packet_parser.h"
#include "station/station.h"
#include "update/self_update.h"

// Every pin starts high. relayOn counts a low pin as on, so every relay starts off.
FakeBoard::FakeBoard() { memset(levels, kHigh, sizeof levels); }

void FakeBoard::fsel(uint8_t pin, uint8_t mode) {
  calls.push_back("fsel " + std::to_string(pin) + " " + std::to_string(mode));
}

void FakeBoard::setPud(uint8_t pin, uint8_t pud) {
  calls.push_back("pud " + std::to_string(pin) + " " + std::to_string(pud));
}

void FakeBoard::write(uint8_t pin, uint8_t level) {
  calls.push_back("write " + std::to_string(pin) + " " + std::to_string(level));
  // The last level written is kept per pin, so setBcd, relayOn and the tests can read it back.
  levels[pin] = level;
}

void ReportingBoard::write(uint8_t pin, uint8_t level) {
  FakeBoard::write(pin, level);
  fprintf(stderr, "write %d %d\n", pin, level);
}

// These are the write lines expected when each of the sixteen relays is switched off, which writes
// level 1 to its pin.
std::string allRelaysOffWrites() {
  std::string writes;
  for (int n = 1; n <= 16; ++n) {
    writes += "write " + std::to_string(OvaRPi.outputs[n].bcmPin) + " 1\n";
  }
  return writes;
}

void FakeBoard::setBcd(unsigned value) {
  const uint8_t pins[4] = {5, 6, 13, 19};
  // Bit i of value sets the i-th of the four pins. For example, 9 (binary 1001) sets pins 5 and 19
  // high and pins 6 and 13 low.
  for (int i = 0; i < 4; ++i) levels[pins[i]] = (value >> i) & 1 ? kHigh : kLow;
}

bool FakeBoard::relayOn(int n) const {
  // Index 0 is left unused, so relays are looked up by their numbers 1 to 16.
  static const uint8_t pins[17] = {0, 18, 23, 24, 25, 8, 7, 12, 16, 20, 21, 2, 3, 4, 17, 27, 22};
  return levels[pins[n]] == kLow;
}

void resetStation() {
  // The same construction the program's start gets, on the clock in use.
  OvaRPi.~OvaRaspberryPi();
  new (&OvaRPi) OvaRaspberryPi();
  configFileName.clear();
  updateWatchedFile.clear();
  configCheckDate = 0.0;
  // The config check time is set one second in the past.
  configCheckTime = getMonotonicTime("seconds") - 1;
  isProgramLaunch = true;
  forgetAcceptedPackets();
}

void StationTest::SetUp() {
  // These are set before resetStation, so construction reads the test clock and board.
  setClock(&clock);
  setBoard(&fakeBoard);
  setCommandRunner(&runner);
  resetStation();
}

void StationTest::TearDown() {
  // The station's socket goes with the test, as the process would take it.
  if (OvaRPi.udpSocket > 0) close(OvaRPi.udpSocket);
  OvaRPi.udpSocket = 0;
  setClock(nullptr);
  setBoard(nullptr);
  setCommandRunner(nullptr);
}

void StationTest::startClockAt(int64_t seconds) {
  clock.set(seconds);
  // stampTimes takes the construction-time timers again from the new clock.
  OvaRPi.stampTimes();
  configCheckTime = seconds - 1;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

namespace {

std::string linkOf(const char* path) {
  char buffer[256];
  const ssize_t n = readlink(path, buffer, sizeof buffer);
  // readlink writes no terminating NUL, so only n bytes are used. An error gives an empty string.
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Inside the test runner's namespace: not the namespace of PID 1, or (where
// PID 1's cannot be read) a namespace that holds nothing but loopback.
bool insidePrivateNamespace() {
  const std::string self = linkOf("/proc/self/ns/net");
  const std::string init = linkOf("/proc/1/ns/net");
  // When both links can be read, a different namespace link means a different namespace.
  if (!self.empty() && !init.empty()) return self != init;
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool onlyLoopback = true;
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
    // Any interface other than loopback means this namespace is not private.
    if (strcmp(n->if_name, "lo") != 0) onlyLoopback = false;
  }
  if_freenameindex(names);
  return onlyLoopback;
}

void loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The loopback of a new network namespace starts down. The flags are read and IFF_UP is added.
  if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &request);
  }
  close(fd);
}

}  // namespace

bool enterPrivateNetwork(std::string* why) {
  // Once this process has made a namespace of its own, every later one it
  // makes is private too, whatever an earlier test left inside the current one
  // (a dummy eth0, say).
  static bool madeOwnNamespace = false;
  // The first call in a process needs an existing private namespace. After that, the process's own
  // namespaces count as private.
  if (!madeOwnNamespace && !insidePrivateNamespace()) {
    *why = "not inside a private network namespace: this test opens sockets; run it through "
           "scripts/test, which runs the suite inside one";
    return false;
  }
  // A namespace of the test's own, so tests may run side by side on one port.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("cannot create a network namespace for the test: ") + strerror(errno);
    return false;
  }
  madeOwnNamespace = true;
  loopbackUp();
  return true;
}

bool privateNetworkRequired() {
  // The requirement holds only when the variable is exactly "1".
  const char* required = getenv("ZUDIZERIZ_REQUIRE_NETWORK");
  return required && std::string(required) == "1";
}

UdpPeer::UdpPeer(const std::string& ip, int port) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  // SO_REUSEADDR lets several sockets bind one port, and SO_BROADCAST allows sending to a
  // broadcast address.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot bind test peer to " << ip << ":" << port << ": " << strerror(errno);
  }
  socklen_t length = sizeof address;
  // When port 0 was asked for, getsockname gives the port the kernel chose.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

UdpPeer::~UdpPeer() { close(fd_); }

void UdpPeer::sendTo(const std::string& bytes, const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const ssize_t sent = sendto(fd_, bytes.data(), bytes.size(), 0,
                              reinterpret_cast<sockaddr*>(&address), sizeof address);
  // A failing ASSERT here returns from sendTo only. The calling test goes on.
  ASSERT_EQ(sent, static_cast<ssize_t>(bytes.size())) << strerror(errno);
}

std::optional<std::string> UdpPeer::receive(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  // Only a readable socket returns 1 from poll. A timeout or an error gives no datagram.
  if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
  // The buffer holds any UDP datagram in full.
  char buffer[65536];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

void openStationSocket(int port) {
  OvaRPi.rpiPort = port;
  // This swallows what opening the port prints.
  CapturedOutput quiet;
  OvaRPi.udpSocket = openServerUdpPort("UDP Port");
  ASSERT_GT(OvaRPi.udpSocket, 0);
}

TempFolder::TempFolder() {
  char pattern[] = "/tmp/zudizeriz-test-XXXXXX";
  // mkdtemp fills in the XXXXXX of pattern in place. The path is copied into path_ before pattern
  // goes out of scope.
  const char* made = mkdtemp(pattern);
  if (made == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  // When mkdtemp fails, a path that does not exist is used, so later file operations fail instead
  // of reading a null pointer.
  path_ = made ? made : "/nonexistent";
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

namespace {

std::string pemOf(EVP_PKEY* key, bool isPrivate) {
  BIO* bio = BIO_new(BIO_s_mem());
  const int written = isPrivate
                          ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                          : PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // data points into the BIO's own memory, so the PEM is copied before BIO_free. If the write
  // failed, the result is empty.
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem = written == 1 ? std::string(data, static_cast<size_t>(length)) : "";
  BIO_free(bio);
  return pem;
}

std::string sha256HexOf(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  // Each digest byte becomes two lowercase hex digits.
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string signedBy(const TestKey& key, const std::string& data) {
  BIO* bio = BIO_new_mem_buf(key.privatePem.data(), static_cast<int>(key.privatePem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[64];
  size_t length = sizeof signature;
  // Ed25519 signs the message itself, so no digest is named and the one-shot EVP_DigestSign is
  // used. Its signature is 64 bytes, which fits the buffer.
  const bool signedOk =
      pkey && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestSign(context, signature, &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  EXPECT_TRUE(signedOk);
  return signedOk ? std::string(reinterpret_cast<char*>(signature), length) : "";
}

}  // namespace

TestKey makeTestKey() {
  // A fresh Ed25519 key pair. Both halves are kept as PEM text.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  TestKey made{pemOf(key, true), pemOf(key, false)};
  EVP_PKEY_free(key);
  EXPECT_FALSE(made.publicPem.empty());
  return made;
}

void writeSignedArchive(const std::string& folder, const TestKey& key,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        bool binaryMode) {
  std::string sums;
  for (const auto& [name, content] : files) {
    writeFile(folder + "/" + name, content);
    // The sum lines follow the sha256sum format: the hash, then " *" for binary mode or two
    // spaces, then the name.
    sums += sha256HexOf(content) + (binaryMode ? " *" : "  ") + name + "\n";
  }
  writeFile(folder + "/SHA256SUMS", sums);
  // The signature covers the exact bytes of SHA256SUMS.
  writeFile(folder + "/SHA256SUMS.sig", signedBy(key, sums));
}

std::vector<std::pair<std::string, std::string>> updateFiles() {
  return {{"zudizeriz", "#!/bin/sh\necho zudizeriz 9.9.9\n"},
          {"bandixconfig.xml", "<Bandixconfig>new</Bandixconfig>\n"},
          {"rc.local", "#!/bin/sh\nexit 0\n"}};
}

const TestKey& testOwnerKey() {
  // The key is generated once per process, so the public key PiRoot writes matches the archives
  // that serve signs.
  static const TestKey key = makeTestKey();
  return key;
}

PiRoot::PiRoot() {
  // A fake root with old versions of the three update files and the owner's public key.
  std::filesystem::create_directories(path() + "/usr/local/bin");
  std::filesystem::create_directories(path() + "/etc");
  writeFile(file("usr/local/bin/zudizeriz"), "old program\n");
  writeFile(file("usr/local/bin/bandixconfig.xml"), "<Bandixconfig>old</Bandixconfig>\n");
  writeFile(file("etc/rc.local"), "old boot script\n");
  writeFile(file("usr/local/bin/update-key.pem"), testOwnerKey().publicPem);
}

void PiRoot::serve(RecordingCommandRunner& runner) const {
  runner.root = path();
  runner.onStart = [](const Command& argv) {
    // When the runner starts unzip, a freshly signed archive is written into the folder given as
    // argv[4], in place of real unpacking.
    if (argv[0] == "unzip") writeSignedArchive(argv[4], testOwnerKey(), updateFiles());
  };
  OvaRPi.updateKey = file("usr/local/bin/update-key.pem");
}

void startHangingUpdate(RecordingCommandRunner& runner) {
  // The first command started never ends, so the update stays in progress.
  runner.neverEnds = 1;
  // Links are taken only with an update key set.
  OvaRPi.updateKey = "/nonexistent/update-key.pem";
  OvaRPi.rpiUpdateLink = "http://h/pkg.zip";
  OvaRPi.rpiUpdateFileName = "pkg.zip";
  CapturedOutput quiet;
  updateZudizeRIz();
}

void shell(const std::string& command) {
  // The command's output is silenced. A nonzero exit status fails the test.
  ASSERT_EQ(system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

namespace {

// Waits until link `name` of the current namespace is up with its carrier
// handled: state UP, and a queueing discipline other than the "noop" that
// drops every packet.
void waitUntilLinkCarries(const std::string& name) {
  const std::string command = "ip -o link show dev " + name + " 2>/dev/null";
  // 500 attempts, 10 ms apart, give the link up to about five seconds.
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::string state;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, pipe)) state += buffer;
      pclose(pipe);
    }
    if (state.find("state UP") != std::string::npos &&
        state.find("qdisc noop") == std::string::npos) {
      return;
    }
    usleep(10000);
  }
  ADD_FAILURE() << "link " << name << " does not come up";
}

}  // namespace

ConsoleLan::ConsoleLan(const std::vector<std::string>& consoleAddresses) {
  // This keeps a descriptor of the station's namespace so the code can return to it after
  // unsharing.
  stationNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (stationNs_ < 0 || unshare(CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "cannot create the consoles' network namespace: " << strerror(errno);
    return;
  }
  consoleNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  loopbackUp();
  // The station's end of the pair goes straight into the test's namespace.
  const std::string stationSide =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(stationNs_);
  shell("ip link add zcon0 type veth peer name zsta0 netns " + stationSide);
  for (const std::string& address : consoleAddresses) {
    // Every console address goes on zcon0 as a /24.
    shell("ip addr add " + address + "/24 dev zcon0");
  }
  shell("ip link set zcon0 up");
  if (setns(stationNs_, CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "cannot return to the station's namespace: " << strerror(errno);
    return;
  }
  shell(std::string("ip addr add ") + kStationLanAddress + "/24 dev zsta0");
  shell("ip link set zsta0 up");
  // The end that came up first, before its peer, got no carrier then; it
  // carries traffic only once the kernel has handled the carrier change, up to
  // a second later (until then its first packets, an ARP request say, are
  // dropped, and the first datagram arrives a second late).
  waitUntilLinkCarries("zsta0");
  // The console end is checked too, then the thread returns to the station's namespace.
  if (setns(consoleNs_, CLONE_NEWNET) == 0) {
    waitUntilLinkCarries("zcon0");
    setns(stationNs_, CLONE_NEWNET);
  }
}

ConsoleLan::~ConsoleLan() {
  // Deleting one end deletes the pair: the test's namespace holds only
  // loopback again, as the next socket test of the same process expects.
  if (system("ip link del zsta0 >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "cannot remove the consoles' link";
  }
  if (consoleNs_ >= 0) close(consoleNs_);
  if (stationNs_ >= 0) close(stationNs_);
}

std::unique_ptr<UdpPeer> ConsoleLan::peer(const std::string& ip, int port) {
  // A socket belongs to the namespace it was created in. The peer is made inside the consoles'
  // namespace and keeps working there after the thread returns to the station's namespace.
  if (setns(consoleNs_, CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "cannot enter the consoles' namespace: " << strerror(errno);
  }
  auto console = std::make_unique<UdpPeer>(ip, port);
  setns(stationNs_, CLONE_NEWNET);
  return console;
}

bool stationSocketReadable(int timeoutMs) {
  pollfd p{OvaRPi.udpSocket, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

ConsolePacket::ConsolePacket()
    : fields_{{"ConsoleNetName", "CONSOLE-A", Field::kText},
              {"LogPort", "12060", Field::kText},
              {"WinVersion", "3.1.4", Field::kText},
              {"Source", "Auto/BCD", Field::kText},
              {"ConsoleDisconnect", "60", Field::kText},
              {"RadioNr", "1", Field::kText},
              {"RPiNr", "1", Field::kText},
              {"RequestedBits", "0010000000000000", Field::kText},
              {"BCDValue", "7", Field::kText},
              {"IsTransmitting", "false", Field::kText},
              {"RequestedBytes", "TRA*************", Field::kText},
              {"PacketType", "query", Field::kText},
              {"RPiUpdateLink", "n/a", Field::kText},
              {"CheckSumMD5", "", Field::kText}} {}

ConsolePacket::Field& ConsolePacket::field(const std::string& element) {
  // Touching CheckSumMD5 through set, empty or without turns off the automatic checksum, so tests
  // can send a wrong one or none.
  if (element == "CheckSumMD5") autoChecksum_ = false;
  for (Field& f : fields_) {
    if (f.name == element) return f;
  }
  // An element not yet in the list is appended as missing, and set or empty then gives it a form.
  fields_.push_back({element, "", Field::kMissing});
  return fields_.back();
}

ConsolePacket& ConsolePacket::set(const std::string& element, const std::string& text) {
  Field& f = field(element);
  f.text = text;
  f.form = Field::kText;
  return *this;
}

ConsolePacket& ConsolePacket::empty(const std::string& element) {
  field(element).form = Field::kEmpty;
  return *this;
}

ConsolePacket& ConsolePacket::without(const std::string& element) {
  field(element).form = Field::kMissing;
  return *this;
}

std::string ConsolePacket::text() const {
  std::string bytes, bits, bcd;
  for (const Field& f : fields_) {
    if (f.name == "RequestedBytes") bytes = f.text;
    if (f.name == "RequestedBits") bits = f.text;
    if (f.name == "BCDValue") bcd = f.text;
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OvaWinPacket>\n";
  for (const Field& f : fields_) {
    std::string text = f.text;
    if (f.name == "CheckSumMD5" && autoChecksum_) {
      // The checksum covers the requested bytes, the bits, the BCD value and the station's isTx as
      // "1" or "0", taken when text() is called.
      text = md5Hex(bytes + bits + bcd + (OvaRPi.isTx ? "1" : "0"));
    }
    // A missing field writes nothing at all, and an empty one writes an empty element.
    if (f.form == Field::kText) xml += "    <" + f.name + ">" + text + "</" + f.name + ">\n";
    if (f.form == Field::kEmpty) xml += "    <" + f.name + "></" + f.name + ">\n";
  }
  return xml + "</OvaWinPacket>\n";
}
