// SPDX-License-Identifier: Apache-2.0
// wsfocus-onvif over a long run and beside a lens that never answers: the
// real program on loopback, two PTZ cameras of the simulated Coordinator on
// a private bus. Isolation: a hung camera holds its workers only, and a
// request past the worker bound is refused at once. Soak: every served
// operation, faults and refused authentication from several clients at
// once that ask for keep-alive (the service ends every connection after its
// answer, and they follow); what the process holds (/proc) stays flat,
// and the replay cache stays within its bound.
//
// Built twice: the short part (label onvif, also under the sanitizers) and,
// with WSFOCUS_ONVIF_SLOW, the long one (label slow).
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service-harness.h"
#include "simulated-camera.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDevicePath[] = "/onvif/device_service";
constexpr char kMediaPath[] = "/onvif/media_service";
constexpr char kImagingPath[] = "/onvif/imaging_service";
constexpr char kDeviceNs[] = "http://www.onvif.org/ver10/device/wsdl";
constexpr char kMediaNs[] = "http://www.onvif.org/ver10/media/wsdl";
constexpr char kImagingNs[] = "http://www.onvif.org/ver20/imaging/wsdl";

// How soon a request that no held worker stands in the way of is answered:
// a bound far below the 10 s the library waits for the Coordinator, not a
// speed.
constexpr gint64 kAnswerBoundUs = 2 * G_USEC_PER_SEC;

// Threads of the service besides its workers: the main thread, GLib's own
// (its worker thread "gmain", GDBus's "gdbus", the pool's spawner) and the
// HTTP threads (one a processor by default, at most 4).
constexpr long kOwnThreads = 4 + 4;

// An operation element with its namespace.
std::string operation(const char *name, const char *ns, const std::string &content = "") {
  return std::string("<") + name + " xmlns=\"" + ns + "\">" + content + "</" + name + ">";
}

std::string source(int camera) {
  return "<VideoSourceToken>VideoSource_" + std::to_string(camera) + "</VideoSourceToken>";
}

// A signed absolute Move of camera to position.
std::string move_to(int camera, const char *position) {
  return soap(operation("Move", kImagingNs,
                        source(camera) +
                            "<Focus><Absolute xmlns=\"http://www.onvif.org/ver10/schema\">"
                            "<Position>" +
                            position + "</Position></Absolute></Focus>"),
              true);
}

std::string device_information() {
  return soap(operation("GetDeviceInformation", kDeviceNs), true);
}

// One request and what its answer must hold.
struct Exchange {
  const char *path;
  std::string body;
  unsigned status;
  const char *holds;
};

testing::AssertionResult answer_is(const std::string &response, const Exchange &exchange) {
  if (status_of(response) == exchange.status &&
      response.find(exchange.holds) != std::string::npos) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << exchange.path << " " << exchange.body << "\nexpected " << exchange.status << " with "
         << exchange.holds << ", answered:\n"
         << response;
}

