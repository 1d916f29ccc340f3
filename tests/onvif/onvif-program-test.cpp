// SPDX-License-Identifier: Apache-2.0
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
#include "service-harness.h"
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
        CommandLineCase{"request_timeout_zero",
                        {"--users", "USERS", "--request-timeout", "0"},
                        "a:hunter2\n",
                        0600,
                        "--request-timeout"},
        CommandLineCase{"idle_timeout_past_an_hour",
                        {"--users", "USERS", "--idle-timeout", "3601"},
                        "a:hunter2\n",
                        0600,
                        "--idle-timeout"},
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

// ---- Users files refused at start

// The users file's refusals: exit 2 and one line that names the file's
// line, never the password.
testing::AssertionResult refused_at_start(const std::string &users, const char *message) {
  const ToolRun run =
      run_program(service_argv({"--users", users}),
                  {.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}}});
  std::vector<std::string> lines = lines_of(run.err);
  if (run.exit_status != 2 || lines.size() != 1 || lines[0].find(message) == std::string::npos ||
      run.err.find("hunter2") != std::string::npos) {
    return testing::AssertionFailure() << "exit " << run.exit_status << ", stderr: " << run.err
                                       << "(wanted: " << message << ")";
  }
  return testing::AssertionSuccess();
}

struct UsersFileCase {
  const char *name;
  std::string contents;
  const char *message;
};

class RefusedUsersFile : public ::testing::TestWithParam<UsersFileCase> {};

