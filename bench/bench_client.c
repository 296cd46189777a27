/* The consoles' side of scripts/bench. Sends console packets to a station
   (or to the bare echo) and prints one measurement per line on standard
   output; notes go to standard error.

     bench_client register   SERVER BIND CONSOLES
     bench_client latency    SERVER BIND COUNT            round trip of one unchanged packet, us
     bench_client throughput SERVER BIND SECONDS WINDOW   answers per second, one line per 0.25 s
     bench_client assign     SERVER BIND COUNT            an assign until the 29th update, us
     bench_client ptt        GPIO_SIM COUNT               PTT written until relay 1 follows, us
     bench_client sequencer  GPIO_SIM COUNT PIN KEY_US    with the PTT out on PIN keying KEY_US
                                                          after relay 1 moved: per press, the
                                                          keying's lateness and the release
                                                          until the PTT out drops, us
     bench_client idle       SECONDS                      CPU ns per second, bare 10 ms wait loop

   Console k (1..30) is BENCH-kk at BIND, port 13066, where the station
   answers. Console 1 holds relay 1 coded "T" (it follows PTT); the others
   ask for nothing. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kPort = 13066, kConsoles = 30, kPttPin = 26, kRelay1Pin = 18 };

static double nowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static void md5Hex(const char* text, char hex[33]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text, strlen(text), digest, &length, EVP_md5(), NULL);
  for (unsigned int i = 0; i < length && i < 16; ++i) sprintf(hex + 2 * i, "%02x", digest[i]);
  hex[32] = '\0';
}

/* Console k's packet with relay 1's bit `bit`; the station's PTT released. */
static int consolePacket(int k, int bit, char* out, size_t size) {
  const char* bytes = k == 1 ? "T***************" : "****************";
  const char* bits = bit ? "1000000000000000" : "0000000000000000";
  char text[64], checksum[33];
  snprintf(text, sizeof text, "%s%s%s%s", bytes, bits, "15", "0");
  md5Hex(text, checksum);
  return snprintf(out, size,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OvaWinPacket>\n"
                  "    <ConsoleNetName>BENCH-%02d</ConsoleNetName>\n"
                  "    <LogPort>12060</LogPort>\n    <WinVersion>2.2.0</WinVersion>\n"
                  "    <Source>Manual</Source>\n    <ConsoleDisconnect>60</ConsoleDisconnect>\n"
                  "    <RadioNr>1</RadioNr>\n    <RPiNr>1</RPiNr>\n"
                  "    <RequestedBits>%s</RequestedBits>\n    <BCDValue>15</BCDValue>\n"
                  "    <IsTransmitting>false</IsTransmitting>\n"
                  "    <RequestedBytes>%s</RequestedBytes>\n    <PacketType>query</PacketType>\n"
                  "    <RPiUpdateLink>n/a</RPiUpdateLink>\n    <CheckSumMD5>%s</CheckSumMD5>\n"
                  "</OvaWinPacket>\n",
                  k, bits, bytes, checksum);
}

static int sock;
static struct sockaddr_in server;

static void openSocket(const char* serverIp, const char* bindIp) {
  sock = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in me = {.sin_family = AF_INET, .sin_port = htons(kPort)};
  inet_pton(AF_INET, bindIp, &me.sin_addr);
  if (sock < 0 || bind(sock, (struct sockaddr*)&me, sizeof me) != 0) {
    perror("bench_client: bind");
    exit(1);
  }
  server.sin_family = AF_INET;
  server.sin_port = htons(kPort);
  inet_pton(AF_INET, serverIp, &server.sin_addr);
}

static void sendText(const char* text, int length) {
  if (sendto(sock, text, (size_t)length, 0, (struct sockaddr*)&server, sizeof server) != length)
    perror("bench_client: sendto");
}

