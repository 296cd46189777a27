#include "app/standard_descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child, with the descriptors of `closed` (bit n: descriptor n) closed:
// 0 when every closed one is /dev/null afterwards, the open ones are as
// they were, and the next file opened gets a number above 2.
int childExitWithClosed(unsigned closed) {
  struct stat null {};
  if (stat("/dev/null", &null) != 0) return 10;
  // The open ones are a pipe's ends: anything but /dev/null.
  int ends[2];
  if (pipe(ends) != 0) return 11;
  for (int fd = 0; fd <= 2; ++fd) {
    if (closed & (1u << fd)) {
      close(fd);
    } else {
      dup2(ends[fd == 0 ? 0 : 1], fd);
    }
  }
  close(ends[0]);
  close(ends[1]);
  if (!openMissingStandardDescriptors()) return 12;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return 20 + fd;
    const bool isNull = S_ISCHR(info.st_mode) && info.st_rdev == null.st_rdev;
    if (isNull != ((closed & (1u << fd)) != 0)) return 30 + fd;
  }
  const int next = open("/dev/zero", O_RDONLY);
  return next > 2 ? 0 : 40;
}

TEST(StandardDescriptors, EachClosedOneIsOpenedOntoDevNull) {
  for (unsigned closed = 0; closed < 8; ++closed) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(childExitWithClosed(closed));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "closed set " << closed;
  }
}

}  // namespace
