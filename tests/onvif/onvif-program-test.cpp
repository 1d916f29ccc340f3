// wsfocus-onvif as an operator runs it: a child process judged by its exit
// status and what it prints, spoken to over loopback with raw HTTP, on a
// private bus with the simulated Optics service where a lens is needed.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "auth.h"
#include "child-process.h"
#include "named-rows.h"
#include "simulated-camera.h"
#include "soap.h"
#include "temp-dir.h"
#include "username-token.h"

namespace {

using named_rows::by_name;
using named_rows::PrintTo;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kUser[] = "operator";
constexpr char kPassword[] = "pw-4-tests";
constexpr int kDeadlineMs = 10000;
// How soon an ended service must be gone, also with a library call blocked.
constexpr int kExitDeadlineMs = 5000;
// The service's worker bound (onvif/main.cpp).
constexpr int kWorkers = 32;

void die_with_the_test(gpointer) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

std::vector<std::string> service_argv(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {WSFOCUS_ONVIF};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<const gchar *> c_argv(const std::vector<std::string> &argv) {
  std::vector<const gchar *> out;
  for (const std::string &arg : argv) {
    out.push_back(arg.c_str());
  }
  out.push_back(nullptr);
  return out;
}

// The running service: stdout through a pipe (the ready line is read from
// it as it comes), stderr into a file.
class Service {
 public:
  explicit Service(const TempDir &dir) : stderr_path_(dir.path() + "/service.err") {}
  ~Service() {
    if (process_ != nullptr && !ended_) {
      g_subprocess_force_exit(process_);
      wait(kDeadlineMs);
    }
    g_clear_object(&process_);
  }

  testing::AssertionResult start(const std::vector<std::string> &args) {
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    g_subprocess_launcher_set_stderr_file_path(launcher, stderr_path_.c_str());
    g_subprocess_launcher_set_child_setup(launcher, die_with_the_test, nullptr, nullptr);
    std::vector<std::string> argv = service_argv(args);
    g_autoptr(GError) error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, c_argv(argv).data(), &error);
    if (process_ == nullptr) {
      return testing::AssertionFailure() << error->message;
    }
    std::string line;
    if (!read_line(&line)) {
      return testing::AssertionFailure() << "no ready line; stderr: " << stderr_text();
    }
    ready_line_ = line;
    g_autoptr(GRegex) regex = g_regex_new(
        "^wsfocus-onvif: listening on http://127\\.0\\.0\\.1:([0-9]+)/onvif/device_service$",
        static_cast<GRegexCompileFlags>(0), static_cast<GRegexMatchFlags>(0), nullptr);
    g_autoptr(GMatchInfo) match = nullptr;
    if (!g_regex_match(regex, line.c_str(), static_cast<GRegexMatchFlags>(0), &match)) {
      return testing::AssertionFailure() << "not the ready line: " << line;
    }
    g_autofree gchar *port = g_match_info_fetch(match, 1);
    port_ = std::atoi(port);
    return testing::AssertionSuccess();
  }

  int port() const {
    return port_;
  }
  pid_t pid() const {
    return static_cast<pid_t>(std::atoi(g_subprocess_get_identifier(process_)));
  }
  const std::string &ready_line() const {
    return ready_line_;
  }

  // SIGTERM (or signal); the wait status, or -1 if it is still running at
  // the deadline.
  int terminate(int signal = SIGTERM, int deadline_ms = kExitDeadlineMs) {
    g_subprocess_send_signal(process_, signal);
    return wait(deadline_ms);
  }

  // What it wrote to stdout after the ready line (once it has ended).
  std::string rest_of_stdout() {
    GInputStream *out = g_subprocess_get_stdout_pipe(process_);
    std::string text;
    char buffer[4096];
    gssize got = 0;
    while ((got = g_input_stream_read(out, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

  std::string stderr_text() const {
    g_autofree gchar *text = nullptr;
    g_file_get_contents(stderr_path_.c_str(), &text, nullptr, nullptr);
    return text != nullptr ? text : "";
  }

 private:
  // One line from stdout within the deadline.
  bool read_line(std::string *line) {
    GInputStream *out = g_subprocess_get_stdout_pipe(process_);
    int fd = g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(out));
    gint64 deadline = g_get_monotonic_time() + kDeadlineMs * 1000LL;
    while (line->empty() || line->back() != '\n') {
      pollfd poller{fd, POLLIN, 0};
      int left_ms = static_cast<int>((deadline - g_get_monotonic_time()) / 1000);
      if (left_ms <= 0 || poll(&poller, 1, left_ms) <= 0) {
        return false;
      }
      char c = 0;
      if (read(fd, &c, 1) != 1) {
        return false;
      }
      *line += c;
    }
    line->pop_back();
    return true;
  }

  int wait(int deadline_ms) {
    bool done = false;
    g_subprocess_wait_async(
        process_, nullptr,
        [](GObject *, GAsyncResult *, gpointer flag) { *static_cast<bool *>(flag) = true; }, &done);
    gint64 deadline = g_get_monotonic_time() + deadline_ms * 1000LL;
    while (!done && g_get_monotonic_time() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    if (!done) {
      g_subprocess_force_exit(process_);
      while (!done) {
        g_main_context_iteration(nullptr, TRUE);
      }
      ended_ = true;
      return -1;
    }
    ended_ = true;
    return g_subprocess_get_status(process_);
  }

  std::string stderr_path_;
  GSubprocess *process_ = nullptr;
  bool ended_ = false;
  std::string ready_line_;
  int port_ = 0;
};

// ---- Raw HTTP on loopback

GSocketConnection *connect_to(int port) {
  g_autoptr(GSocketClient) client = g_socket_client_new();
  g_socket_client_set_enable_proxy(client, FALSE);
  g_socket_client_set_timeout(client, kDeadlineMs / 1000);
  g_autoptr(GError) error = nullptr;
  GSocketConnection *connection = g_socket_client_connect_to_host(
      client, "127.0.0.1", static_cast<guint16>(port), nullptr, &error);
  EXPECT_NE(connection, nullptr) << error->message;
  return connection;
}

bool send_text(GSocketConnection *connection, const std::string &text) {
  GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  return g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
}

// Everything until the server closes the connection (or the deadline).
std::string read_to_end(GSocketConnection *connection) {
  GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  std::string text;
  char buffer[16384];
  gssize got = 0;
  while ((got = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::string exchange(int port, const std::string &request) {
  g_autoptr(GSocketConnection) connection = connect_to(port);
  if (connection == nullptr || !send_text(connection, request)) {
    return "";
  }
  return read_to_end(connection);
}

unsigned status_of(const std::string &response) {
  unsigned status = 0;
  return std::sscanf(response.c_str(), "HTTP/1.1 %u", &status) == 1 ? status : 0;
}

// A POST that asks the server to close the connection after its answer.
std::string post(int port, const char *path, const std::string &body) {
  return std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string soap(const std::string &operation, bool authenticated) {
  return std::string("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>") +
         (authenticated ? username_token(kUser, kPassword) : "") + "</s:Header><s:Body>" +
         operation + "</s:Body></s:Envelope>";
}

const std::string kDateAndTime =
    soap("<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", false);

std::string get_status() {
  return soap(
      "<GetStatus xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">"
      "<VideoSourceToken>VideoSource_1</VideoSourceToken></GetStatus>",
      true);
}

[[maybe_unused]] std::string absolute_move(const char *position) {
  return soap(std::string("<Move xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">"
                          "<VideoSourceToken>VideoSource_1</VideoSourceToken><Focus>"
                          "<Absolute xmlns=\"http://www.onvif.org/ver10/schema\"><Position>") +
                  position + "</Position></Absolute></Focus></Move>",
              true);
}

#ifndef WSFOCUS_ONVIF_SLOW
// ---- The command line

struct CommandLineCase {
  const char *name;
  std::vector<std::string> args;  // "USERS" stands for the users file
  const char *users;              // its contents, nullptr for no file
  mode_t mode;
  const char *message;  // in the one line on stderr
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, RefusesWithOneLineAndStatus2) {
  const CommandLineCase &row = GetParam();
  TempDir dir("onvif-test-XXXXXX");
  std::string users = dir.path() + "/users";
  if (row.users != nullptr) {
    users = dir.write("users", row.users, row.mode);
  }
  std::vector<std::string> args;
  for (const std::string &arg : row.args) {
    args.push_back(arg == "USERS" ? users : arg);
  }
  // A port that is taken, for the rows that name it.
  g_autoptr(GSocket) taken =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  g_autoptr(GSocketAddress) any_port = g_inet_socket_address_new(loopback, 0);
  ASSERT_TRUE(g_socket_bind(taken, any_port, FALSE, nullptr));
  ASSERT_TRUE(g_socket_listen(taken, nullptr));
  g_autoptr(GSocketAddress) bound = g_socket_get_local_address(taken, nullptr);
  std::string taken_port =
      std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound)));
  for (std::string &arg : args) {
    if (arg == "TAKEN") {
      arg = taken_port;
    }
  }

  // No bus of any kind: these end before they would need one.
  const ToolRun run = run_program(
      service_argv(args), {.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}}});
  ASSERT_NE(run.exit_status, -1) << "did not exit normally";
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_THAT(lines[0], HasSubstr(row.message));
  EXPECT_THAT(lines[0], MatchesRegex("^wsfocus-onvif: .*"));
  // The users file's password never shows.
  EXPECT_THAT(lines[0], Not(HasSubstr("hunter2")));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CommandLine,
    ::testing::Values(
        CommandLineCase{
            "unknown_option", {"--users", "USERS", "--bogus"}, "a:hunter2\n", 0600, "--bogus"},
        CommandLineCase{"no_users_option", {}, nullptr, 0, "--users"},
        CommandLineCase{
            "extra_argument", {"--users", "USERS", "more"}, "a:hunter2\n", 0600, "more"},
        CommandLineCase{"port_out_of_range",
                        {"--users", "USERS", "--port", "65536"},
                        "a:hunter2\n",
                        0600,
                        "--port"},
        CommandLineCase{"port_not_a_number",
                        {"--users", "USERS", "--port", "http"},
                        "a:hunter2\n",
                        0600,
                        "port"},
        CommandLineCase{
            "no_cameras", {"--users", "USERS", "--cameras", "0"}, "a:hunter2\n", 0600, "--cameras"},
        CommandLineCase{"negative_skew",
                        {"--users", "USERS", "--clock-skew", "-1"},
                        "a:hunter2\n",
                        0600,
                        "--clock-skew"},
        CommandLineCase{"listen_not_an_address",
                        {"--users", "USERS", "--listen", "camera.local"},
                        "a:hunter2\n",
                        0600,
                        "--listen"},
        CommandLineCase{
            "users_file_missing", {"--users", "USERS"}, nullptr, 0, "cannot read users file"},
        CommandLineCase{"users_file_group_readable",
                        {"--users", "USERS"},
                        "a:hunter2\n",
                        0640,
                        "group or others"},
        CommandLineCase{"users_file_others_writable",
                        {"--users", "USERS"},
                        "a:hunter2\n",
                        0602,
                        "group or others"},
        CommandLineCase{"users_file_without_user",
                        {"--users", "USERS"},
                        "# nobody\n\n   \n",
                        0600,
                        "holds no user"},
        CommandLineCase{
            "users_line_without_colon", {"--users", "USERS"}, "a:b\nhunter2\n", 0600, "line 2"},
        CommandLineCase{
            "users_name_twice", {"--users", "USERS"}, "a:hunter2\na:other\n", 0600, "line 2"},
        CommandLineCase{"port_taken",
                        {"--users", "USERS", "--port", "TAKEN"},
                        "a:hunter2\n",
                        0600,
                        "cannot listen"}),
    by_name);

#endif  // !WSFOCUS_ONVIF_SLOW

// ---- The service on a private bus

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera_.start());
    users_ = dir_.write(
        "users", std::string("# the test's user\n\n") + kUser + ":" + kPassword + "\n", 0600);
  }

  // One SOAP request to the service on a connection of its own, and the
  // whole response.
  std::string ask(const char *path, const std::string &body) {
    return exchange(service_.port(), post(service_.port(), path, body));
  }

  // Starts the simulated lens (if asked) and then the service, so that the
  // library finds the lens.
  void start(bool with_lens) {
    if (with_lens) {
      ASSERT_TRUE(start_optics_service(bus, lens_options));
    }
    ASSERT_TRUE(service_.start({"--users", users_, "--port", "0"}));
  }

  // Starts the lens and the service, and has the service read the lens once.
  void start_with_a_served_lens() {
    start(true);
    std::string response = ask("/onvif/imaging_service", get_status());
    ASSERT_EQ(status_of(response), 200u) << response;
  }

  // GetStatus, again until it succeeds or timeout_ms have passed; the last
  // answer.
  std::string get_status_until_served(int timeout_ms) {
    gint64 deadline = g_get_monotonic_time() + timeout_ms * 1000LL;
    std::string response;
    do {
      response = ask("/onvif/imaging_service", get_status());
    } while (status_of(response) != 200 && g_get_monotonic_time() < deadline);
    return response;
  }

  std::size_t simulator_calls(const char *member) {
    return count_simulator_calls(bus, optics_bus_name, member);
  }

  testing::AssertionResult wait_for_calls(const char *member, std::size_t count) {
    return wait_for_simulator_calls(bus, optics_bus_name, member, count, kDeadlineMs);
  }

  // Ends the service as an operator would, within the deadline, status 0,
  // with nothing on stdout after the ready line.
  void expect_clean_end(int signal = SIGTERM) {
    int status = service_.terminate(signal);
    ASSERT_NE(status, -1) << "still running " << kExitDeadlineMs << " ms after SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << service_.stderr_text();
    EXPECT_EQ(WEXITSTATUS(status), 0) << service_.stderr_text();
    EXPECT_EQ(service_.rest_of_stdout(), "");
    EXPECT_THAT(service_.stderr_text(), Not(HasSubstr(kPassword)));
  }

  void TearDown() override {
    camera_.shutdown();
  }

  // The lens at the simulator's own speed.
  const std::vector<std::string> lens_options = {};
  SimulatedCamera camera_;
  PrivateBus &bus = camera_.bus;
  TempDir dir_{"onvif-test-XXXXXX"};
  std::string users_;
  Service service_{dir_};
};

#ifndef WSFOCUS_ONVIF_SLOW

TEST_F(ServiceTest, PrintsItsReadyLineAndEndsOnSigterm) {
  start(false);
  EXPECT_EQ(service_.ready_line(), "wsfocus-onvif: listening on http://127.0.0.1:" +
                                       std::to_string(service_.port()) + "/onvif/device_service");
  EXPECT_EQ(status_of(ask("/onvif/device_service", kDateAndTime)), 200u);
  expect_clean_end();
}

TEST_F(ServiceTest, EndsOnSigintToo) {
  start(false);
  expect_clean_end(SIGINT);
}

// While the bus daemon is away the service calls no library function (the
// library would make a shared connection of its own, with exit-on-close
// on): such requests answer ter:Action at once; once the daemon is back the
// service takes the bus again and serves, and it never ends by itself.
TEST_F(ServiceTest, AnswersActionWithoutTheBusAndServesOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(start_with_a_served_lens());
  std::string response;

  ASSERT_TRUE(bus.stop());
  // The service notices the closed connection on its main loop; until then a
  // call may still reach the library and fail there.
  gint64 deadline = g_get_monotonic_time() + kDeadlineMs * 1000LL;
  do {
    response = ask("/onvif/imaging_service", get_status());
  } while (response.find("the system bus is not available") == std::string::npos &&
           g_get_monotonic_time() < deadline);
  EXPECT_EQ(status_of(response), 500u) << response;
  EXPECT_THAT(response, HasSubstr("ter:Action"));
  EXPECT_THAT(response, HasSubstr("the system bus is not available"));
  response = ask("/onvif/device_service", kDateAndTime);
  EXPECT_EQ(status_of(response), 200u) << response;

  ASSERT_TRUE(bus.restart());
  ASSERT_TRUE(start_optics_service(bus, lens_options));
  response = get_status_until_served(kDeadlineMs);
  EXPECT_EQ(status_of(response), 200u) << response;
  EXPECT_THAT(response, HasSubstr("<tt:MoveStatus>IDLE</tt:MoveStatus>"));
  EXPECT_THAT(service_.stderr_text(), HasSubstr("system bus connection taken again"));
  expect_clean_end();
}

// Workers build replies in rounds of eight at once; the threads outlive the
// pool (GLib keeps them for reuse), and the end must leave none of their
// state behind (the sanitizer build checks for leaks at exit).
TEST_F(ServiceTest, EndsCleanlyAfterManyWorkersAnswered) {
  start(true);
  for (int round = 0; round < 25; ++round) {
    std::vector<std::unique_ptr<GSocketConnection, decltype(&g_object_unref)>> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back(connect_to(service_.port()), g_object_unref);
      ASSERT_TRUE(send_text(clients.back().get(),
                            post(service_.port(), "/onvif/imaging_service", get_status())));
    }
    for (auto &client : clients) {
      std::string response = read_to_end(client.get());
      ASSERT_EQ(status_of(response), 200u) << response;
    }
  }
  expect_clean_end();
}