/* One datagram within `timeoutMs`: 1, else 0. */
static int receiveOne(int timeoutMs) {
  struct pollfd p = {sock, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return 0;
  char buffer[4096];
  return recv(sock, buffer, sizeof buffer, 0) >= 0;
}

/* Takes everything that arrives until the line is quiet for `quietMs`. */
static int drain(int quietMs) {
  int n = 0;
  while (receiveOne(quietMs)) ++n;
  return n;
}

static char packets[kConsoles + 1][2][1024];
static int lengths[kConsoles + 1][2];

static void buildPackets(void) {
  for (int k = 1; k <= kConsoles; ++k)
    for (int bit = 0; bit < 2; ++bit)
      lengths[k][bit] = consolePacket(k, bit, packets[k][bit], sizeof packets[k][bit]);
}

static void registerConsoles(int count) {
  for (int k = 1; k <= count; ++k) {
    sendText(packets[k][0], lengths[k][0]);
    if (drain(50) == 0) fprintf(stderr, "bench_client: no answer to BENCH-%02d\n", k);
  }
}

static void latency(int count) {
  int lost = 0;
  for (int i = -200; i < count; ++i) { /* 200 to warm up */
    const double start = nowUs();
    sendText(packets[1][0], lengths[1][0]);
    if (!receiveOne(1000)) {
      ++lost;
      continue;
    }
    if (i >= 0) printf("%.2f\n", nowUs() - start);
  }
  if (lost) fprintf(stderr, "bench_client: latency: %d packets unanswered\n", lost);
}

static void throughput(double seconds, int window) {
  int next = 0, lost = 0;
  for (int i = 0; i < window; ++i, next = (next + 1) % kConsoles)
    sendText(packets[next + 1][0], lengths[next + 1][0]);
  const double slice = 250000.0;
  const double end = nowUs() + seconds * 1e6;
  double sliceStart = nowUs();
  long answers = 0;
  while (nowUs() < end) {
    if (!receiveOne(100)) {
      /* The whole window went missing: send it again. */
      ++lost;
      for (int i = 0; i < window; ++i, next = (next + 1) % kConsoles)
        sendText(packets[next + 1][0], lengths[next + 1][0]);
      continue;
    }
    ++answers;
    sendText(packets[next + 1][0], lengths[next + 1][0]);
    next = (next + 1) % kConsoles;
    const double now = nowUs();
    if (now - sliceStart >= slice) {
      printf("%.0f\n", answers * 1e6 / (now - sliceStart));
      answers = 0;
      sliceStart = now;
    }
  }
  drain(100);
  if (lost) fprintf(stderr, "bench_client: throughput: window lost %d times\n", lost);
}

/* The answer and the 29 updates, taken as they come without ever sleeping,
   so that the station's sends wake nobody: what is timed is the station. */
static int spinReceive(int count, double timeoutUs) {
  char buffer[4096];
  int got = 0;
  const double start = nowUs();
  while (got < count && nowUs() - start < timeoutUs) {
    if (recv(sock, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++got;
  }
  return got;
}

static void assign(int count) {
  int bit = 1;
  for (int i = 0; i < count; ++i, bit = !bit) {
    const double start = nowUs();
    sendText(packets[1][bit], lengths[1][bit]);
    const int got = spinReceive(kConsoles, 1e6);
    const double took = nowUs() - start;
    if (got == kConsoles) {
      printf("%.2f\n", took);
    } else {
      fprintf(stderr, "bench_client: assign: %d of %d packets\n", got, kConsoles);
    }
    drain(5);
  }
}

static void ptt(const char* path, int count) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const int fd = open(path, O_RDWR);
  const volatile char* pins =
      fd < 0 ? MAP_FAILED : mmap(NULL, 55, PROT_READ, MAP_SHARED, fd, 0);
  if (pins == MAP_FAILED) {
    perror(path);
    exit(1);
  }
  srand(7);
  const struct timespec poll = {0, 100000};
  for (int i = 0; i < count + (count & 1); ++i) { /* ends released */
    const int keyed = (i & 1) == 0;
    /* Somewhere in the station's 10 ms pass. */
    const struct timespec pause = {0, 2000000L + (long)(rand() % 10000) * 1000L};
    nanosleep(&pause, NULL);
    const char level = keyed ? '0' : '1';
    const double start = nowUs();
    if (pwrite(fd, &level, 1, kPttPin) != 1) perror(path);
    while (pins[kRelay1Pin] != level && nowUs() - start < 1e6) nanosleep(&poll, NULL);
    const double took = nowUs() - start;
    if (pins[kRelay1Pin] != level) {
      fprintf(stderr, "bench_client: ptt: relay 1 did not follow\n");
    } else if (i < count) {
      printf("%.2f\n", took);
    }
  }
}

/* Waits until pin `pin` reads `level`, looking every 50 us; the time seen,
   or a negative number after a second. */
static double waitForPin(const volatile char* pins, int pin, char level) {
  const struct timespec look = {0, 50000};
  const double start = nowUs();
  while (pins[pin] != level) {
    if (nowUs() - start > 1e6) return -1;
    nanosleep(&look, NULL);
  }
  return nowUs();
}

/* Footswitch presses with the sequencer on: relay 1 (coded "T") moves at
   once, the PTT out on `outPin` follows `keyUs` later (settle and lead);
   the release drops the PTT out within a pass. */
static void sequencer(const char* path, int count, int outPin, double keyUs) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const int fd = open(path, O_RDWR);
  const volatile char* pins =
      fd < 0 ? MAP_FAILED : mmap(NULL, 55, PROT_READ, MAP_SHARED, fd, 0);
  if (pins == MAP_FAILED) {
    perror(path);
    exit(1);
  }
  srand(11);
  for (int i = 0; i < count; ++i) {
    /* Somewhere in the station's 10 ms pass, the relays long settled. */
    const struct timespec pause = {0, 150000000L + (long)(rand() % 10000) * 1000L};
    nanosleep(&pause, NULL);
    const char keyed = '0', released = '1';
    if (pwrite(fd, &keyed, 1, kPttPin) != 1) perror(path);
    const double moved = waitForPin(pins, kRelay1Pin, '0');
    /* Quiet until shortly before the keying is due, so that looking wakes
       the machine only where it matters. */
    const double quiet = moved + keyUs - 2000 - nowUs();
    if (moved >= 0 && quiet > 0) {
      const struct timespec until = {(time_t)(quiet / 1e6), (long)((long long)quiet % 1000000) * 1000L};
      nanosleep(&until, NULL);
    }
    const double on = moved < 0 ? -1 : waitForPin(pins, outPin, '1');
    /* Held for a while that falls anywhere in a pass. */
    const struct timespec hold = {0, 20000000L + (long)(rand() % 10000) * 1000L};
    nanosleep(&hold, NULL);
    const double start = nowUs();
    if (pwrite(fd, &released, 1, kPttPin) != 1) perror(path);
    const double off = waitForPin(pins, outPin, '0');
    if (moved < 0 || on < 0 || off < 0) {
      fprintf(stderr, "bench_client: sequencer: relay 1 or the PTT out did not follow\n");
      continue;
    }
    printf("%.2f %.2f\n", on - moved - keyUs, off - start);
  }
}

/* The yardstick of the idle station: nothing but a 10 ms wait on a UDP
   socket, again and again, as the station's quiet passes do. */
static void idle(double seconds) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const struct timespec wait = {0, 10000000L};
  struct timespec cpu0, cpu1;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  const double start = nowUs();
  while (nowUs() - start < seconds * 1e6) {
    struct pollfd p = {fd, POLLIN, 0};
    ppoll(&p, 1, &wait, NULL);
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double cpuNs =
      (double)(cpu1.tv_sec - cpu0.tv_sec) * 1e9 + (double)(cpu1.tv_nsec - cpu0.tv_nsec);
  printf("%.0f\n", cpuNs / ((nowUs() - start) / 1e6));
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  buildPackets();
  if (strcmp(mode, "idle") == 0 && argc == 3) {
    idle(atof(argv[2]));
    return 0;
  }
  if (strcmp(mode, "ptt") == 0 && argc == 4) {
    ptt(argv[2], atoi(argv[3]));
    return 0;
  }
  if (strcmp(mode, "sequencer") == 0 && argc == 6) {
    sequencer(argv[2], atoi(argv[3]), atoi(argv[4]), atof(argv[5]));
    return 0;
  }
  if (argc < 5) {
    fprintf(stderr, "usage: see the comment at the top of bench/bench_client.c\n");
    return 2;
  }
  openSocket(argv[2], argv[3]);
  if (strcmp(mode, "register") == 0) {
    registerConsoles(atoi(argv[4]));
  } else if (strcmp(mode, "latency") == 0) {
    latency(atoi(argv[4]));
  } else if (strcmp(mode, "throughput") == 0 && argc == 6) {
    throughput(atof(argv[4]), atoi(argv[5]));
  } else if (strcmp(mode, "assign") == 0) {
    assign(atoi(argv[4]));
  } else {
    fprintf(stderr, "bench_client: unknown mode %s\n", mode);
    return 2;
  }
  return 0;
}
