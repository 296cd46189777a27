#include "status/status_page.h"

#include <microhttpd.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "app/clock.h"
#include "app/output.h"
#include "net/udp_endpoint.h"
#include "station/station.h"
#include "status/recent_lines.h"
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
// The page's share of the loop's time: it rests kRestFactor times as long as
// it ran (0.5 %), and never longer than kLongestRestMs, so that a page is
// answered within about a second however busy the server is (the page
// itself asks once a second).
constexpr int64_t kRestFactor = 200;
constexpr int64_t kLongestRestMs = 800;

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

MHD_Daemon* server = nullptr;
int serverDescriptor = -1;   // its epoll descriptor, readable when it has work
int64_t nextRunMs = kNever;  // when the server must run next
LongestPass passes;
int64_t lastPassEndUs = 0;
uint64_t passNumber = 0;  // counts the server's runs, one per pass at most
uint64_t documentsBuilt = 0;

constexpr const char* kSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self'";

MHD_Response* newResponse(unsigned status, const char* type, const char* body, size_t size,
                          MHD_ResponseMemoryMode memory) {
  MHD_Response* response = MHD_create_response_from_buffer(size, const_cast<char*>(body), memory);
  if (!response) return nullptr;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Content-Security-Policy", kSecurityPolicy);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  return response;
}

MHD_Result respondWithText(MHD_Connection* connection, unsigned status, const char* text) {
  MHD_Response* response = newResponse(status, "text/plain; charset=utf-8", text, strlen(text),
                                       MHD_RESPMEM_PERSISTENT);
  if (!response) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// An answer made at most once per pass and shared by every request that
// the pass answers: however many clients ask, and however often, the
// station builds the document once. A connection still sending an older
// one keeps it until it is done (libmicrohttpd counts the references).
struct PassAnswer {
  const char* type;
  std::string (*build)();
  uint64_t pass = 0;
  MHD_Response* response = nullptr;

  MHD_Response* forThisPass() {
    if (!response || pass != passNumber) {
      forget();
      const std::string body = build();
      response = newResponse(MHD_HTTP_OK, type, body.data(), body.size(), MHD_RESPMEM_MUST_COPY);
      pass = passNumber;
    }
    return response;
  }
  void forget() {
    if (response) MHD_destroy_response(response);
    response = nullptr;
  }
};

std::string buildStatusJson() {
  ++documentsBuilt;
  StatusFacts facts = currentStatusFacts();
  facts.longestPassUs = passes.longestUs(getMonotonicTime("microseconds"));
  return statusJson(OvaRPi, facts);
}

std::string buildMetrics() {
  StatusFacts facts;
  facts.longestPassUs = passes.longestUs(getMonotonicTime("microseconds"));
  facts.documentsBuilt = documentsBuilt;
  return statusMetrics(OvaRPi, facts);
}

PassAnswer jsonAnswer{"application/json", &buildStatusJson};
PassAnswer metricsAnswer{"text/plain; version=0.0.4; charset=utf-8", &buildMetrics};
MHD_Response* pageResponse = nullptr;  // the page itself, made once

MHD_Result respondWith(MHD_Connection* connection, MHD_Response* response) {
  if (!response) return MHD_NO;
  return MHD_queue_response(connection, MHD_HTTP_OK, response);
}

// Every request is answered at once, from the station record as it is
// between two passes. A request body is never read.
MHD_Result answerRequest(void*, MHD_Connection* connection, const char* url, const char* method,
                         const char*, const char*, size_t*, void**) {
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return respondWithText(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                           "Only GET and HEAD: this page is read-only.\n");
  }
  if (strcmp(url, "/") == 0) return respondWith(connection, pageResponse);
  if (strcmp(url, "/status.json") == 0) return respondWith(connection, jsonAnswer.forThisPass());
  if (strcmp(url, "/metrics") == 0) return respondWith(connection, metricsAnswer.forThisPass());
  return respondWithText(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
}

unsigned openConnections() {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(server, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
  return info ? info->num_connections : 0;
}

}  // namespace

void keepLogForStatusPage() { keepPrintedLines(); }

void openStatusPage() {
  closeStatusPage();
  const int port = OvaRPi.statusPort;
  if (port == 0) {
    stopKeepingPrintedLines();
    return;
  }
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
  serverDescriptor = info->epoll_fd;
  watchDuringReceiveWait(serverDescriptor);
  nextRunMs = kNever;
  pageResponse = newResponse(MHD_HTTP_OK, "text/html; charset=utf-8", kStatusPageHtml,
                             strlen(kStatusPageHtml), MHD_RESPMEM_PERSISTENT);
}

void serveStatusPage() {
  const int64_t nowUs = getMonotonicTime("microseconds");
  if (lastPassEndUs != 0) passes.record(nowUs, nowUs - lastPassEndUs);
  lastPassEndUs = nowUs;
  if (!server) return;
  const int64_t nowMs = nowUs / 1000;
  if (!takeWatchedDescriptorReady() && nowMs < nextRunMs) return;
  ++passNumber;
  const unsigned connectionsBefore = openConnections();
  MHD_run(server);
  const unsigned connections = openConnections();
  // The page may take a small share of the loop's time, however hard its
  // clients push: after a run it rests for kRestFactor times as long as the
  // run took, and its descriptor leaves the loop's wait meanwhile, so that
  // clients cannot cut the wait short and speed the loop into a spin. A
  // quick run of one client's request rests a pass or two; a run for many
  // clients that all want the whole document rests a fraction of a second.
  const int64_t runUs = getMonotonicTime("microseconds") - nowUs;
  const int64_t restMs = std::min(kLongestRestMs, runUs * kRestFactor / 1000);
  // While clients are connected, the server runs after each rest, after a
  // pass's wait. A connection that closed counts too: at its connection
  // limit the server stops watching for new clients, and watches again only
  // from the start of its next run after a connection has closed; nothing
  // else would wake that run, and clients waiting to connect would wait for
  // ever.
  const bool busy = connections > 0 || connections < connectionsBefore;
  if (busy || restMs > 0) {
    watchDuringReceiveWait(-1);
    nextRunMs = nowMs + restMs;
  } else {
    watchDuringReceiveWait(serverDescriptor);
    nextRunMs = kNever;
  }
}

void closeStatusPage() {
  if (!server) return;
  watchDuringReceiveWait(-1);
  MHD_stop_daemon(server);
  server = nullptr;
  serverDescriptor = -1;
  jsonAnswer.forget();
  metricsAnswer.forget();
  if (pageResponse) MHD_destroy_response(pageResponse);
  pageResponse = nullptr;
  nextRunMs = kNever;
}