struct RefusalCase {
  const char *name;
  std::string head;  // the request without a body; PORT stands for the port
  unsigned status;
  const char *header;  // in the answer, or ""
};

class HttpRefusal : public ServiceTest, public ::testing::WithParamInterface<RefusalCase> {};

// The body is not sent (but in one row): an answer that waited for it
// would not come.
TEST_P(HttpRefusal, AnswersBeforeReadingABody) {
  const RefusalCase &row = GetParam();
  start(false);
  std::string head = row.head;
  head.replace(head.find("PORT"), 4, std::to_string(service_.port()));
  std::string response = exchange(service_.port(), head);
  EXPECT_EQ(status_of(response), row.status) << response;
  EXPECT_THAT(response, HasSubstr(row.header));
  // The service goes on serving.
  EXPECT_EQ(status_of(ask("/onvif/device_service", kDateAndTime)), 200u);
  expect_clean_end();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HttpRefusal,
    ::testing::Values(
        RefusalCase{"get", "GET /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n\r\n",
                    405, "Allow: POST"},
        RefusalCase{"put_with_body",
                    "PUT /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: 1000\r\n\r\n",
                    405, "Allow: POST"},
        RefusalCase{"chunked",
                    "POST /onvif/imaging_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n",
                    411, ""},
        RefusalCase{"over_64_kib",
                    "POST /onvif/imaging_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: 65537\r\n\r\n",
                    413, ""},
        // A client that sends its body at once still reads the answer.
        RefusalCase{"over_64_kib_sent_at_once",
                    "POST /onvif/imaging_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: 100000\r\n\r\n" +
                        std::string(100000, 'x'),
                    413, ""},
        RefusalCase{"a_gigabyte",
                    "POST /onvif/imaging_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: 1073741824\r\n\r\n",
                    413, ""},
        RefusalCase{"unknown_path",
                    "POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: 10\r\n\r\n",
                    404, ""}),
    by_name);

