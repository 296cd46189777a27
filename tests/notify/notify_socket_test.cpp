/*
 * Checks how a notification address text becomes a Unix datagram socket address, and how the
 * station's notify socket opens, sends one datagram per message, refuses at once on a full queue
 * or with no listener, and closes. A ManagerSocket binds the receiving end under the same name
 * before the station opens its socket, so datagrams sent afterwards have somewhere to go, and take
 * reads them back one at a time. The fixture closes the station's socket in TearDown, so the
 * descriptor is released even when an assertion ends a test early.
 */
#include "notify/notify_socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>

namespace {

// Byte offset of sun_path in sockaddr_un; each expected length is this offset plus the bytes of
// the name, so the cases hold whatever the structure's layout before sun_path.
constexpr size_t kPathOffset = offsetof(sockaddr_un, sun_path);

TEST(NotifyAddress, PathsAndAbstractNamesOnly) {
  // One less than sun_path's size: after a slash it fills sun_path and leaves no room for the
  // terminating zero, while after '@' it fits exactly, since an abstract name gets no terminator.
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'x');
  struct Case {
    std::string name;
    bool taken;
    std::string bytes;  // sun_path as sent
    // Expected address length: for a path it counts the terminating zero, so "/run/systemd/notify"
    // (19 bytes) gives kPathOffset + 20; for "@zudizeriz/notify" the '@' becomes a leading zero
    // byte and nothing is added, giving 17.
    socklen_t length;
  };
  const Case cases[] = {
      {"/run/systemd/notify", true, "/run/systemd/notify", kPathOffset + 20},
      {"@zudizeriz/notify", true, std::string("\0zudizeriz/notify", 17), kPathOffset + 17},
      {"/" + longest, false, "", 0},  // no room for the terminating zero
      {"/" + longest.substr(1), true, "/" + longest.substr(1), kPathOffset + 108},
      {"@" + longest, true, '\0' + longest, kPathOffset + 108},
      {"@" + longest + "x", false, "", 0},
      {"", false, "", 0},
      {"@", false, "", 0},
      {"/", false, "", 0},
      {"run/systemd/notify", false, "", 0},
      {"vsock:2:1234", false, "", 0},
  };
  for (const Case& c : cases) {
    NotifyAddress address;
    // Stops at the first case whose acceptance differs, since the checks below read the address
    // only for accepted names.
    ASSERT_EQ(c.taken, notifyAddressFrom(c.name.c_str(), address)) << c.name;
    if (!c.taken) continue;
    EXPECT_EQ(AF_UNIX, address.address.sun_family);
    EXPECT_EQ(c.length, address.length) << c.name;
    // For a path the terminating zero is left out of the compared bytes, so 20 - 1 = 19 are
    // compared in the first case; for an abstract name the leading zero byte is part of the
    // compared text.
    EXPECT_EQ(c.bytes, std::string(address.address.sun_path, address.length - kPathOffset -
                                                                 (c.name[0] == '/' ? 1 : 0)));
  }
  NotifyAddress address;
  // A null name is refused as well.
  EXPECT_FALSE(notifyAddressFrom(nullptr, address));
}

// A service manager's socket that the test reads, or never does.
class ManagerSocket {
 public:
  // Binding happens before the test opens the station's socket; NoManagerListening shows that
  // without a bound receiver opening still succeeds but every send fails.
  explicit ManagerSocket(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    NotifyAddress address;
    EXPECT_TRUE(notifyAddressFrom(name.c_str(), address));
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<const sockaddr*>(&address.address), address.length));
  }
  ~ManagerSocket() { close(fd_); }

  // The next datagram waiting, "" when none is.
  std::string take() {
    char buffer[4096];
    // MSG_DONTWAIT returns at once with -1 on an empty queue, which take reports as an empty
    // string instead of waiting.
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
};

