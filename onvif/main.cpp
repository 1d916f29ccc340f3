// SPDX-License-Identifier: Apache-2.0
// wsfocus-onvif: the focus part of an ONVIF Imaging service over libwsfocus,
// with the device and media operations that clients need to find it.
//
// The parts, each in its file: the HTTP host (http-host.cpp: libmicrohttpd,
// its threads read, parse and authenticate requests and write answers),
// the request path (service.cpp), authentication (auth.cpp), the users
// file (users-file.cpp), the workers that alone call the library
// (workers.cpp), the system-bus connection the process holds for it
// (bus-holder.cpp) and WS-Discovery (discovery.cpp). This file reads the
// command line and wires them; its main loop runs the bus holder, the HTTP
// timeouts, discovery and the signals.
#include <gio/gio.h>
#include <glib-unix.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>
#include <wsfocus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "bus-holder.h"
#include "discovery.h"
#include "http-host.h"
#include "service.h"
#include "users-file.h"
#include "workers.h"

namespace {

// Library calls in progress or queued at most; dbus-daemon allows 128
// pending replies per connection, and each worker has at most one.
constexpr guint kWorkers = 32;
// Client connections open at most. Each holds one descriptor; with those the
// process holds besides (the standard streams, the listener, the bus, the
// server's and GLib's wakeup descriptors, a second bus connection while it
// is taken again, what a backend opens during a call) this stays far below
// the default limit of 1024, so that the process never runs out of them.
constexpr guint kMaxConnections = 256;
// The HTTP threads at most by default: parsing and authenticating a
// request costs tens of microseconds, so a few threads serve far more than
// a camera's clients ask.
constexpr int kMaxDefaultHttpThreads = 4;

constexpr int kKeptHeapBytes = 4 * 1024 * 1024;

constexpr int kUsageStatus = 2;

const onvif::LibraryCalls kLibrary = {
    ws_imaging_get_focus_move_options, ws_imaging_focus_move, ws_imaging_focus_stop,
    ws_imaging_get_focus_status,       ws_imaging_focus_auto, ws_imaging_focus_get_auto,
    ws_imaging_focus_set_auto,
};

struct Options {
  gchar *listen = nullptr;  // owned
  int port = 8080;
  int cameras = 1;
  gchar *users = nullptr;  // owned
  int clock_skew = 300;
  int request_timeout = 10;
  int idle_timeout = 30;
  int http_threads = 0;            // 0: as many as processors, at most kMaxDefaultHttpThreads
  gchar *discovery = nullptr;      // owned; "on" or "off"
  gchar **scopes = nullptr;        // owned
  gchar *endpoint_uuid = nullptr;  // owned
  gchar *tls_cert = nullptr;       // owned
  gchar *tls_key = nullptr;        // owned
  gchar *digest = nullptr;         // owned; "SHA-256", "MD5" or both, comma-separated
  ~Options() {
    g_free(digest);
    g_free(tls_key);
    g_free(tls_cert);
    g_free(endpoint_uuid);
    g_strfreev(scopes);
    g_free(discovery);
    g_free(users);
    g_free(listen);
  }
};

[[noreturn]] void fail(const std::string &message) {
  std::fprintf(stderr, "wsfocus-onvif: %s\n", message.c_str());
  std::exit(kUsageStatus);
}

// The algorithms of a --digest-algorithm list, in its order; none for a
// list with another name or one twice.
std::vector<onvif::DigestAlgorithm> digest_algorithms(const char *list) {
  constexpr onvif::DigestAlgorithm kAlgorithms[] = {onvif::DigestAlgorithm::sha256,
                                                    onvif::DigestAlgorithm::md5};
  std::vector<onvif::DigestAlgorithm> algorithms;
  g_auto(GStrv) names = g_strsplit(list, ",", -1);
  for (gchar **name = names; *name != nullptr; ++name) {
    auto named = [name](onvif::DigestAlgorithm each) {
      return std::strcmp(*name, onvif::digest_algorithm_name(each)) == 0;
    };
    const auto *known = std::find_if(std::begin(kAlgorithms), std::end(kAlgorithms), named);
    if (known == std::end(kAlgorithms) ||
        std::find(algorithms.begin(), algorithms.end(), *known) != algorithms.end()) {
      return {};
    }
    algorithms.push_back(*known);
  }
  return algorithms;
}

void parse_options(int argc, char **argv, Options *options) {
  const GOptionEntry entries[] = {
      {"listen", 0, 0, G_OPTION_ARG_STRING, &options->listen,
       "The IP address to listen on (default 127.0.0.1)", "ADDRESS"},
      {"port", 0, 0, G_OPTION_ARG_INT, &options->port,
       "The TCP port (default 8080; 0 takes a free one)", "N"},
      {"cameras", 0, 0, G_OPTION_ARG_INT, &options->cameras,
       "Serve cameras 1 to N as VideoSource_1 to VideoSource_N (default 1)", "N"},
      {"users", 0, 0, G_OPTION_ARG_FILENAME, &options->users,
       "name:password lines in [Administrator], [Operator] and [User] sections; readable by "
       "its owner only, in a folder the service may write (required)",
       "FILE"},
      {"clock-skew", 0, 0, G_OPTION_ARG_INT, &options->clock_skew,
       "How far a UsernameToken's Created may lie from this clock (default 300)", "SECONDS"},
      {"request-timeout", 0, 0, G_OPTION_ARG_INT, &options->request_timeout,
       "How long a client may take to send a request, or to take its answer (default 10)",
       "SECONDS"},
      {"idle-timeout", 0, 0, G_OPTION_ARG_INT, &options->idle_timeout,
       "How long a connection may stay open without a request (default 30)", "SECONDS"},
      {"http-threads", 0, 0, G_OPTION_ARG_INT, &options->http_threads,
       "Threads that read, parse and answer requests (default: one a processor, at most 4)", "N"},
      {"discovery", 0, 0, G_OPTION_ARG_STRING, &options->discovery,
       "WS-Discovery on UDP port 3702: on (the default) or off", "on|off"},
      {"scope", 0, 0, G_OPTION_ARG_STRING_ARRAY, &options->scopes,
       "A discovery scope URI besides the fixed ones (repeatable)", "URI"},
      {"endpoint-uuid", 0, 0, G_OPTION_ARG_STRING, &options->endpoint_uuid,
       "The discovery endpoint's UUID (default: derived from /etc/machine-id, the address and "
       "port)",
       "UUID"},
      {"tls-cert", 0, 0, G_OPTION_ARG_FILENAME, &options->tls_cert,
       "Serve HTTPS with this PEM certificate (chain); needs --tls-key", "FILE"},
      {"tls-key", 0, 0, G_OPTION_ARG_FILENAME, &options->tls_key,
       "The PEM private key of --tls-cert", "FILE"},
      {"digest-algorithm", 0, 0, G_OPTION_ARG_STRING, &options->digest,
       "The HTTP digest algorithms offered, a challenge each in this order (default "
       "SHA-256,MD5)",
       "SHA-256,MD5"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("");
  g_option_context_set_summary(context,
                               "Serves the focus operations of the ONVIF Imaging service over "
                               "libwsfocus,\nwith the device and media operations clients need.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    fail(error->message);
  }
  if (argc > 1) {
    fail(std::string("unexpected argument '") + argv[1] + "'");
  }
  if (options->users == nullptr) {
    fail("--users FILE is required");
  }
  if (options->port < 0 || options->port > 65535) {
    fail("--port: " + std::to_string(options->port) + " is not a TCP port (0 to 65535)");
  }
  if (options->cameras < 1 || options->cameras > 256) {
    fail("--cameras: " + std::to_string(options->cameras) + " is not 1 to 256");
  }
  if (options->clock_skew < 0 || options->clock_skew > 86400) {
    fail("--clock-skew: " + std::to_string(options->clock_skew) + " is not 0 to 86400 seconds");
  }
  if (options->request_timeout < 1 || options->request_timeout > 3600) {
    fail("--request-timeout: " + std::to_string(options->request_timeout) +
         " is not 1 to 3600 seconds");
  }
  if (options->idle_timeout < 1 || options->idle_timeout > 3600) {
    fail("--idle-timeout: " + std::to_string(options->idle_timeout) + " is not 1 to 3600 seconds");
  }
  if (options->http_threads < 0 || options->http_threads > 64) {
    fail("--http-threads: " + std::to_string(options->http_threads) + " is not 0 to 64");
  }
  if (options->http_threads == 0) {
    options->http_threads =
        CLAMP(static_cast<int>(g_get_num_processors()), 1, kMaxDefaultHttpThreads);
  }
  if (options->listen == nullptr) {
    options->listen = g_strdup("127.0.0.1");
  }
  if (options->discovery == nullptr) {
    options->discovery = g_strdup("on");
  }
  if (std::strcmp(options->discovery, "on") != 0 && std::strcmp(options->discovery, "off") != 0) {
    fail(std::string("--discovery: '") + options->discovery + "' is neither on nor off");
  }
  for (gchar **scope = options->scopes; scope != nullptr && *scope != nullptr; ++scope) {
    std::string why;
    if (!onvif::is_valid_scope(*scope, &why)) {
      fail(std::string("--scope: '") + *scope + "' is not a scope URI: " + why);
    }
  }
  if (options->endpoint_uuid != nullptr && !g_uuid_string_is_valid(options->endpoint_uuid)) {
    fail(std::string("--endpoint-uuid: '") + options->endpoint_uuid + "' is not a UUID");
  }
  if ((options->tls_cert == nullptr) != (options->tls_key == nullptr)) {
    fail("--tls-cert and --tls-key go together");
  }
  if (options->digest == nullptr) {
    options->digest = g_strdup("SHA-256,MD5");
  }
  if (digest_algorithms(options->digest).empty()) {
    fail(std::string("--digest-algorithm: '") + options->digest +
         "' is not SHA-256, MD5, or both, comma-separated");
  }
}

// A PEM file's text for TLS; exits with a usage error when it cannot be
// read.
std::string read_pem(const char *option, const char *path) {
  g_autofree gchar *contents = nullptr;
  gsize length = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path, &contents, &length, &error)) {
    fail(std::string(option) + ": " + (error != nullptr ? error->message : "no error given"));
  }
  if (length == 0 || std::strlen(contents) != length) {
    fail(std::string(option) + ": " + path + " is not a PEM file");
  }
  return std::string(contents, length);
}

// The endpoint reference: the operator's UUID, or one derived from the
// machine's ID (which no datagram carries), the address and the port; ""
// with *why set when the machine has no ID.
std::string endpoint_of(const Options &options, int port, std::string *why) {
  if (options.endpoint_uuid != nullptr) {
    g_autofree gchar *lower = g_ascii_strdown(options.endpoint_uuid, -1);
    return std::string("urn:uuid:") + lower;
  }
  g_autofree gchar *machine_id = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents("/etc/machine-id", &machine_id, nullptr, &error)) {
    *why = std::string("/etc/machine-id: ") +
           (error != nullptr ? error->message : "no error given") + "; give --endpoint-uuid";
    return "";
  }
  g_strstrip(machine_id);
  if (*machine_id == '\0') {
    *why = "/etc/machine-id is empty; give --endpoint-uuid";
    return "";
  }
  return onvif::derived_endpoint(machine_id, options.listen, port);
}