TEST_F(ServiceTest, ReadsABodyOfExactly64KiB) {
  start(false);
  std::string body = kDateAndTime;
  body.append(onvif::kMaxBodyBytes - body.size(), ' ');
  std::string response = ask("/onvif/device_service", body);
  EXPECT_EQ(status_of(response), 200u) << response;
  expect_clean_end();
}

TEST_F(ServiceTest, RefusesAMoveOutsideTheRangeWithoutCallingTheLens) {
  start(true);
  for (const char *position : {"1.5", "-0.1"}) {
    std::string response = exchange(
        service_.port(), post(service_.port(), "/onvif/imaging_service", absolute_move(position)));
    EXPECT_EQ(status_of(response), 400u) << response;
    EXPECT_THAT(response, HasSubstr("ter:InvalidArgVal"));
  }
  EXPECT_EQ(simulator_calls("Move"), 0u);
  std::string response = exchange(
      service_.port(), post(service_.port(), "/onvif/imaging_service", absolute_move("0.75")));
  EXPECT_EQ(status_of(response), 200u) << response;
  EXPECT_EQ(simulator_calls("Move"), 1u);
  expect_clean_end();
}

TEST_F(ServiceTest, AnswersOthersWhileALensHangsAndStillEndsOnSigterm) {
  start(true);
  ASSERT_TRUE(bus.set_fault(optics_bus_name, "Monitor", "hang"));
  g_autoptr(GSocketConnection) stuck = connect_to(service_.port());
  ASSERT_TRUE(send_text(stuck, post(service_.port(), "/onvif/imaging_service", get_status())));
  ASSERT_TRUE(wait_for_calls("Monitor", 1));
  std::string response = ask("/onvif/device_service", kDateAndTime);
  EXPECT_EQ(status_of(response), 200u) << response;
  expect_clean_end();
}

