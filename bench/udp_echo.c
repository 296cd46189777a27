/* The yardstick of scripts/bench: a bare UDP echo on the station's port.
   Every datagram goes straight back to its sender. */
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in me = {.sin_family = AF_INET};
  me.sin_port = htons(argc > 1 ? atoi(argv[1]) : 13066);
  if (fd < 0 || bind(fd, (struct sockaddr*)&me, sizeof me) != 0) return 1;
  for (char buffer[4096];;) {
    struct sockaddr_in peer;
    socklen_t length = sizeof peer;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, (struct sockaddr*)&peer, &length);
    if (n >= 0) sendto(fd, buffer, (size_t)n, 0, (struct sockaddr*)&peer, length);
  }
}