// Every served operation on camera, each fault class the service gives
// before or after the library, and every way authentication is refused,
// the replay of a pair just accepted included.
std::vector<Exchange> every_request(int camera) {
  const std::string token = source(camera);
  const std::string once = device_information();
  const std::string get_status = operation("GetStatus", kImagingNs, token);
  return {
      {kDevicePath, date_and_time(), 200, "GetSystemDateAndTimeResponse"},
      {kDevicePath,
       soap(operation("GetServices", kDeviceNs, "<IncludeCapability>true</IncludeCapability>"),
            false),
       200, "GetServicesResponse"},
      {kDevicePath,
       soap(operation("GetCapabilities", kDeviceNs, "<Category>All</Category>"), false), 200,
       "GetCapabilitiesResponse"},
      {kDevicePath, soap(operation("GetServiceCapabilities", kDeviceNs), false), 200,
       "GetServiceCapabilitiesResponse"},
      {kDevicePath, once, 200, "GetDeviceInformationResponse"},
      {kDevicePath, once, 400, "ter:NotAuthorized"},
      {kMediaPath, soap(operation("GetProfiles", kMediaNs), true), 200, "GetProfilesResponse"},
      {kMediaPath, soap(operation("GetVideoSources", kMediaNs), true), 200,
       "GetVideoSourcesResponse"},
      {kMediaPath, soap(operation("GetServiceCapabilities", kMediaNs), false), 200,
       "GetServiceCapabilitiesResponse"},
      {kImagingPath, soap(operation("GetServiceCapabilities", kImagingNs), false), 200,
       "GetServiceCapabilitiesResponse"},
      {kImagingPath, soap(operation("GetMoveOptions", kImagingNs, token), true), 200,
       "GetMoveOptionsResponse"},
      {kImagingPath, move_to(camera, "500"), 200, "MoveResponse"},
      {kImagingPath, soap(operation("Stop", kImagingNs, token), true), 200, "StopResponse"},
      {kImagingPath, soap(get_status, true), 200, "GetStatusResponse"},
      {kImagingPath, soap(operation("GetImagingSettings", kImagingNs, token), true), 200,
       "GetImagingSettingsResponse"},
      {kImagingPath, soap(operation("GetOptions", kImagingNs, token), true), 200,
       "GetOptionsResponse"},
      {kImagingPath,
       soap(operation("SetImagingSettings", kImagingNs,
                      token + "<ImagingSettings><Focus xmlns=\"http://www.onvif.org/ver10/schema\">"
                              "<AutoFocusMode>MANUAL</AutoFocusMode></Focus></ImagingSettings>"),
            true),
       200, "SetImagingSettingsResponse"},
      // Faults.
      {kImagingPath, soap(operation("GetStatus", kImagingNs, source(9)), true), 400,
       "ter:NoSource"},
      {kImagingPath, move_to(camera, "5000"), 400, "ter:InvalidArgVal"},
      {kImagingPath, "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>",
       400, "ter:WellFormed"},
      {kImagingPath, soap(operation("GetPresets", kImagingNs, token), true), 500,
       "ter:ActionNotSupported"},
      {kDevicePath, soap(operation("Ping", "urn:example"), false), 400, "ter:UnknownAction"},
      // Refused authentication.
      {kImagingPath, envelope(get_status, security_header("not-the-password")), 400,
       "ter:NotAuthorized"},
      {kImagingPath, envelope(get_status, security_header(kPassword, -3600)), 400,
       "ter:NotAuthorized"},
      {kImagingPath, soap(get_status, false), 401, "ter:NotAuthorized"},
  };
}

// ---- A client that keeps its connection while the service does

std::size_t content_length(const std::string &head) {
  g_autofree gchar *lower = g_ascii_strdown(head.c_str(), static_cast<gssize>(head.size()));
  const char *field = std::strstr(lower, "\r\ncontent-length:");
  return field != nullptr ? std::strtoul(field + std::strlen("\r\ncontent-length:"), nullptr, 10)
                          : 0;
}

// One connection, kept open from request to request, and opened again after
// an answer that closes it.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() {
    g_clear_object(&connection_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Sends one request and reads its whole response ("" when the connection
  // failed); with close, the connection ends after it.
  std::string ask(const char *path, const std::string &body, bool close = false) {
    if (connection_ == nullptr) {
      connection_ = connect_to(port_);
      buffer_.clear();
    }
    if (connection_ == nullptr || !send_text(connection_, post(port_, path, body, close))) {
      g_clear_object(&connection_);
      return "";
    }
    std::size_t head_end = 0;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        return "";
      }
    }
    const std::size_t end = head_end + 4 + content_length(buffer_.substr(0, head_end + 2));
    while (buffer_.size() < end) {
      if (!read_more()) {
        return "";
      }
    }
    std::string response = buffer_.substr(0, end);
    buffer_.erase(0, end);
    if (close || response.find("\r\nConnection: close\r\n") < head_end) {
      g_clear_object(&connection_);
    }
    return response;
  }

  // Ends the connection from this side, between requests.
  void drop() {
    g_clear_object(&connection_);
  }

 private:
  bool read_more() {
    char chunk[16384];
    gssize got = g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(connection_)), chunk,
                                     sizeof chunk, nullptr, nullptr);
    if (got <= 0) {
      g_clear_object(&connection_);
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int port_;
  GSocketConnection *connection_ = nullptr;
  std::string buffer_;  // what was read past the last response
};

// What went wrong in the clients' threads, for the test's thread to report.
struct Tally {
  std::atomic<std::size_t> asked{0};
  std::atomic<std::size_t> wrong{0};
  std::mutex lock;
  std::string first_wrong;  // under lock

  void check(const std::string &response, const Exchange &exchange) {
    asked++;
    testing::AssertionResult right = answer_is(response, exchange);
    if (!right) {
      std::lock_guard<std::mutex> hold(lock);
      if (wrong++ == 0) {
        first_wrong = right.message();
      }
    }
  }
};