TEST_F(ServiceTest, FaultsAtOncePastItsWorkerBound) {
  start(true);
  ASSERT_TRUE(bus.set_fault(optics_bus_name, "Monitor", "hang"));
  std::vector<std::unique_ptr<GSocketConnection, decltype(&g_object_unref)>> stuck;
  for (int i = 0; i < kWorkers; ++i) {
    stuck.emplace_back(connect_to(service_.port()), g_object_unref);
    ASSERT_TRUE(send_text(stuck.back().get(),
                          post(service_.port(), "/onvif/imaging_service", get_status())));
  }
  ASSERT_TRUE(wait_for_calls("Monitor", kWorkers));
  std::string response = ask("/onvif/imaging_service", get_status());
  EXPECT_EQ(status_of(response), 500u) << response;
  EXPECT_THAT(response, HasSubstr("<env:Value>env:Receiver</env:Value>"));
  EXPECT_THAT(response, HasSubstr("ter:Action"));
  // What needs no lens is still answered.
  response = ask("/onvif/device_service", kDateAndTime);
  EXPECT_EQ(status_of(response), 200u) << response;
  EXPECT_EQ(simulator_calls("Monitor"), static_cast<std::size_t>(kWorkers));
  expect_clean_end();
}

// The connections the kernel has accepted for the IPv4 loopback listener on
// port and not yet handed to the service (rx_queue of its LISTEN line in
// /proc/net/tcp), or -1.
int accept_queue(int port) {
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents("/proc/net/tcp", &text, nullptr, nullptr)) {
    return -1;
  }
  g_autofree gchar *local = g_strdup_printf("0100007F:%04X", static_cast<unsigned>(port));
  for (const std::string &line : lines_of(text)) {
    char address[64] = "";
    unsigned state = 0;
    unsigned tx = 0;
    unsigned rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %63s %*s %x %x:%x", address, &state, &tx, &rx) == 4 &&
        g_strcmp0(address, local) == 0 && state == 0x0A) {
      return static_cast<int>(rx);
    }
  }
  return -1;
}