// Starts discovery for the service at address:port, or says why not (and
// the service goes on without it).
onvif::Discovery *start_discovery(const Options &options, GInetAddress *address, int port,
                                  const std::vector<onvif::DiscoveryScope> &scopes) {
  if (std::strcmp(options.discovery, "off") == 0) {
    return nullptr;
  }
  onvif::DiscoverySettings settings;
  settings.listen = address;
  settings.http_port = port;
  settings.scheme = options.tls_cert != nullptr ? "https" : "http";
  settings.scopes = scopes;
  std::string why;
  settings.endpoint = endpoint_of(options, port, &why);
  onvif::Discovery *discovery = nullptr;
  if (!settings.endpoint.empty()) {
    discovery = onvif::discovery_start(settings, &why);
  }
  if (discovery == nullptr) {
    g_warning("discovery is off: %s", why.c_str());
  }
  return discovery;
}

struct Host {
  GMainLoop *loop = nullptr;
  onvif::SharedConfig config;
  onvif::UsersStore users;
};

gboolean on_end_signal(gpointer data) {
  g_main_loop_quit(static_cast<Host *>(data)->loop);
  return G_SOURCE_CONTINUE;
}

// SIGHUP: the users file again, in force once it has loaded whole; a file
// that does not load leaves the users in force as they were.
gboolean on_reload_signal(gpointer data) {
  auto *host = static_cast<Host *>(data);
  std::string error;
  if (!onvif::reload_users(&host->users, &error)) {
    g_warning("%s; the users in force stay", error.c_str());
    return G_SOURCE_CONTINUE;
  }
  g_message("users file %s read again", host->users.path.c_str());
  return G_SOURCE_CONTINUE;
}