// Runs body(client index) on clients threads at once.
template <typename Body>
void on_clients(int clients, const Body &body) {
  std::vector<std::thread> threads;
  for (int index = 0; index < clients; ++index) {
    threads.emplace_back(body, index);
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
}

// rounds of every_request from each of clients Clients, client K
// on camera K % 2 + 1; of every eight rounds one ends with the client
// closing its connection, one with asking the service to.
void run_rounds(int port, int clients, int rounds, Tally *tally) {
  on_clients(clients, [&](int index) {
    Client client(port);
    for (int round = 0; round < rounds; ++round) {
      std::vector<Exchange> exchanges = every_request(index % 2 + 1);
      for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const bool last = i + 1 == exchanges.size();
        tally->check(client.ask(exchanges[i].path, exchanges[i].body, last && round % 8 == 7),
                     exchanges[i]);
      }
      if (round % 8 == 3) {
        client.drop();
      }
    }
  });
}

// ---- What the process holds

struct Figures {
  long rss_kib = -1;
  long threads = -1;
  long fds = -1;
};

Figures figures_of(int pid) {
  Figures figures;
  const std::string proc = "/proc/" + std::to_string(pid);
  g_autofree gchar *status = nullptr;
  if (g_file_get_contents((proc + "/status").c_str(), &status, nullptr, nullptr)) {
    g_auto(GStrv) lines = g_strsplit(status, "\n", -1);
    for (gchar **line = lines; *line != nullptr; ++line) {
      std::sscanf(*line, "VmRSS: %ld kB", &figures.rss_kib);
      std::sscanf(*line, "Threads: %ld", &figures.threads);
    }
  }
  figures.fds = descriptors_of(pid);
  return figures;
}

// The figures once the service has closed what the clients left: its
// descriptors down to fds_at_most, or unchanged for 300 ms when that is
// -1; as they are after 5 s otherwise.
Figures settled_figures(int pid, long fds_at_most = -1) {
  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  Figures figures = figures_of(pid);
  for (;;) {
    g_usleep(300000);
    Figures now = figures_of(pid);
    const bool settled = fds_at_most >= 0 ? now.fds <= fds_at_most : now.fds == figures.fds;
    figures = now;
    if (settled || g_get_monotonic_time() >= deadline) {
      return figures;
    }
  }
}

std::string describe(const Figures &figures) {
  return "VmRSS " + std::to_string(figures.rss_kib) + " KiB, " + std::to_string(figures.threads) +
         " threads, " + std::to_string(figures.fds) + " fds";
}

// ---- The fixture: two PTZ cameras

class TwoCameraTest : public ServiceTest {
 protected:
  void start_two_cameras() {
    ASSERT_TRUE(make_ptz_device("2"));
    ASSERT_TRUE(start_coordinator(bus, instant_cameras(2)));
    start(false, {"--cameras", "2"});
    for (int camera : {1, 2}) {
      std::string response = ask(kImagingPath, get_status(camera));
      ASSERT_EQ(status_of(response), 200u) << response;
    }
  }

  std::size_t moves() {
    return count_simulator_calls(bus, coordinator_bus_name, "Move");
  }

  // A request on a connection of its own, answered within kAnswerBoundUs.
  void expect_answered_soon(const Exchange &exchange) {
    const gint64 start = g_get_monotonic_time();
    std::string response = ask(exchange.path, exchange.body);
    const gint64 took = g_get_monotonic_time() - start;
    EXPECT_TRUE(answer_is(response, exchange));
    EXPECT_LT(took, kAnswerBoundUs) << exchange.body;
  }

  // Sends a Move of camera 1 (whose Move never answers) on a connection
  // that stays open, and waits until the Coordinator holds it.
  void hold_a_worker() {
    const std::size_t before = moves();
    held_.emplace_back(connect_to(service_.port()), g_object_unref);
    ASSERT_NE(held_.back(), nullptr);
    ASSERT_TRUE(
        send_text(held_.back().get(), post(service_.port(), kImagingPath, move_to(1, "500"))));
    ASSERT_TRUE(wait_for_simulator_calls(bus, coordinator_bus_name, "Move", before + 1));
  }

  // Whether a held request has been answered (or its connection closed).
  bool any_held_answered() {
    for (const auto &connection : held_) {
      pollfd poller{g_socket_get_fd(g_socket_connection_get_socket(connection.get())), POLLIN, 0};
      if (poll(&poller, 1, 0) != 0) {
        return true;
      }
    }
    return false;
  }

  std::vector<std::unique_ptr<GSocketConnection, decltype(&g_object_unref)>> held_;
};

#ifndef WSFOCUS_ONVIF_SLOW