// A burst of clients connecting while the service is busy (stopped here)
// waits in the kernel's queue, and each is answered once the service goes
// on. With a short listen backlog the kernel would drop the SYNs past it,
// and those clients would wait for their retry, a second or more.
TEST_F(ServiceTest, QueuesABurstOfConnectionsWhileBusy) {
  constexpr int kBurst = 64;
  start(false);
  ASSERT_EQ(kill(service_.pid(), SIGSTOP), 0);
  std::vector<std::unique_ptr<GSocket, decltype(&g_object_unref)>> burst;
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  g_autoptr(GSocketAddress) address =
      g_inet_socket_address_new(loopback, static_cast<guint16>(service_.port()));
  for (int i = 0; i < kBurst; ++i) {
    burst.emplace_back(
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr),
        g_object_unref);
    g_socket_set_blocking(burst.back().get(), FALSE);
    g_autoptr(GError) error = nullptr;
    if (!g_socket_connect(burst.back().get(), address, nullptr, &error)) {
      ASSERT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PENDING)) << error->message;
    }
  }
  gint64 deadline = g_get_monotonic_time() + kDeadlineMs * 1000LL;
  while (accept_queue(service_.port()) < kBurst && g_get_monotonic_time() < deadline) {
    g_usleep(10000);
  }
  EXPECT_EQ(accept_queue(service_.port()), kBurst);
  ASSERT_EQ(kill(service_.pid(), SIGCONT), 0);
  const std::string request = post(service_.port(), "/onvif/device_service", kDateAndTime);
  for (auto &socket : burst) {
    g_socket_set_blocking(socket.get(), TRUE);
    g_autoptr(GSocketConnection) connection =
        g_socket_connection_factory_create_connection(socket.get());
    ASSERT_TRUE(send_text(connection, request));
    std::string response = read_to_end(connection);
    EXPECT_EQ(status_of(response), 200u) << response;
  }
  expect_clean_end();
}

