/* The guest's own tool for the lines of a gpio-sim chip, built static so
 * that it runs in any guest whatever its libraries:
 *
 *   sim_lines toggle PULL VALUE COUNT
 *       COUNT edges on an input, each a write of "pull-down" (first) or
 *       "pull-up" to its sysfs PULL file; after each, waits (sleeping) until
 *       the output's VALUE file reads the level that follows it (0 after
 *       pull-down), at most a second. Prints "edge I SEC.NSEC" with the
 *       CLOCK_MONOTONIC time just before each write (the clock of the trace
 *       with trace_clock "mono"), then "followed N of COUNT". Between edges
 *       it rests 12 to 22 ms: edges fall anywhere in a 10 ms pace, and the
 *       station has written the log lines of one edge (two passes later)
 *       before the next comes, as between an operator's key-ups.
 *       Exits 1 when an edge was not followed.
 *   sim_lines burst PULL COUNT
 *       COUNT edges as fast as the writes go; prints "burst COUNT edges in
 *       SECONDS s".
 *   sim_lines bounce PULL COUNT
 *       A contact that bounces: COUNT writes, "pull-down" first, then by
 *       turns, 0.3 ms apart (an odd COUNT ends keyed).
 *   sim_lines stalls FILE
 *       Sleeps 1 ms at a time, until killed, and keeps in FILE the longest
 *       time in ms that one such sleep took: how long the guest as a whole
 *       stood still (the host did not run it), which every program in it
 *       sees as time passed.
 *   sim_lines now
 *       Prints CLOCK_MONOTONIC, the trace's clock, in seconds.
 *   sim_lines follow CHIP IN OUT
 *       The bare follower: requests IN as an input with both edges and the
 *       pull-up, OUT as an output driven HIGH, and copies IN's level to OUT
 *       on each edge event, until killed. Through the kernel's line
 *       interface itself, with no library.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static void fail(const char* what) {
  fprintf(stderr, "sim_lines: %s: %s\n", what, strerror(errno));
  exit(2);
}

static void writeText(int fd, const char* text) {
  if (pwrite(fd, text, strlen(text), 0) < 0) fail("write pull");
}

static int readLevel(int fd) {
  char c = '?';
  if (pread(fd, &c, 1, 0) != 1) fail("read value");
  return c - '0';
}

static void sleepNs(long ns) {
  struct timespec t = {ns / 1000000000L, ns % 1000000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static double seconds(const struct timespec* t) { return t->tv_sec + t->tv_nsec / 1e9; }

static int toggle(const char* pullPath, const char* valuePath, long count) {
  const int pull = open(pullPath, O_WRONLY);
  const int value = open(valuePath, O_RDONLY);
  if (pull < 0 || value < 0) fail("open");
  long followed = 0;
  unsigned seed = 26;
  for (long i = 0; i < count; ++i) {
    const int keyed = i % 2 == 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    writeText(pull, keyed ? "pull-down" : "pull-up");
    const int expected = keyed ? 0 : 1;
    int waited = 0;
    while (readLevel(value) != expected && waited < 2000) {
      sleepNs(500000);
      ++waited;
    }
    if (readLevel(value) == expected) ++followed;
    printf("edge %ld %ld.%09ld\n", i, (long)start.tv_sec, start.tv_nsec);
    seed = seed * 1103515245u + 12345u;
    sleepNs(12000000L + (long)(seed >> 8) % 10000000L);
  }
  printf("followed %ld of %ld\n", followed, count);
  return followed == count ? 0 : 1;
}

static int burst(const char* pullPath, long count) {
  const int pull = open(pullPath, O_WRONLY);
  if (pull < 0) fail("open");
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < count; ++i) writeText(pull, i % 2 == 0 ? "pull-down" : "pull-up");
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("burst %ld edges in %.3f s\n", count, seconds(&end) - seconds(&start));
  return 0;
}

static _Noreturn void stalls(const char* path) {
  double longest = 0;
  struct timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  for (;;) {
    sleepNs(1000000L);
    clock_gettime(CLOCK_MONOTONIC, &after);
    const double ms = (seconds(&after) - seconds(&before)) * 1000;
    before = after;
    if (ms > longest) {
      longest = ms;
      FILE* file = fopen(path, "w");
      if (file == NULL) fail("open stalls");
      fprintf(file, "%.3f\n", longest);
      fclose(file);
    }
  }
}

static int bounce(const char* pullPath, long count) {
  const int pull = open(pullPath, O_WRONLY);
  if (pull < 0) fail("open");
  for (long i = 0; i < count; ++i) {
    if (i > 0) sleepNs(300000L);
    writeText(pull, i % 2 == 0 ? "pull-down" : "pull-up");
  }
  return 0;
}

static int requestLine(int chip, unsigned offset, unsigned long long flags, int high) {
  struct gpio_v2_line_request request;
  memset(&request, 0, sizeof request);
  request.offsets[0] = offset;
  request.num_lines = 1;
  strcpy(request.consumer, "bare-follower");
  request.config.flags = flags;
  if (high) {
    request.config.num_attrs = 1;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = 1;
    request.config.attrs[0].mask = 1;
  }
  if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request) < 0) fail("request line");
  return request.fd;
}

static _Noreturn void follow(const char* chipPath, unsigned in, unsigned out) {
  const int chip = open(chipPath, O_RDWR);
  if (chip < 0) fail("open chip");
  const int input = requestLine(chip, in,
                                GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING |
                                    GPIO_V2_LINE_FLAG_EDGE_FALLING |
                                    GPIO_V2_LINE_FLAG_BIAS_PULL_UP,
                                0);
  const int output = requestLine(chip, out, GPIO_V2_LINE_FLAG_OUTPUT, 1);
  printf("following\n");
  fflush(stdout);
  for (;;) {
    struct gpio_v2_line_event events[16];
    const ssize_t got = read(input, events, sizeof events);
    if (got < (ssize_t)sizeof events[0]) fail("read events");
    const struct gpio_v2_line_event* last = &events[got / (ssize_t)sizeof events[0] - 1];
    struct gpio_v2_line_values values = {
        last->id == GPIO_V2_LINE_EVENT_RISING_EDGE ? 1 : 0, 1};
    if (ioctl(output, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0) fail("set value");
  }
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 5 && strcmp(argv[1], "toggle") == 0) return toggle(argv[2], argv[3], atol(argv[4]));
  if (argc == 4 && strcmp(argv[1], "burst") == 0) return burst(argv[2], atol(argv[3]));
  if (argc == 4 && strcmp(argv[1], "bounce") == 0) return bounce(argv[2], atol(argv[3]));
  if (argc == 3 && strcmp(argv[1], "stalls") == 0) stalls(argv[2]);
  if (argc == 2 && strcmp(argv[1], "now") == 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("%ld.%09ld\n", (long)now.tv_sec, now.tv_nsec);
    return 0;
  }
  if (argc == 5 && strcmp(argv[1], "follow") == 0) {
    follow(argv[2], (unsigned)atoi(argv[3]), (unsigned)atoi(argv[4]));
  }
  fprintf(stderr,
          "usage: sim_lines toggle PULL VALUE COUNT | burst PULL COUNT | bounce PULL COUNT |"
          " stalls FILE | now |"
          " follow CHIP IN OUT\n");
  return 2;
}