// Camera 1's Move never answers (the Coordinator keeps the call, the
// library waits out its 10 s): each such request holds one worker, and
// nothing else waits for it, not camera 2, not camera 1's other calls, not
// what needs no library. Once every worker is held, a library request is
// refused at once (it never reaches the library) and the rest still
// answers; the service still ends at once on SIGTERM.
TEST_F(TwoCameraTest, AHungCameraHoldsItsWorkersOnlyAndPastTheBoundIsRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_two_cameras());
  ASSERT_TRUE(bus.set_object_fault(coordinator_bus_name, coordinator_path(1), "Move", "hang"));
  ASSERT_NO_FATAL_FAILURE(hold_a_worker());

  expect_answered_soon({kImagingPath, get_status(2), 200, "GetStatusResponse"});
  expect_answered_soon({kImagingPath, move_to(2, "250"), 200, "MoveResponse"});
  expect_answered_soon({kImagingPath, get_status(1), 200, "GetStatusResponse"});
  expect_answered_soon({kDevicePath, date_and_time(), 200, "GetSystemDateAndTimeResponse"});

  while (static_cast<int>(held_.size()) < kWorkers) {
    ASSERT_NO_FATAL_FAILURE(hold_a_worker());
  }
  const std::size_t moves_held = moves();
  for (const std::string &body : {get_status(2), move_to(2, "750")}) {
    expect_answered_soon({kImagingPath, body, 500, "too many library calls in progress"});
  }
  EXPECT_EQ(moves(), moves_held) << "a request past the bound reached the library";
  expect_answered_soon({kDevicePath, date_and_time(), 200, "GetSystemDateAndTimeResponse"});
  expect_answered_soon({kDevicePath, device_information(), 200, "GetDeviceInformationResponse"});
  // All of it while every held request was still held.
  EXPECT_FALSE(any_held_answered());
  expect_clean_end();
}

// Keep-alive, as a client's connection pool uses it: twenty connections
// open at once, each serving several requests without being told to end;
// once the clients close them, the service holds no descriptor of theirs
// (libsoup's own listener kept the descriptor of every kept-alive
// connection its client closed, in CLOSE-WAIT, for good).
TEST_F(ServiceTest, KeepsConnectionsAliveAndReleasesEachOnceItsClientCloses) {
  start(false);
  const Figures before = settled_figures(service_.pid());
  const Exchange exchange{kDevicePath, date_and_time(), 200, "GetSystemDateAndTimeResponse"};
  std::vector<std::unique_ptr<Client>> pool;
  for (int connection = 0; connection < 20; ++connection) {
    pool.push_back(std::make_unique<Client>(service_.port()));
  }
  for (int round = 0; round < 3; ++round) {
    for (std::unique_ptr<Client> &client : pool) {
      std::string response = client->ask(exchange.path, exchange.body);
      EXPECT_TRUE(answer_is(response, exchange));
      EXPECT_THAT(response, Not(HasSubstr("\r\nConnection: close\r\n")));
    }
  }
  EXPECT_EQ(figures_of(service_.pid()).fds, before.fds + 20);
  pool.clear();
  const Figures after = settled_figures(service_.pid(), before.fds);
  EXPECT_EQ(after.fds, before.fds) << describe(after);
  expect_clean_end();
}

// A short soak, also under the sanitizers (which check the service for
// leaks at its end): every request kind, asking for keep-alive, from
// four clients at once, and afterwards no thread past the bound and no
// descriptor left behind.
TEST_F(TwoCameraTest, ServesEveryRequestKindFromSeveralClientsAndReleasesWhatTheyHeld) {
  ASSERT_NO_FATAL_FAILURE(start_two_cameras());
  bus.record_calls(false);
  const Figures before = settled_figures(service_.pid());
  Tally tally;
  run_rounds(service_.port(), 4, 16, &tally);
  EXPECT_EQ(tally.wrong, 0u) << tally.first_wrong;
  const Figures after = settled_figures(service_.pid(), before.fds);
  EXPECT_EQ(after.fds, before.fds) << describe(after);
  EXPECT_LE(after.threads, kWorkers + kOwnThreads) << describe(after);
  expect_clean_end();
}

#else  // WSFOCUS_ONVIF_SLOW