std::string abstractName(const char* what) {
  // The process id keeps abstract names of concurrent test runs apart; abstract names leave no
  // file behind, so nothing needs unlinking.
  return "@zudizeriz-test-" + std::string(what) + "-" + std::to_string(getpid());
}

class NotifySocketTest : public ::testing::Test {
 protected:
  void TearDown() override { closeNotifySocket(station); }
  NotifySocket station;
};

TEST_F(NotifySocketTest, EachMessageIsOneDatagram) {
  // mkdtemp rewrites the six X's in place, hence a writable array rather than a string literal.
  char folder[] = "/tmp/zudizeriz-notify-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string path = std::string(folder) + "/notify";
  // The same exchange runs over an abstract name and over a filesystem path.
  for (const std::string& name : {abstractName("datagram"), path}) {
    SCOPED_TRACE(name);
    ManagerSocket manager(name);
    ASSERT_TRUE(openNotifySocket(station, name.c_str()));
    EXPECT_TRUE(sendNotification(station, "READY=1\nSTATUS=0 consoles, RX, band 15, 0 relays on"));
    EXPECT_TRUE(sendNotification(station, "WATCHDOG=1"));
    EXPECT_EQ("READY=1\nSTATUS=0 consoles, RX, band 15, 0 relays on", manager.take());
    EXPECT_EQ("WATCHDOG=1", manager.take());
    // Two sends give exactly two datagrams in order; the line feed inside the first message stays
    // inside it rather than splitting it.
    EXPECT_EQ("", manager.take());
  }
  // The socket file goes before its folder, since rmdir fails on a directory that is not empty.
  unlink(path.c_str());
  rmdir(folder);
}

// The station's own socket: never blocking, and not handed to the commands
// that the station runs.
TEST_F(NotifySocketTest, OwnSocketIsNonBlockingAndClosedOnExec) {
  ASSERT_TRUE(openNotifySocket(station, abstractName("flags").c_str()));
  // O_NONBLOCK lives in the file status flags and FD_CLOEXEC in the descriptor flags, hence
  // F_GETFL for one and F_GETFD for the other.
  EXPECT_NE(0, fcntl(station.fd, F_GETFL) & O_NONBLOCK);
  EXPECT_NE(0, fcntl(station.fd, F_GETFD) & FD_CLOEXEC);
  const int fd = station.fd;
  closeNotifySocket(station);
  EXPECT_EQ(-1, station.fd);
  // fcntl on the old number returns -1 once the descriptor is closed.
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}

TEST_F(NotifySocketTest, AFullQueueDropsAtOnce) {
  const std::string name = abstractName("full");
  ManagerSocket manager(name);
  ASSERT_TRUE(openNotifySocket(station, name.c_str()));
  const auto started = std::chrono::steady_clock::now();
  int taken = 0;
  while (taken < 10000 && sendNotification(station, "WATCHDOG=1")) ++taken;
  ASSERT_LT(taken, 10000) << "the queue never filled";
  // A hundred further sends must each fail, and the timing check below shows none of them waited.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(sendNotification(station, "WATCHDOG=1"));
  // Each refusal is immediate; a blocking send would wait for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // Room again: the next message is taken.
  EXPECT_EQ("WATCHDOG=1", manager.take());
  // Taking one datagram frees room, so the next send is accepted.
  EXPECT_TRUE(sendNotification(station, "STATUS=1 console, TX, band 3, 2 relays on"));
}

TEST_F(NotifySocketTest, NoManagerListening) {
  ASSERT_TRUE(openNotifySocket(station, abstractName("nobody").c_str()));
  // Opening succeeds with nobody bound under the name; only the send fails.
  EXPECT_FALSE(sendNotification(station, "READY=1"));
  // A name that notifyAddressFrom refuses makes opening fail and leaves fd at -1, after which
  // sends fail with no socket.
  EXPECT_FALSE(openNotifySocket(station, "vsock:2:1234"));
  EXPECT_EQ(-1, station.fd);
  EXPECT_FALSE(sendNotification(station, "READY=1"));
}

}  // namespace
