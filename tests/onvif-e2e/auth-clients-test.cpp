// SPDX-License-Identifier: Apache-2.0
// wsfocus-onvif with real clients over HTTP digest and TLS: Debian's curl
// (`--digest`, `--cacert`), python3-requests' HTTPDigestAuth and
// python3-zeep with ONVIF's WSDLs (digest-clients.py), and the npm `onvif`
// client over HTTPS (https.test.js), against the real service on loopback
// with a simulated PTZ camera on a private bus. The users file holds one
// account of each level; certificates and keys are made at test time with
// openssl. The clients are the host's own programs: under an emulator only
// the service and this test are emulated, and every deadline is scaled.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "child-process.h"
#include "emulation.h"
#include "named-rows.h"
#include "onvif-service.h"
#include "simulated-camera.h"
#include "temp-dir.h"

namespace {

using named_rows::PrintTo;

// What a client may take for one request, connection and handshake included.
const std::string client_timeout_s = std::to_string(15 * test_time_factor);

// SOAP 1.2 requests without a header: the credentials go in HTTP.
std::string envelope(const std::string &body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" +
         body + "</s:Body></s:Envelope>";
}
const std::string get_users =
    envelope("<GetUsers xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
const std::string get_services = envelope(
    "<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\">"
    "<IncludeCapability>false</IncludeCapability></GetServices>");
const std::string get_device_capabilities =
    envelope("<GetServiceCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
const std::string get_status = envelope(
    "<GetStatus xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">"
    "<VideoSourceToken>VideoSource_1</VideoSourceToken></GetStatus>");

// What curl got: its exit status, the last answer's HTTP status, every
// answer's head (a digest login has two) and the last body.
struct CurlAnswer {
  int exit_status = -1;
  int http_status = 0;
  std::string heads;
  std::string body;
  std::string err;
};

// The values of a WWW-Authenticate or Authorization header's parameter in
// heads (the last one given), "" when there is none.
std::string header_param(const std::string &heads, const std::string &param) {
  g_autoptr(GRegex) regex = g_regex_new(("[ ,]" + param + "=\"?([^\",\\r\\n]*)").c_str(),
                                        G_REGEX_CASELESS, GRegexMatchFlags(0), nullptr);
  g_autoptr(GMatchInfo) match = nullptr;
  std::string found;
  g_regex_match(regex, heads.c_str(), GRegexMatchFlags(0), &match);
  while (g_match_info_matches(match)) {
    g_autofree gchar *value = g_match_info_fetch(match, 1);
    found = value;
    g_match_info_next(match, nullptr);
  }
  return found;
}

class AuthClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(specs_dir.empty() || g_file_test(specs_dir.c_str(), G_FILE_TEST_IS_DIR))
        << specs_dir << ": WSFOCUS_ONVIF_SPECS names no folder";
    ASSERT_TRUE(camera.start());
    // One PTZ camera whose lens arrives at once, limits 0 to 1000.
    ASSERT_TRUE(make_ptz_device("1"));
    ASSERT_TRUE(start_coordinator(camera.bus, instant_cameras(1)));
    users_path = dir.write("users",
                           "# wsfocus-onvif: one account of each level\n"
                           "[Administrator]\nadmin:" +
                               admin_password + "\n[Operator]\noperator:" + operator_password +
                               "\n[User]\nviewer:" + viewer_password + "\n",
                           0600);
    ASSERT_FALSE(users_path.empty());
  }

  void TearDown() override {
    if (service_pid != 0) {
      const int status = camera.bus.stop_peer(service_pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "wsfocus-onvif ended with wait status " << status << ":\n"
          << camera.bus.peer_log(service_pid);
    }
    camera.shutdown();
  }

  // A self-signed certificate for 127.0.0.1 and its key, in the test's
  // folder as cert.pem and key.pem (name: the files' stem).
  void make_certificate(const std::string &name = "") {
    const ToolRun run = run_program(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=wsfocus-onvif test", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
         dir.path() + "/" + name + "key.pem", "-out", dir.path() + "/" + name + "cert.pem"});
    ASSERT_EQ(run.exit_status, 0) << "openssl req: " << run.err;
  }
  std::string cert() const {
    return dir.path() + "/cert.pem";
  }
  std::string key() const {
    return dir.path() + "/key.pem";
  }

  // The service's command line with these options after the common ones.
  std::vector<std::string> service_argv(const std::vector<std::string> &options) const {
    std::vector<std::string> argv = {WSFOCUS_ONVIF, "--listen", "127.0.0.1", "--port",
                                     "0",           "--users",  users_path};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  // Starts wsfocus-onvif with these options and waits for its ready line,
  // which must name scheme; base_url is then scheme://127.0.0.1:PORT.
  void start_service(const std::vector<std::string> &options, const std::string &scheme) {
    ASSERT_TRUE(camera.bus.start_peer(service_argv(options), "", &service_pid));
    std::string line;
    ASSERT_TRUE(wait_for_ready_line(camera.bus, service_pid, &line));
    const std::string expected = "wsfocus-onvif: listening on " + scheme + "://127.0.0.1:";
    ASSERT_EQ(line.rfind(expected, 0), 0u) << "the ready line: " << line;
    const std::string::size_type port_end = line.find('/', expected.size());
    ASSERT_NE(port_end, std::string::npos) << line;
    port = line.substr(expected.size(), port_end - expected.size());
    EXPECT_EQ(line.substr(port_end), "/onvif/device_service");
    base_url = scheme + "://127.0.0.1:" + port;
  }

  // One request with curl to base_url + path, with these options before
  // the URL (credentials, --digest, --cacert, …).
  CurlAnswer curl(const std::vector<std::string> &options, const std::string &path,
                  const std::string &body) {
    const std::string heads = dir.path() + "/curl-heads", out = dir.path() + "/curl-body";
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "--max-time",
                                     client_timeout_s,
                                     "-D",
                                     heads,
                                     "-o",
                                     out,
                                     "-w",
                                     "%{http_code}",
                                     "-H",
                                     "Content-Type: application/soap+xml; charset=utf-8",
                                     "--data-binary",
                                     body};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(base_url + path);
    g_unlink(heads.c_str());
    g_unlink(out.c_str());
    const ToolRun run = run_program(argv);
    CurlAnswer answer;
    answer.exit_status = run.exit_status;
    answer.http_status = std::atoi(run.out.c_str());
    answer.err = run.err;
    g_autofree gchar *text = nullptr;
    if (g_file_get_contents(heads.c_str(), &text, nullptr, nullptr)) {
      answer.heads = text;
    }
    g_autofree gchar *reply = nullptr;
    if (g_file_get_contents(out.c_str(), &reply, nullptr, nullptr)) {
      answer.body = reply;
    }
    return answer;
  }

  std::vector<std::string> digest(const std::string &user, const std::string &password) const {
    return {"--digest", "-u", user + ":" + password};
  }

  // Runs a client program with the service's address and the accounts in
  // its environment; its report goes to the test's output.
  testing::AssertionResult run_client(const std::vector<std::string> &argv,
                                      std::vector<std::pair<std::string, std::string>> env = {}) {
    env.insert(env.end(), {{"ONVIF_BASE_URL", base_url},
                           {"ONVIF_HOST", "127.0.0.1"},
                           {"ONVIF_PORT", port},
                           {"ONVIF_ADMIN_PASSWORD", admin_password},
                           {"ONVIF_OPERATOR_PASSWORD", operator_password},
                           {"ONVIF_VIEWER_PASSWORD", viewer_password},
                           {"ONVIF_TIMEOUT_S", client_timeout_s},
                           {"WSFOCUS_ONVIF_SPECS", specs_dir},
                           {"WSFOCUS_REPLY_VALIDATOR", WSFOCUS_E2E_DIR "/validate-replies.py"},
                           {"WSFOCUS_ONVIF_CLIENT_DIR", WSFOCUS_SOURCE_DIR "/tools/onvif-client"}});
    const ToolRun run = run_program(argv, {.environment = env, .capture_output = false});
    if (run.exit_status != 0) {
      return testing::AssertionFailure()
             << argv[0] << " " << argv[1] << " failed (exit status " << run.exit_status << ")";
    }
    return testing::AssertionSuccess();
  }

  // digest-clients.py's test cases of one class, with Debian's python3
  // (its python3-requests and python3-zeep).
  testing::AssertionResult run_python(const std::string &test_class, const std::string &algorithm) {
    return run_client({"/usr/bin/python3", WSFOCUS_E2E_DIR "/digest-clients.py", "-v", test_class},
                      {{"ONVIF_DIGEST_ALGORITHM", algorithm}});
  }

  testing::AssertionResult service_runs() {
    if (const auto status = camera.bus.wait_peer(service_pid, 0)) {
      return testing::AssertionFailure()
             << "wsfocus-onvif has ended, wait status " << *status << ":\n"
             << camera.bus.peer_log(service_pid);
    }
    return testing::AssertionSuccess();
  }

  std::size_t moves() {
    return count_simulator_calls(camera.bus, coordinator_bus_name, "Move");
  }

  const std::string specs_dir = onvif_specs_dir();
  SimulatedCamera camera;
  TempDir dir{"onvif-auth-clients-XXXXXX"};
  const std::string admin_password = random_password(20);
  const std::string operator_password = random_password(20);
  const std::string viewer_password = random_password(20);
  std::string users_path;
  pid_t service_pid = 0;
  std::string port;
  std::string base_url;
};

// curl --digest: the right password logs in, on the device and on the
// imaging service; a wrong one and none at all are challenged again, with
// the challenge the service's digest settings describe.
TEST_F(AuthClients, CurlDigestLogsInAndChallengesWrongOrMissingCredentials) {
  ASSERT_NO_FATAL_FAILURE(start_service({}, "http"));
  const CurlAnswer users =
      curl(digest("admin", admin_password), "/onvif/device_service", get_users);
  EXPECT_EQ(users.http_status, 200) << users.heads << users.body << users.err;
  for (const char *part :
       {"<tt:Username>admin</tt:Username>", "<tt:UserLevel>Administrator</tt:UserLevel>",
        "<tt:Username>viewer</tt:Username>", "<tt:UserLevel>User</tt:UserLevel>"}) {
    EXPECT_NE(users.body.find(part), std::string::npos) << part << " missing in\n" << users.body;
  }
  EXPECT_EQ(users.body.find(admin_password), std::string::npos) << "GetUsers shows a password";

  const CurlAnswer status =
      curl(digest("viewer", viewer_password), "/onvif/imaging_service", get_status);
  EXPECT_EQ(status.http_status, 200) << status.heads << status.body << status.err;
  EXPECT_NE(status.body.find("FocusStatus20"), std::string::npos) << status.body;

  const CurlAnswer wrong =
      curl(digest("admin", admin_password + "x"), "/onvif/device_service", get_users);
  EXPECT_EQ(wrong.exit_status, 0) << wrong.err;
  EXPECT_EQ(wrong.http_status, 401) << wrong.heads;

  const CurlAnswer none = curl({}, "/onvif/device_service", get_users);
  EXPECT_EQ(none.http_status, 401) << none.heads;
  EXPECT_NE(none.heads.find("WWW-Authenticate: Digest "), std::string::npos) << none.heads;
  EXPECT_EQ(header_param(none.heads, "realm"), "wsfocus-onvif") << none.heads;
  EXPECT_EQ(header_param(none.heads, "qop"), "auth") << none.heads;
  EXPECT_FALSE(header_param(none.heads, "nonce").empty()) << none.heads;
  EXPECT_FALSE(header_param(none.heads, "opaque").empty()) << none.heads;
  EXPECT_EQ(g_ascii_strcasecmp(header_param(none.heads, "algorithm").c_str(), "SHA-256"), 0)
      << none.heads;
  EXPECT_EQ(header_param(none.heads, "stale"), "") << none.heads;
  EXPECT_NE(none.body.find("NotAuthorized"), std::string::npos) << none.body;
  EXPECT_TRUE(service_runs());
}

// The HTTP library gives every challenge of one second on one path the
// same nonce, and every client starts at count 1: a second curl within
// that second was refused as "a nonce count seen before". Each curl logs
// in afresh until two of them have shared a nonce.
TEST_F(AuthClients, CurlClientsSharingANonceWithinASecondAreAllAccepted) {
  ASSERT_NO_FATAL_FAILURE(start_service({}, "http"));
  std::set<std::string> nonces;
  bool shared = false;
  for (int run = 0; run < 8 && !(shared && run >= 3); run++) {
    const CurlAnswer answer =
        curl(digest("operator", operator_password), "/onvif/imaging_service", get_status);
    ASSERT_EQ(answer.http_status, 200) << "curl " << run + 1 << ":\n"
                                       << answer.heads << answer.err << "\n"
                                       << camera.bus.peer_log(service_pid);
    shared = !nonces.insert(header_param(answer.heads, "nonce")).second || shared;
  }
  EXPECT_TRUE(shared) << "no two of the logins shared a nonce: the case was not reached";
}

// What cannot serve HTTPS: a key that is not the certificate's, one of the
// two files without the other. Each exits with status 2 and one line of
// its own, before any ready line.
struct StartError {
  const char *name;
  std::vector<std::string> (*options)(const std::string &folder);
  const char *message;
};

const StartError start_errors[] = {
    {"key_of_another_certificate",
     [](const std::string &folder) {
       return std::vector<std::string>{"--tls-cert", folder + "/cert.pem", "--tls-key",
                                       folder + "/otherkey.pem"};
     },
     "wsfocus-onvif: the HTTPS server does not start: the certificate and key do not make a "
     "pair it can serve with ("},
    {"certificate_without_key",
     [](const std::string &folder) {
       return std::vector<std::string>{"--tls-cert", folder + "/cert.pem"};
     },
     "wsfocus-onvif: --tls-cert and --tls-key go together"},
    {"key_without_certificate",
     [](const std::string &folder) {
       return std::vector<std::string>{"--tls-key", folder + "/key.pem"};
     },
     "wsfocus-onvif: --tls-cert and --tls-key go together"},
};

class TlsStartErrors : public AuthClients, public ::testing::WithParamInterface<StartError> {};

TEST_P(TlsStartErrors, ExitWithStatus2AndOneLine) {
  ASSERT_NO_FATAL_FAILURE(make_certificate());
  ASSERT_NO_FATAL_FAILURE(make_certificate("other"));
  const ToolRun run = run_program(service_argv(GetParam().options(dir.path())));
  EXPECT_EQ(run.exit_status, 2) << run.err;
  EXPECT_EQ(run.out, "") << "a ready line for a service that does not serve";
  const std::vector<std::string> lines = lines_of(run.err);
  std::size_t ours = 0;
  for (const std::string &line : lines) {
    ours += line.rfind("wsfocus-onvif: ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(ours, 1u) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, TlsStartErrors, ::testing::ValuesIn(start_errors),
                         named_rows::by_name);

// HTTPS: curl trusting the test's certificate logs in by digest; the
// ready line, GetServices and the device capabilities say HTTPS.
TEST_F(AuthClients, CurlOverHttpsWithDigestAndHttpsAddresses) {
  ASSERT_NO_FATAL_FAILURE(make_certificate());
  ASSERT_NO_FATAL_FAILURE(start_service({"--tls-cert", cert(), "--tls-key", key()}, "https"));
  std::vector<std::string> options = digest("admin", admin_password);
  options.insert(options.end(), {"--cacert", cert()});
  const CurlAnswer users = curl(options, "/onvif/device_service", get_users);
  EXPECT_EQ(users.http_status, 200) << users.heads << users.body << users.err;
  EXPECT_NE(users.body.find("<tt:Username>operator</tt:Username>"), std::string::npos)
      << users.body;

  const CurlAnswer services = curl({"--cacert", cert()}, "/onvif/device_service", get_services);
  EXPECT_EQ(services.http_status, 200) << services.body << services.err;
  for (const char *path :
       {"/onvif/device_service", "/onvif/media_service", "/onvif/imaging_service"}) {
    const std::string xaddr = "<tds:XAddr>" + base_url + path + "</tds:XAddr>";
    EXPECT_NE(services.body.find(xaddr), std::string::npos) << xaddr << " in\n" << services.body;
  }
  EXPECT_EQ(services.body.find("<tds:XAddr>http://"), std::string::npos) << services.body;

  const CurlAnswer capabilities =
      curl({"--cacert", cert()}, "/onvif/device_service", get_device_capabilities);
  EXPECT_EQ(capabilities.http_status, 200) << capabilities.body << capabilities.err;
  EXPECT_NE(capabilities.body.find("TLS1.2=\"true\""), std::string::npos) << capabilities.body;
  EXPECT_NE(capabilities.body.find("HttpDigest=\"true\""), std::string::npos) << capabilities.body;
  EXPECT_TRUE(service_runs());
}

// A client speaking plain HTTP to the TLS port has its connection closed
// (curl: "Empty reply from server") at once, not held until a timeout; a
// client that offers TLS 1.1 at most is refused in the handshake, while
// the same with TLS 1.2 is answered; the service serves throughout.
TEST_F(AuthClients, PlainHttpAndTls11AreRefusedOnTheTlsPort) {
  ASSERT_NO_FATAL_FAILURE(make_certificate());
  ASSERT_NO_FATAL_FAILURE(start_service({"--tls-cert", cert(), "--tls-key", key()}, "https"));
  const std::string https_url = base_url;
  base_url = "http://127.0.0.1:" + port;
  const gint64 start = g_get_monotonic_time();
  const CurlAnswer plain = curl({}, "/onvif/device_service", get_services);
  const gint64 took_ms = (g_get_monotonic_time() - start) / 1000;
  EXPECT_EQ(plain.exit_status, 52) << plain.err;
  // Far below the request timeout (10 s) and curl's own.
  EXPECT_LT(took_ms, 5000 * test_time_factor) << "the plain request was held";
  base_url = https_url;
  ASSERT_TRUE(service_runs());

  // At most TLS 1.1, and every cipher (OpenSSL itself would otherwise
  // offer nothing below 1.2): curl's trace shows that it offered 1.1.
  const CurlAnswer old = curl({"-v", "--cacert", cert(), "--tlsv1.0", "--tls-max", "1.1",
                               "--ciphers", "DEFAULT:@SECLEVEL=0"},
                              "/onvif/device_service", get_services);
  EXPECT_EQ(old.exit_status, 35) << old.err;
  EXPECT_NE(old.err.find("TLSv1.1 (OUT), TLS handshake, Client hello"), std::string::npos)
      << "curl offered no TLS 1.1:\n"
      << old.err;
  EXPECT_EQ(old.http_status, 0) << old.heads;

  const CurlAnswer tls12 = curl({"--cacert", cert(), "--tlsv1.2", "--tls-max", "1.2"},
                                "/onvif/device_service", get_services);
  EXPECT_EQ(tls12.exit_status, 0) << tls12.err;
  EXPECT_EQ(tls12.http_status, 200) << tls12.heads;
  EXPECT_TRUE(service_runs());
}

// python3-requests' HTTPDigestAuth with each algorithm the service can be
// given (digest-clients.py, class RequestsDigest): a session on one nonce,
// the replays refused, a forged nonce answered stale, the other
// algorithm refused, moves by level.
struct Algorithm {
  const char *name;
  const char *option;  // --digest-algorithm, or nullptr for the default
  const char *value;   // as the client names it
};

const Algorithm algorithms[] = {{"SHA256_default", nullptr, "SHA-256"}, {"MD5", "MD5", "MD5"}};

class RequestsDigest : public AuthClients, public ::testing::WithParamInterface<Algorithm> {};

TEST_P(RequestsDigest, SessionsReplaysStaleNoncesAndLevels) {
  std::vector<std::string> options;
  if (GetParam().option != nullptr) {
    options = {"--digest-algorithm", GetParam().option};
  }
  ASSERT_NO_FATAL_FAILURE(start_service(options, "http"));
  EXPECT_TRUE(run_python("RequestsDigest", GetParam().value));
  const std::string log = camera.bus.peer_log(service_pid);
  EXPECT_NE(log.find("(GetStatus, HTTP digest): a nonce count seen before"), std::string::npos)
      << "the replay is not logged:\n"
      << log;
  EXPECT_NE(log.find("access refused for user \"viewer\" (User): Move is ACTUATE"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(operator_password), std::string::npos) << "a password in the log";
  EXPECT_TRUE(service_runs());
}

INSTANTIATE_TEST_SUITE_P(Algorithms, RequestsDigest, ::testing::ValuesIn(algorithms),
                         named_rows::by_name);

// zeep with ONVIF's own WSDLs over HTTP digest (digest-clients.py, class
// ZeepDigest): GetUsers, GetMoveOptions, a Move and GetStatus.
TEST_F(AuthClients, ZeepWithOnvifWsdlsOverDigest) {
  if (specs_dir.empty()) {
    ASSERT_EQ(g_getenv("WSFOCUS_REQUIRE_ONVIF_SPECS"), nullptr)
        << "no folder of ONVIF's WSDL files, and WSFOCUS_REQUIRE_ONVIF_SPECS requires them";
    GTEST_SKIP() << "zeep needs ONVIF's WSDL files (../shared/onvif-specs, WSFOCUS_ONVIF_SPECS, "
                    "or scripts/test's cache)";
  }
  ASSERT_NO_FATAL_FAILURE(start_service({}, "http"));
  const std::size_t before = moves();
  EXPECT_TRUE(run_python("ZeepDigest", "SHA-256"));
  EXPECT_EQ(moves(), before + 1) << "zeep's one Move";
  EXPECT_TRUE(service_runs());
}

// The npm client over HTTPS (https.test.js), trusting the test's
// certificate through NODE_EXTRA_CA_CERTS.
TEST_F(AuthClients, NpmOnvifOverHttps) {
  ASSERT_NO_FATAL_FAILURE(make_certificate());
  ASSERT_NO_FATAL_FAILURE(start_service({"--tls-cert", cert(), "--tls-key", key()}, "https"));
  EXPECT_TRUE(run_client({"node", "--test", WSFOCUS_E2E_DIR "/https.test.js"},
                         {{"NODE_EXTRA_CA_CERTS", cert()},
                          {"ONVIF_USER", "operator"},
                          {"ONVIF_PASSWORD", operator_password}}));
  EXPECT_TRUE(service_runs());
}

}  // namespace