// The library gives a call of the hung camera up after the Coordinator's
// 10 s: the held requests are answered ter:Action, their workers come back,
// and the service serves library calls again without a restart.
TEST_F(TwoCameraTest, HeldWorkersComeBackOnceTheLibraryGivesUp) {
  ASSERT_NO_FATAL_FAILURE(start_two_cameras());
  ASSERT_TRUE(bus.set_object_fault(coordinator_bus_name, coordinator_path(1), "Move", "hang"));
  while (static_cast<int>(held_.size()) < kWorkers) {
    ASSERT_NO_FATAL_FAILURE(hold_a_worker());
  }
  expect_answered_soon({kImagingPath, get_status(2), 500, "too many library calls in progress"});
  for (const auto &connection : held_) {
    // Longer than the library's wait; connect_to's own is just as long.
    g_socket_set_timeout(g_socket_connection_get_socket(connection.get()), 30);
    EXPECT_TRUE(answer_is(read_to_end(connection.get()),
                          {kImagingPath, "(held)", 500, "<env:Value>ter:Action</env:Value>"}));
  }
  expect_answered_soon({kImagingPath, get_status(2), 200, "GetStatusResponse"});
  expect_answered_soon({kImagingPath, move_to(2, "250"), 200, "MoveResponse"});
  ASSERT_TRUE(bus.clear_faults(coordinator_bus_name));
  expect_answered_soon({kImagingPath, move_to(1, "250"), 200, "MoveResponse"});
  expect_clean_end();
}

constexpr int kClients = 4;
constexpr int kWarmUpRounds = 40;
constexpr int kSoakRounds = 240;
// More accepted (Nonce, Created) pairs than the replay cache holds.
constexpr int kFloodRequests = 70000;
static_assert(kFloodRequests > 65536 + 1000);
// What the full replay cache may add to resident memory (its arrays, some
// 36 bytes a pair, are allocated at start and touched as they fill: 2.3 MiB
// for 65,536 pairs), and what the run after it may add.
constexpr long kFullCacheKiB = 8 * 1024;
constexpr long kPlateauKiB = 4 * 1024;

// Distinct signed requests, count in all from clients at once; *first and
// *last are client 0's first and last.
void flood(int port, int clients, int count, Tally *tally, std::string *first, std::string *last) {
  on_clients(clients, [&](int index) {
    Client client(port);
    for (int i = index; i < count; i += clients) {
      Exchange exchange{kDevicePath, device_information(), 200, "GetDeviceInformationResponse"};
      tally->check(client.ask(exchange.path, exchange.body), exchange);
      if (index == 0) {
        (first->empty() ? *first : *last) = exchange.body;
      }
    }
  });
}

// Tens of thousands of requests of every kind and a flood of distinct
// nonces against one running service: after the warm-up its descriptors
// and threads stay where they were, the full replay cache costs a bounded
// amount of memory and then nothing more, a pair accepted a moment ago is
// still refused, and so is the oldest pair, pushed out by the bound while
// its Created is still in the window (eviction reopened it for a replay).
TEST_F(TwoCameraTest, StaysFlatOverTensOfThousandsOfRequestsAndAFloodOfNonces) {
  ASSERT_NO_FATAL_FAILURE(start_two_cameras());
  bus.record_calls(false);
  const int port = service_.port();
  const int pid = service_.pid();
  const gint64 start = g_get_monotonic_time();
  Tally tally;
  run_rounds(port, kClients, kWarmUpRounds, &tally);
  const Figures warm = settled_figures(pid);

  std::string first;
  std::string last;
  flood(port, kClients, kFloodRequests, &tally, &first, &last);
  const Figures full = settled_figures(pid, warm.fds);
  EXPECT_TRUE(answer_is(ask(kDevicePath, last), {kDevicePath, last, 400, "ter:NotAuthorized"}));
  EXPECT_TRUE(answer_is(ask(kDevicePath, first), {kDevicePath, first, 400, "ter:NotAuthorized"}));

  run_rounds(port, kClients, kSoakRounds, &tally);
  const Figures end = settled_figures(pid, warm.fds);
  const double seconds = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
  std::printf(
      "%zu requests in %.1f s\nafter the warm-up: %s\nthe replay cache full: %s\n"
      "at the end: %s\n",
      tally.asked.load(), seconds, describe(warm).c_str(), describe(full).c_str(),
      describe(end).c_str());
  EXPECT_EQ(tally.wrong, 0u) << tally.first_wrong;
  EXPECT_EQ(end.fds, warm.fds) << describe(end);
  EXPECT_LE(end.threads, kWorkers + kOwnThreads) << describe(end);
  if (kRssMeaningful) {
    EXPECT_LE(full.rss_kib - warm.rss_kib, kFullCacheKiB);
    EXPECT_LE(end.rss_kib - full.rss_kib, kPlateauKiB);
  } else {
    std::printf("resident memory not checked: AddressSanitizer's allocator holds it\n");
  }
  expect_clean_end();
}

#endif  // WSFOCUS_ONVIF_SLOW

}  // namespace