// A new user set in force: the configuration with it replaces the one in
// force, whole. Called under the users store's lock, so sets are put in
// force in the order they were made.
void publish_users(onvif::SharedConfig *shared, std::shared_ptr<const onvif::Users> users) {
  std::shared_ptr<const onvif::ServiceConfig> current = shared->load();
  auto config = current != nullptr ? std::make_shared<onvif::ServiceConfig>(*current)
                                   : std::make_shared<onvif::ServiceConfig>();
  config->auth.users = std::move(users);
  shared->store(std::move(config));
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  parse_options(argc, argv, &options);
  g_autoptr(GInetAddress) address = g_inet_address_new_from_string(options.listen);
  if (address == nullptr) {
    fail(std::string("--listen: '") + options.listen + "' is not an IP address");
  }
  Host host;
  host.users.path = options.users;
  std::string error_line;
  if (!onvif::reload_users(&host.users, &error_line)) {
    fail(error_line);
  }
  const bool tls = options.tls_cert != nullptr;
  onvif::HttpSettings settings;
  if (tls) {
    settings.tls_certificate = read_pem("--tls-cert", options.tls_cert);
    settings.tls_key = read_pem("--tls-key", options.tls_key);
  }
  // The server writes with MSG_NOSIGNAL; a write anywhere else to a peer
  // gone must not end the process either.
  signal(SIGPIPE, SIG_IGN);
  // Every request allocates and frees a few tens of KiB on its HTTP
  // thread; glibc would give the top of each thread's heap back to the
  // kernel after each (madvise) and take it again at the next request, a
  // page fault and a TLB shootdown across the process's threads each time.
  // Kept instead, up to this much a heap.
  mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
  xmlInitParser();

  g_autoptr(GError) error = nullptr;
  std::string authority;
  int listen_fd = onvif::http_listen(address, options.port, &authority, &error);
  if (listen_fd < 0) {
    fail(std::string("cannot listen on ") + options.listen + " port " +
         std::to_string(options.port) + ": " +
         (error != nullptr ? error->message : "no error given"));
  }

  onvif::ReplayCache replay;
  std::vector<std::string> operator_scopes;
  for (gchar **scope = options.scopes; scope != nullptr && *scope != nullptr; ++scope) {
    operator_scopes.emplace_back(*scope);
  }
  auto config = std::make_shared<onvif::ServiceConfig>();
  config->scopes = onvif::discovery_scopes(operator_scopes);
  config->cameras = options.cameras;
  config->default_host = authority;
  config->scheme = tls ? "https" : "http";
  config->digest = digest_algorithms(options.digest);
  config->users_store = &host.users;
  config->auth.users = host.users.users;
  config->auth.replay = &replay;
  config->auth.clock_skew_s = options.clock_skew;
  {
    // From now on a new user set is put in force with the rest kept.
    std::lock_guard<std::mutex> held(host.users.lock);
    host.config.store(std::move(config));
    host.users.publish = [&host](std::shared_ptr<const onvif::Users> users) {
      publish_users(&host.config, std::move(users));
    };
  }
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  host.loop = loop;

  // The bus first, on this thread, before any library call can be made.
  onvif::BusHolder *bus = onvif::bus_holder_new();
  onvif::Workers *workers = onvif::workers_new(bus, kLibrary, kWorkers, &error);
  if (workers == nullptr) {
    fail(std::string("cannot start the workers: ") +
         (error != nullptr ? error->message : "no error given"));
  }
  settings.max_connections = kMaxConnections;
  settings.request_timeout_s = options.request_timeout;
  settings.idle_timeout_s = options.idle_timeout;
  settings.threads = static_cast<unsigned>(options.http_threads);
  std::string why;
  onvif::HttpHost *http = onvif::http_host_start(listen_fd, settings, &host.config, workers, &why);
  if (http == nullptr) {
    fail(why);
  }
  // Hello once serving has started; the mode clients read is what runs.
  const int port = std::atoi(authority.substr(authority.rfind(':') + 1).c_str());
  onvif::Discovery *discovery = start_discovery(options, address, port, host.config.load()->scopes);
  if (discovery != nullptr) {
    auto discoverable = std::make_shared<onvif::ServiceConfig>(*host.config.load());
    discoverable->discoverable = true;
    host.config.store(std::move(discoverable));
  }
  guint term = g_unix_signal_add(SIGTERM, on_end_signal, &host);
  guint interrupt = g_unix_signal_add(SIGINT, on_end_signal, &host);
  guint hangup = g_unix_signal_add(SIGHUP, on_reload_signal, &host);

  std::printf("wsfocus-onvif: listening on %s://%s/onvif/device_service\n", tls ? "https" : "http",
              authority.c_str());
  std::fflush(stdout);
  g_main_loop_run(loop);

  g_source_remove(hangup);
  g_source_remove(interrupt);
  g_source_remove(term);
  // Bye while the service still answers, whatever follows.
  onvif::discovery_stop(discovery);
  // No request is handed to a worker from now on (the server cannot end
  // while one waits for its job); one whose job is under way ends the
  // process at once.
  onvif::workers_close(workers);
  if (onvif::workers_in_flight(workers) > 0) {
    // A worker is still inside the library (a lens that never answers): its
    // request gets no answer, and nothing it holds outlives the process.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  onvif::http_host_stop(http);
  onvif::workers_free(workers);
  onvif::bus_holder_free(bus);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  xmlCleanupParser();
  return 0;
}