// What loaded before and could never work: a NUL cut the password and
// dropped every later line; names with white space loaded but could never
// log in; an empty password was accepted; a byte order mark made the
// first name another one.
TEST_P(RefusedUsersFile, StopsTheStartNamingTheLine) {
  TempDir dir("onvif-test-XXXXXX");
  EXPECT_TRUE(refused_at_start(dir.write("users", GetParam().contents, 0600), GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedUsersFile,
    ::testing::Values(
        UsersFileCase{"nul_in_a_password", std::string("a:hun\0ter2\nb:hunter2\n", 21), "line 1"},
        UsersFileCase{"nul_on_a_later_line", std::string("a:hunter2\n\0b:hunter2\n", 21), "line 2"},
        UsersFileCase{"name_with_leading_space", "a:hunter2\n b:hunter2\n", "line 2"},
        UsersFileCase{"name_with_trailing_space", "a :hunter2\n", "line 1"},
        UsersFileCase{"byte_order_mark",
                      "\xef\xbb\xbf"
                      "a:hunter2\n",
                      "line 1"},
        UsersFileCase{"empty_password", "a:hunter2\nb:\n", "line 2"},
        UsersFileCase{"password_past_the_bound", "a:hunter2" + std::string(1024, 'x') + "\n",
                      "line 1"}),
    by_name);

// A FIFO as the users file blocked the start for ever (an open for reading
// waits for a writer); it is refused at once.
TEST(UsersFifo, IsRefusedWithoutWaitingForAWriter) {
  TempDir dir("onvif-test-XXXXXX");
  const std::string fifo = dir.path() + "/users";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(refused_at_start(fifo, "not a regular file"));
}

#endif  // !WSFOCUS_ONVIF_SLOW

#ifndef WSFOCUS_ONVIF_SLOW

TEST_F(ServiceTest, PrintsItsReadyLineAndEndsOnSigterm) {
  start(false);
  EXPECT_EQ(service_.ready_line(), "wsfocus-onvif: listening on http://127.0.0.1:" +
                                       std::to_string(service_.port()) + "/onvif/device_service");
  EXPECT_EQ(status_of(ask("/onvif/device_service", date_and_time())), 200u);
  expect_clean_end();
}

TEST_F(ServiceTest, EndsOnSigintToo) {
  start(false);
  expect_clean_end(SIGINT);
}

// ---- SIGHUP: the users file again

// GetDeviceInformation signed by user with password.
std::string device_information_as(const char *user, const char *password) {
  return envelope("<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>",
                  username_token(user, password, 0));
}

struct ReloadCase {
  const char *name;
  const char *contents;  // the users file's new contents, nullptr to remove it
  mode_t mode;
  bool takes_effect;  // else the users before stay
  const char *logged;
};

class UsersReload : public ServiceTest, public ::testing::WithParamInterface<ReloadCase> {
 protected:
  // Whether stderr holds text within the deadline.
  bool logged_soon(const char *text) {
    gint64 deadline = g_get_monotonic_time() + kDeadlineMs * 1000LL;
    while (service_.stderr_text().find(text) == std::string::npos) {
      if (g_get_monotonic_time() >= deadline) {
        return false;
      }
      g_usleep(10000);
    }
    return true;
  }

  unsigned status_as(const char *user, const char *password) {
    return status_of(ask("/onvif/device_service", device_information_as(user, password)));
  }
};

// The users file was read at start only and SIGHUP (an operator's habitual
// reload) ended the service with 129, which Restart=on-failure does not
// restart: a revoked user kept access. Now SIGHUP reads it again, and the
// new set is in force only once the whole file has loaded; a file that
// does not load keeps the old set, with one warning that names the line.
TEST_P(UsersReload, TakesANewFileWholeOrKeepsTheUsersInForce) {
  const ReloadCase &row = GetParam();
  start(false);
  ASSERT_EQ(status_as(kUser, kPassword), 200u);
  ASSERT_EQ(status_as("newcomer", "pw-new"), 400u);
  ASSERT_EQ(g_unlink(users_.c_str()), 0);
  if (row.contents != nullptr) {
    dir_.write("users", row.contents, row.mode);
  }
  ASSERT_EQ(kill(service_.pid(), SIGHUP), 0);
  ASSERT_TRUE(logged_soon(row.logged)) << service_.stderr_text();
  EXPECT_TRUE(service_.running());
  EXPECT_EQ(status_as(kUser, kPassword), row.takes_effect ? 400u : 200u);
  EXPECT_EQ(status_as("newcomer", "pw-new"), row.takes_effect ? 200u : 400u);
  const std::string log = service_.stderr_text();
  EXPECT_EQ(log.find(row.logged), log.rfind(row.logged)) << "logged more than once: " << log;
  expect_clean_end();
}

INSTANTIATE_TEST_SUITE_P(
    Files, UsersReload,
    ::testing::Values(
        ReloadCase{"a_new_user_set", "newcomer:pw-new\n", 0600, true, "read again"},
        ReloadCase{"a_bad_line", "newcomer:pw-new\nno colon here\n", 0600, false, "line 2"},
        ReloadCase{"readable_by_others", "newcomer:pw-new\n", 0644, false, "group or others"},
        ReloadCase{"gone", nullptr, 0, false, "cannot read users file"}),
    by_name);

// SIGPIPE would end the process by default: a write to a client that has
// gone must never do that.
TEST_F(ServiceTest, IgnoresSigpipe) {
  start(false);
  ASSERT_EQ(kill(service_.pid(), SIGPIPE), 0);
  EXPECT_EQ(status_of(ask("/onvif/device_service", date_and_time())), 200u);
  expect_clean_end();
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
  response = ask("/onvif/device_service", date_and_time());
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
  EXPECT_THAT(response, Not(HasSubstr("100 Continue")));
  // A Server header, if any, names no version.
  EXPECT_THAT(response, Not(::testing::ContainsRegex("Server: [^\r]*[0-9]")));
  // The service goes on serving.
  EXPECT_EQ(status_of(ask("/onvif/device_service", date_and_time())), 200u);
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
        // A length that is not plain digits, and framing that contradicts
        // itself: the last of two headers won, -1 passed the size check,
        // and 2^63 was read as an empty body.
        RefusalCase{"length_minus_one",
                    "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: -1\r\n\r\n",
                    400, ""},
        RefusalCase{"length_2_to_the_63",
                    "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: 9223372036854775808\r\n\r\n",
                    413, ""},
        RefusalCase{"length_2_to_the_64_minus_one",
                    "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: 18446744073709551615\r\n\r\n",
                    413, ""},
        RefusalCase{"length_with_a_plus",
                    "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: +10\r\n\r\n",
                    400, ""},
        RefusalCase{"length_with_letters",
                    "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: 123abc\r\n\r\n",
                    400, ""},
        RefusalCase{"length_listed_twice_in_one",
                    "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: 1, 1\r\n\r\n",
                    400, ""},
        RefusalCase{"two_different_lengths",
                    "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: 10\r\nContent-Length: 200\r\n\r\n",
                    400, ""},
        RefusalCase{"two_hosts",
                    "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Host: camera.example:80\r\nContent-Length: 10\r\n\r\n",
                    400, ""},
        RefusalCase{"gzip_then_chunked",
                    "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Transfer-Encoding: gzip, chunked\r\n\r\n",
                    400, ""},
        RefusalCase{"chunked_and_a_length",
                    "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n",
                    400, ""},
        // Not even a 100 Continue for a length that is refused.
        RefusalCase{"length_minus_one_expecting_continue",
                    "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Expect: 100-continue\r\nContent-Length: -1\r\n\r\n",
                    400, ""},
        RefusalCase{"unknown_path",
                    "POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                    "Content-Length: 10\r\n\r\n",
                    404, ""}),
    by_name);

struct TargetCase {
  const char *name;
  const char *target;  // PORT stands for the port
  const char *operation;
  unsigned status;
  const char *contains;
};

class RequestTarget : public ServiceTest, public ::testing::WithParamInterface<TargetCase> {};

// The absolute form of a request target (`POST http://host:port/path`),
// which an HTTP/1.1 server must take, was answered 404: the path was
// compared whole. Its authority stands for the host in the answer's
// addresses, whatever Host says; a target of another form is a 400.
TEST_P(RequestTarget, IsReadInEachFormAServerMustTake) {
  const TargetCase &row = GetParam();
  start(false);
  std::string target = row.target;
  if (std::size_t at = target.find("PORT"); at != std::string::npos) {
    target.replace(at, 4, std::to_string(service_.port()));
  }
  const std::string body = soap(row.operation, false);
  std::string response = exchange(
      service_.port(), "POST " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_.port()) +
                           "\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(status_of(response), row.status) << response;
  EXPECT_THAT(response, HasSubstr(row.contains));
  expect_clean_end();
}

constexpr char kDateAndTimeOperation[] =
    "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";

INSTANTIATE_TEST_SUITE_P(
    Targets, RequestTarget,
    ::testing::Values(
        TargetCase{"origin_form", "/onvif/device_service", kDateAndTimeOperation, 200,
                   "GetSystemDateAndTimeResponse"},
        TargetCase{"absolute_form", "http://127.0.0.1:PORT/onvif/device_service",
                   kDateAndTimeOperation, 200, "GetSystemDateAndTimeResponse"},
        TargetCase{"absolute_form_names_the_host",
                   "http://camera.example:8000/onvif/device_service",
                   "<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", 200,
                   "http://camera.example:8000/onvif/imaging_service"},
        TargetCase{"absolute_form_of_no_service", "http://127.0.0.1:PORT/onvif/ptz_service",
                   kDateAndTimeOperation, 404, ""},
        TargetCase{"another_scheme", "ftp://127.0.0.1:PORT/onvif/device_service",
                   kDateAndTimeOperation, 400, ""},
        TargetCase{"no_path_no_scheme", "onvif/device_service", kDateAndTimeOperation, 400, ""}),
    by_name);

struct PageCase {
  const char *name;
  std::string head;  // the request; PORT stands for the port
  unsigned status;
  std::vector<const char *> present;  // in the answer
  std::vector<const char *> absent;
};

class FocusPageRoute : public ServiceTest, public ::testing::WithParamInterface<PageCase> {};

constexpr char kPolicy[] =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n";

// The focus page's files, fetched without a login, with the headers that
// keep a browser to them (a missing or loosened header lets another site
// frame the lens control or run a script in its place), and the page's
// refusals; the service's own refusals stay as they were.
TEST_P(FocusPageRoute, ServesThePageAndRefusesTheRest) {
  const PageCase &row = GetParam();
  start(false);
  std::string head = row.head;
  for (std::size_t at; (at = head.find("PORT")) != std::string::npos;) {
    head.replace(at, 4, std::to_string(service_.port()));
  }
  const std::string response = exchange(service_.port(), head);
  EXPECT_EQ(status_of(response), row.status) << response;
  for (const char *text : row.present) {
    EXPECT_THAT(response, HasSubstr(text));
  }
  for (const char *text : row.absent) {
    EXPECT_THAT(response, Not(HasSubstr(text)));
  }
  expect_clean_end();
}

const std::vector<const char *> kPageHeaders = {
    kPolicy, "X-Content-Type-Options: nosniff\r\n", "X-Frame-Options: DENY\r\n",
    "Referrer-Policy: no-referrer\r\n", "Cache-Control: no-cache\r\n"};

std::vector<const char *> with_page_headers(std::vector<const char *> more) {
  more.insert(more.end(), kPageHeaders.begin(), kPageHeaders.end());
  return more;
}

std::string page_request(const char *method, const char *target, const char *extra = "") {
  return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + extra +
         "Connection: close\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FocusPageRoute,
    ::testing::Values(
        PageCase{"index",
                 page_request("GET", "/focus/"),
                 200,
                 with_page_headers({"Content-Type: text/html; charset=utf-8\r\n", "ETag: \"",
                                    "<!DOCTYPE html>", "src=\"focus.js\""}),
                 {"WWW-Authenticate", "<script>", "style="}},
        PageCase{"script",
                 page_request("GET", "/focus/focus.js"),
                 200,
                 with_page_headers({"Content-Type: text/javascript; charset=utf-8\r\n",
                                    "/onvif/imaging_service"}),
                 {"wsse:Security"}},
        PageCase{"style",
                 page_request("GET", "/focus/focus.css"),
                 200,
                 with_page_headers({"Content-Type: text/css; charset=utf-8\r\n"}),
                 {"url("}},
        PageCase{"icon",
                 page_request("GET", "/focus/icon.svg"),
                 200,
                 with_page_headers({"Content-Type: image/svg+xml; charset=utf-8\r\n"}),
                 {}},
        PageCase{"head",
                 page_request("HEAD", "/focus/"),
                 200,
                 with_page_headers({"Content-Type: text/html; charset=utf-8\r\n"}),
                 {"<!DOCTYPE html>"}},
        PageCase{"absolute_form",
                 page_request("GET", "http://127.0.0.1:PORT/focus/focus.css"),
                 200,
                 {"Content-Type: text/css; charset=utf-8\r\n"},
                 {}},
        // The page's relative addresses need the slash.
        PageCase{"without_slash",
                 page_request("GET", "/focus"),
                 308,
                 with_page_headers({"Location: /focus/\r\n"}),
                 {"\r\nContent-Type:"}},
        PageCase{"unknown_file",
                 page_request("GET", "/focus/missing.js"),
                 404,
                 with_page_headers({}),
                 {"\r\nContent-Type:"}},
        PageCase{"dot_segments",
                 page_request("GET", "/focus/../onvif/device_service"),
                 404,
                 with_page_headers({}),
                 {}},
        PageCase{"escaped_dot_segments",
                 page_request("GET", "/focus/%2e%2e/focus/focus.js"),
                 404,
                 with_page_headers({}),
                 {"\r\nContent-Type:"}},
        // Another method: refused without reading the body.
        PageCase{"post",
                 page_request("POST", "/focus/", "Content-Length: 1000\r\n"),
                 405,
                 with_page_headers({"Allow: GET, HEAD\r\n"}),
                 {}},
        PageCase{"get_with_a_body",
                 page_request("GET", "/focus/", "Content-Length: 1000\r\n"),
                 400,
                 {},
                 {"<!DOCTYPE html>"}},
        // What was refused before is refused as before.
        PageCase{"get_of_a_service_path",
                 page_request("GET", "/onvif/device_service"),
                 405,
                 {"Allow: POST\r\n"},
                 {"Content-Security-Policy"}},
        PageCase{"get_of_another_path",
                 page_request("GET", "/focused/"),
                 405,
                 {"Allow: POST\r\n"},
                 {"Content-Security-Policy"}},
        PageCase{"get_of_the_root", page_request("GET", "/"), 405, {"Allow: POST\r\n"}, {}}),
    by_name);

// A browser fetches the page's files one after the other on one kept-alive
// connection: an answer queued before the request was all read ended it
// after the first file.
TEST_F(ServiceTest, ServesTheFocusPageFilesOnOneConnection) {
  start(false);
  const std::string response =
      exchange(service_.port(),
               "GET /focus/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
               "GET /focus/focus.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(response, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(response, HasSubstr("Content-Type: text/css; charset=utf-8\r\n"));
  expect_clean_end();
}

// The ETag lets a browser ask again cheaply: the same file is a 304 without
// a body, by the tag alone, weak or in a list; another tag gets the file.
TEST_F(ServiceTest, AnswersTheFocusPageUnchangedWith304) {
  start(false);
  const std::string first = exchange(service_.port(),
                                     "GET /focus/focus.js HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Connection: close\r\n\r\n");
  ASSERT_EQ(status_of(first), 200u) << first;
  const auto at = first.find("ETag: ");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string etag = first.substr(at + 6, first.find("\r\n", at) - at - 6);
  for (const std::string &matching : {etag, "W/" + etag, "\"other\", " + etag, std::string("*")}) {
    const std::string again =
        exchange(service_.port(),
                 "GET /focus/focus.js HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + matching +
                     "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(again), 304u) << matching << "\n" << again;
    EXPECT_THAT(again, HasSubstr("ETag: " + etag));
    EXPECT_THAT(again, Not(HasSubstr("use strict")));
  }
  const std::string other = exchange(service_.port(),
                                     "GET /focus/focus.js HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "If-None-Match: \"other\"\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(other), 200u) << other;
  EXPECT_THAT(other, HasSubstr("use strict"));
  expect_clean_end();
}

TEST_F(ServiceTest, ReadsABodyOfExactly64KiB) {
  start(false);
  std::string body = date_and_time();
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

// Whether every thread of process pid is stopped, within the deadline: a
// stop signal reaches each thread on its own, and a thread not yet
// stopped may still accept a connection.
bool stopped_soon(int pid) {
  gint64 deadline = g_get_monotonic_time() + kDeadlineMs * 1000LL;
  for (;;) {
    g_autofree gchar *tasks = g_strdup_printf("/proc/%d/task", pid);
    g_autoptr(GDir) dir = g_dir_open(tasks, 0, nullptr);
    bool all = dir != nullptr;
    while (const char *task = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
      g_autofree gchar *path = g_strdup_printf("%s/%s/stat", tasks, task);
      g_autofree gchar *stat = nullptr;
      const char *end =
          g_file_get_contents(path, &stat, nullptr, nullptr) ? std::strrchr(stat, ')') : nullptr;
      all = all && end != nullptr && end[1] == ' ' && end[2] == 'T';
    }
    if (all || g_get_monotonic_time() >= deadline) {
      return all;
    }
    g_usleep(5000);
  }
}

// A burst of clients connecting while the service is busy (stopped here)
// waits in the kernel's queue, and each is answered once the service goes
// on. With a short listen backlog the kernel would drop the SYNs past it,
// and those clients would wait for their retry, a second or more.
TEST_F(ServiceTest, QueuesABurstOfConnectionsWhileBusy) {
  constexpr int kBurst = 64;
  start(false);
  ASSERT_EQ(kill(service_.pid(), SIGSTOP), 0);
  ASSERT_TRUE(stopped_soon(service_.pid()));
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
  const std::string request = post(service_.port(), "/onvif/device_service", date_and_time());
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
  response = ask("/onvif/device_service", date_and_time());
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
