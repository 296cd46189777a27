#include "status/status_page.h"

#include <microhttpd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "app/clock.h"
#include "app/output.h"
#include "net/udp_endpoint.h"
#include "station/station.h"
#include "status/status_report.h"

namespace {

// A slow or hostile client may hold a connection, never the loop: every
// socket is non-blocking, a request header larger than the memory of its
// connection is refused, and a connection quiet for the time-out is closed.
constexpr unsigned kConnectionLimit = 16;
constexpr unsigned kConnectionLimitPerAddress = 8;
constexpr unsigned kTimeoutSeconds = 3;
constexpr size_t kConnectionMemory = 16 * 1024;
constexpr unsigned kBacklog = 16;

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

MHD_Daemon* server = nullptr;
int64_t nextRunMs = kNever;  // when the server must run for its time-outs
LongestPass passes;
int64_t lastPassEndUs = 0;

constexpr const char* kSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self'";

MHD_Result respond(MHD_Connection* connection, unsigned status, const char* type,
                   const char* body, size_t size, MHD_ResponseMemoryMode memory) {
  MHD_Response* response = MHD_create_response_from_buffer(size, const_cast<char*>(body), memory);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Content-Security-Policy", kSecurityPolicy);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result respondWith(MHD_Connection* connection, unsigned status, const char* type,
                       const std::string& body) {
  return respond(connection, status, type, body.data(), body.size(), MHD_RESPMEM_MUST_COPY);
}

MHD_Result respondWithText(MHD_Connection* connection, unsigned status, const char* text) {
  return respond(connection, status, "text/plain; charset=utf-8", text, strlen(text),
                 MHD_RESPMEM_PERSISTENT);
}

// Every request is answered at once, from the station record as it is
// between two passes. A request body is never read.
MHD_Result answerRequest(void*, MHD_Connection* connection, const char* url, const char* method,
                         const char*, const char*, size_t*, void**) {
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return respondWithText(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                           "Only GET and HEAD: this page is read-only.\n");
  }
  if (strcmp(url, "/") == 0) {
    return respond(connection, MHD_HTTP_OK, "text/html; charset=utf-8", kStatusPageHtml,
                   strlen(kStatusPageHtml), MHD_RESPMEM_PERSISTENT);
  }
  if (strcmp(url, "/status.json") == 0) {
    StatusFacts facts = currentStatusFacts();
    facts.longestPassUs = passes.longestUs(getMonotonicTime("microseconds"));
    return respondWith(connection, MHD_HTTP_OK, "application/json",
                       statusJson(OvaRPi, facts));
  }
  if (strcmp(url, "/metrics") == 0) {
    StatusFacts facts;
    facts.longestPassUs = passes.longestUs(getMonotonicTime("microseconds"));
    return respondWith(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8",
                       statusMetrics(OvaRPi, facts));
  }
  return respondWithText(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
}

}  // namespace

void openStatusPage() {
  closeStatusPage();
  const int port = OvaRPi.statusPort;
  if (port == 0) return;
  // No internal thread: the server runs only when serveStatusPage runs it.
  server = MHD_start_daemon(
      MHD_USE_EPOLL, static_cast<uint16_t>(port), nullptr, nullptr, &answerRequest, nullptr,
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionLimitPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, kTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_LISTEN_BACKLOG_SIZE, kBacklog,
      MHD_OPTION_END);
  const MHD_DaemonInfo* info =
      server ? MHD_get_daemon_info(server, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
  if (!info) {
    closeStatusPage();
    printLine("\e[1;31m" + getLocalTime() + " Status page: TCP port " + std::to_string(port) +
              " cannot be opened; Zudizeriz runs on without the page\e[0;m");
    return;
  }
  watchDuringReceiveWait(info->epoll_fd);
  nextRunMs = kNever;
}

void serveStatusPage() {
  const int64_t nowUs = getMonotonicTime("microseconds");
  if (lastPassEndUs != 0) passes.record(nowUs, nowUs - lastPassEndUs);
  lastPassEndUs = nowUs;
  if (!server) return;
  const int64_t nowMs = nowUs / 1000;
  if (!takeWatchedDescriptorReady() && nowMs < nextRunMs) return;
  MHD_run(server);
  // Connections still open are looked at again when their time-out is due
  // (a few seconds at most); without any, nothing runs until a client comes.
  MHD_UNSIGNED_LONG_LONG timeoutMs = 0;
  nextRunMs = MHD_get_timeout(server, &timeoutMs) == MHD_YES
                  ? nowMs + static_cast<int64_t>(timeoutMs < 60000 ? timeoutMs : 60000)
                  : kNever;
}

void closeStatusPage() {
  if (!server) return;
  watchDuringReceiveWait(-1);
  MHD_stop_daemon(server);
  server = nullptr;
  nextRunMs = kNever;
}