#else  // WSFOCUS_ONVIF_SLOW

// GLib's connection setup has no timeout: against a socket that accepts
// connections and never answers, a reconnection would wait for ever. The
// service gives such an attempt up (after 10 s), tries again, and takes the
// bus once a real daemon is back.
TEST_F(ServiceTest, GivesUpABusThatNeverAnswersAndTakesItOnceBack) {
  ASSERT_NO_FATAL_FAILURE(start_with_a_served_lens());
  std::string response;

  ASSERT_TRUE(bus.stop());
  std::string path = bus.address().substr(std::strlen("unix:path="));
  path = path.substr(0, path.find(','));
  g_unlink(path.c_str());
  // Connections wait in the backlog, accepted by the kernel, never read.
  g_autoptr(GSocket) silent =
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
  g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
  ASSERT_TRUE(g_socket_bind(silent, address, FALSE, nullptr));
  g_socket_set_listen_backlog(silent, 64);
  ASSERT_TRUE(g_socket_listen(silent, nullptr));

  gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (service_.stderr_text().find("the system bus does not answer; trying again") ==
             std::string::npos &&
         g_get_monotonic_time() < deadline) {
    g_usleep(100000);
  }
  EXPECT_THAT(service_.stderr_text(), HasSubstr("the system bus does not answer; trying again"));
  response = ask("/onvif/device_service", kDateAndTime);
  EXPECT_EQ(status_of(response), 200u) << response;

  g_socket_close(silent, nullptr);
  g_unlink(path.c_str());
  ASSERT_TRUE(bus.restart());
  ASSERT_TRUE(start_optics_service(bus, lens_options));
  // The attempt under way when the daemon came back may still be one on the
  // silent socket: up to another 10 s.
  response = get_status_until_served(30000);
  EXPECT_EQ(status_of(response), 200u) << response;
  expect_clean_end();
}

#endif  // WSFOCUS_ONVIF_SLOW

}  // namespace
