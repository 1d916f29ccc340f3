// SPDX-License-Identifier: Apache-2.0
#include "http-host.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "focus-page.h"

namespace onvif {

namespace {

// What libmicrohttpd may hold of one connection: the request line and
// headers (a request of the service's clients has under 1 KiB of them;
// a longer line or more headers are answered 414 or 431) and the read and
// write buffers. A request's body is kept apart, at most kMaxBodyBytes.
constexpr std::size_t kConnectionMemoryBytes = std::size_t{32} * 1024;
// How often the request and reply timeouts are looked at.
constexpr guint kWatchIntervalMs = 250;

constexpr char kServerName[] = "wsfocus-onvif";
// How long a nonce the service issued stays good; after it, a request is
// answered stale=true and the client answers a fresh challenge without
// asking its user again.
constexpr unsigned kNonceTimeoutS = 300;

// Only TLS 1.2 and 1.3: what GetServiceCapabilities says.
constexpr char kTlsPriorities[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
constexpr char kSoapContentType[] = "application/soap+xml; charset=utf-8";

// One client connection, libmicrohttpd's socket context. Its deadline is
// the host's own bound on top of libmicrohttpd's idle timeout (which a
// byte now and then would restart for ever): when it passes, the socket is
// shut down, and libmicrohttpd ends the connection at its next read.
struct Link {
  int fd = -1;
  gint64 deadline_us = 0;  // monotonic; 0 for none (a job with a worker); under the host's lock
};

}  // namespace

struct HttpHost {
  MHD_Daemon *daemon = nullptr;
  HttpSettings settings;
  const SharedConfig *config = nullptr;
  Workers *workers = nullptr;
  GMutex lock;
  std::unordered_set<Link *> links;  // under lock
  guint watch = 0;
  // The challenges' opaque value, drawn at each start.
  std::string opaque;
  // A password no user has, checked for a name no user has: an unknown
  // user costs the same digest as a known one.
  std::string decoy_password;
  // What libmicrohttpd says while it starts (a key it cannot take); null
  // once started. Under lock.
  std::string *start_log = nullptr;
  DigestNonces nonces{gint64{kNonceTimeoutS} * G_USEC_PER_SEC};
};

namespace {

enum class Stage { reading, with_worker, worked };

// One request, libmicrohttpd's request context: made once its request
// line is read, freed once it is answered or its connection has ended.
struct Exchange {
  HttpHost *host = nullptr;
  Link *link = nullptr;
  MHD_Connection *connection = nullptr;
  bool head_checked = false;
  // The method of a GET or HEAD of the focus page (libmicrohttpd's text),
  // answered once the request is read.
  const char *page_method = nullptr;
  std::string target;     // the request target as sent
  std::string path;       // of the request target
  std::string authority;  // of an absolute-form target, else ""
  std::string body;
  std::atomic<Stage> stage{Stage::reading};
  WorkItem item;
};

gint64 seconds_from_now(int seconds) {
  return g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
}

void set_deadline(HttpHost *host, Link *link, gint64 deadline_us) {
  if (link == nullptr) {
    return;
  }
  g_mutex_lock(&host->lock);
  link->deadline_us = deadline_us;
  g_mutex_unlock(&host->lock);
}

// While a connection has no request: libmicrohttpd's idle timeout ends it
// when it stays silent; this bound ends it when a request line trickles in
// without end.
gint64 idle_deadline(const HttpHost *host) {
  return seconds_from_now(host->settings.idle_timeout_s + host->settings.request_timeout_s);
}

gboolean watch_deadlines(gpointer data) {
  auto *host = static_cast<HttpHost *>(data);
  gint64 now = g_get_monotonic_time();
  g_mutex_lock(&host->lock);
  for (Link *link : host->links) {
    if (link->deadline_us != 0 && now >= link->deadline_us) {
      link->deadline_us = 0;
      // Under the lock: libmicrohttpd reports a connection closed (and the
      // link is gone from the set) before it closes the descriptor, so the
      // descriptor is still this connection's.
      g_debug("a client took too long; closing its connection");
      shutdown(link->fd, SHUT_RDWR);
    }
  }
  g_mutex_unlock(&host->lock);
  return G_SOURCE_CONTINUE;
}

void on_connection(void *cls, MHD_Connection *connection, void **socket_context,
                   MHD_ConnectionNotificationCode code) {
  auto *host = static_cast<HttpHost *>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto *link = new Link;
    link->fd = info != nullptr ? info->connect_fd : -1;
    link->deadline_us = link->fd >= 0 ? idle_deadline(host) : 0;
    g_mutex_lock(&host->lock);
    host->links.insert(link);
    g_mutex_unlock(&host->lock);
    *socket_context = link;
    return;
  }
  auto *link = static_cast<Link *>(*socket_context);
  if (link == nullptr) {
    return;
  }
  g_mutex_lock(&host->lock);
  host->links.erase(link);
  g_mutex_unlock(&host->lock);
  delete link;
  *socket_context = nullptr;
}

// The request line is read: the request's exchange, and the request
// timeout from now.
void *on_request_line(void *cls, const char *, MHD_Connection *connection) {
  auto *host = static_cast<HttpHost *>(cls);
  auto *exchange = new Exchange;
  exchange->host = host;
  exchange->connection = connection;
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  exchange->link = info != nullptr ? static_cast<Link *>(info->socket_context) : nullptr;
  set_deadline(host, exchange->link, seconds_from_now(host->settings.request_timeout_s));
  return exchange;
}

void on_request_ended(void *cls, MHD_Connection *, void **request_context,
                      MHD_RequestTerminationCode) {
  auto *host = static_cast<HttpHost *>(cls);
  auto *exchange = static_cast<Exchange *>(*request_context);
  if (exchange == nullptr) {
    return;
  }
  set_deadline(host, exchange->link, idle_deadline(host));
  delete exchange;
  *request_context = nullptr;
}

void log_server_message(void *cls, const char *format, va_list arguments) {
  auto *host = static_cast<HttpHost *>(cls);
  g_autofree gchar *text = g_strdup_vprintf(format, arguments);
  g_strchomp(text);
  g_mutex_lock(&host->lock);
  if (host->start_log != nullptr) {
    *host->start_log += (host->start_log->empty() ? "" : "; ") + std::string(text);
  }
  g_mutex_unlock(&host->lock);
  // What libmicrohttpd says of a connection (a malformed request, a client
  // gone): any client can make it say so, so not at the default level.
  g_debug("HTTP: %s", text);
}

// ---- Answers

MHD_Response *new_response(std::string_view body) {
  MHD_Response *response = MHD_create_response_from_buffer(
      body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) {
    return nullptr;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_SERVER, kServerName);
  if (!body.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kSoapContentType);
  }
  return response;
}

// Queues response (released here) with status.
MHD_Result send_response(Exchange *exchange, unsigned status, MHD_Response *response) {
  // From now on the client has the request timeout to take its answer.
  set_deadline(exchange->host, exchange->link,
               seconds_from_now(exchange->host->settings.request_timeout_s));
  MHD_Result queued = MHD_queue_response(exchange->connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result queue(Exchange *exchange, unsigned status, std::string_view body, bool close,
                 const char *extra_name = nullptr, const char *extra_value = nullptr) {
  MHD_Response *response = new_response(body);
  if (response == nullptr) {
    return MHD_NO;
  }
  if (close) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  if (extra_name != nullptr) {
    MHD_add_response_header(response, extra_name, extra_value);
  }
  return send_response(exchange, status, response);
}

// A 401 with a digest challenge for each algorithm offered, all on one
// fresh nonce (a client that joins the headers into one reads the same
// nonce whichever it takes).
MHD_Result challenge(Exchange *exchange, const Response &answer) {
  HttpHost *host = exchange->host;
  MHD_Response *response = new_response(answer.body);
  if (response == nullptr) {
    return MHD_NO;
  }
  const std::string nonce = host->nonces.make(g_get_monotonic_time());
  for (DigestAlgorithm algorithm : host->config->load()->digest) {
    g_autofree gchar *value = g_strdup_printf(
        "Digest realm=\"%s\", qop=\"auth\", algorithm=%s, nonce=\"%s\", opaque=\"%s\"%s",
        kDigestRealm, digest_algorithm_name(algorithm), nonce.c_str(), host->opaque.c_str(),
        answer.stale ? ", stale=true" : "");
    MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, value);
  }
  return send_response(exchange, MHD_HTTP_UNAUTHORIZED, response);
}

MHD_Result answer(Exchange *exchange, const Response &response) {
  if (response.status == MHD_HTTP_UNAUTHORIZED) {
    return challenge(exchange, response);
  }
  return queue(exchange, response.status, response.body, false);
}

// ---- HTTP digest

// The request's digest credentials checked against the users in force.
// libmicrohttpd's own digest functions are not used: its version here
// gives every client challenged on one path within a second the same
// nonce, refuses the second such client's right answer, and took a
// replayed nonce count every other time.
HttpCredentials check_digest(Exchange *exchange, const ServiceConfig &config) {
  HttpHost *host = exchange->host;
  const char *header = MHD_lookup_connection_value(exchange->connection, MHD_HEADER_KIND,
                                                   MHD_HTTP_HEADER_AUTHORIZATION);
  return digest_credentials(header, *config.auth.users, config.digest, MHD_HTTP_METHOD_POST,
                            exchange->target, host->decoy_password, &host->nonces,
                            g_get_monotonic_time());
}

// A refusal before the body is read: the connection ends with it.
MHD_Result refuse(Exchange *exchange, unsigned status, const char *extra_name = nullptr,
                  const char *extra_value = nullptr) {
  return queue(exchange, status, "", true, extra_name, extra_value);
}

// ---- The head

struct HeadCounts {
  int authorization = 0;
  int host = 0;
  int content_length = 0;
  int transfer_encoding = 0;
};

MHD_Result count_header(void *cls, MHD_ValueKind, const char *key, const char *) {
  auto *counts = static_cast<HeadCounts *>(cls);
  if (g_ascii_strcasecmp(key, MHD_HTTP_HEADER_AUTHORIZATION) == 0) {
    counts->authorization++;
  } else if (g_ascii_strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
    counts->host++;
  } else if (g_ascii_strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
    counts->content_length++;
  } else if (g_ascii_strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
    counts->transfer_encoding++;
  }
  return MHD_YES;
}

bool all_digits(const char *text) {
  if (*text == '\0') {
    return false;
  }
  for (const char *p = text; *p != '\0'; ++p) {
    if (!g_ascii_isdigit(*p)) {
      return false;
    }
  }
  return true;
}

// Whether a length of digits only is over the body limit, without
// converting it (it may not fit in any integer).
bool over_body_limit(const char *digits) {
  while (*digits == '0' && digits[1] != '\0') {
    digits++;
  }
  if (std::strlen(digits) > 12) {
    return true;
  }
  return g_ascii_strtoull(digits, nullptr, 10) > kMaxBodyBytes;
}

// The path of the request target and, for the absolute form
// (`POST http://host:port/path`, which an HTTP/1.1 server must take; its
// authority then stands for the host, whatever Host says), its authority;
// false for any other form.
bool read_target(const char *url, std::string *path, std::string *authority) {
  if (url[0] == '/') {
    *path = url;
    return true;
  }
  g_autofree gchar *scheme = nullptr;
  g_autofree gchar *host = nullptr;
  g_autofree gchar *target_path = nullptr;
  gint port = -1;
  if (!g_uri_split(url, G_URI_FLAGS_NONE, &scheme, nullptr, &host, &port, &target_path, nullptr,
                   nullptr, nullptr) ||
      scheme == nullptr || host == nullptr || *host == '\0' ||
      (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0)) {
    return false;
  }
  *path = target_path != nullptr && *target_path != '\0' ? target_path : "/";
  g_autofree gchar *written =
      std::strchr(host, ':') != nullptr ? g_strdup_printf("[%s]", host) : g_strdup(host);
  *authority = written;
  if (port != -1) {
    *authority += ':';
    *authority += std::to_string(port);
  }
  return true;
}

// The focus page's answer (focus-page.h), from the program's own memory.
MHD_Result answer_page_request(Exchange *exchange, const char *method, bool has_body) {
  unsigned status = 0;
  MHD_Response *response =
      make_page_response(method, exchange->path, has_body,
                         MHD_lookup_connection_value(exchange->connection, MHD_HEADER_KIND,
                                                     MHD_HTTP_HEADER_IF_NONE_MATCH),
                         &status);
  if (response == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_SERVER, kServerName);
  return send_response(exchange, status, response);
}

// Refuses, before the body is read, what the service never reads: another
// method than POST, framing it does not take or that contradicts itself
// (the last of two headers must never win), a body over the limit, a path
// it does not serve. MHD_YES with no answer queued lets the body come.
// The focus page's paths are answered here, once the framing has passed.
MHD_Result check_head(Exchange *exchange, const char *url, const char *method) {
  MHD_Connection *connection = exchange->connection;
  const bool target_read = read_target(url, &exchange->path, &exchange->authority);
  const bool page = target_read && is_page_path(exchange->path);
  if (!page && std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
    return refuse(exchange, MHD_HTTP_METHOD_NOT_ALLOWED, MHD_HTTP_HEADER_ALLOW, "POST");
  }
  HeadCounts counts;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, count_header, &counts);
  if (counts.authorization > 1 || counts.host > 1 || counts.content_length > 1 ||
      counts.transfer_encoding > 1 || (counts.transfer_encoding > 0 && counts.content_length > 0)) {
    return refuse(exchange, MHD_HTTP_BAD_REQUEST);
  }
  if (counts.transfer_encoding > 0) {
    const char *coding =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    // A chunked body is a body of unknown length: ask for one with a
    // length. Any other coding is not HTTP/1.1 framing the service takes.
    return refuse(exchange, coding != nullptr && g_ascii_strcasecmp(coding, "chunked") == 0
                                ? MHD_HTTP_LENGTH_REQUIRED
                                : MHD_HTTP_BAD_REQUEST);
  }
  if (counts.content_length > 0) {
    const char *length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length == nullptr || !all_digits(length)) {
      return refuse(exchange, MHD_HTTP_BAD_REQUEST);
    }
    if (over_body_limit(length)) {
      return refuse(exchange, MHD_HTTP_CONTENT_TOO_LARGE);
    }
  }
  if (page) {
    const char *length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const bool has_body = length != nullptr && std::strspn(length, "0") != std::strlen(length);
    // A GET or HEAD is answered at the next call, once the request is all
    // read: an answer queued now would end the connection, and the page's
    // other files would each need one of their own.
    if (!has_body && (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                      std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0)) {
      exchange->page_method = method;
      return MHD_YES;
    }
    return answer_page_request(exchange, method, has_body);
  }
  exchange->target = url;
  if (!target_read) {
    return refuse(exchange, MHD_HTTP_BAD_REQUEST);
  }
  if (!is_service_path(exchange->path)) {
    return refuse(exchange, MHD_HTTP_NOT_FOUND);
  }
  return MHD_YES;
}

// ---- The request path

// On the worker: the job's answer is ready to be written on an HTTP
// thread, where libxml2 runs.
void on_worked(WorkItem *item) {
  auto *exchange = static_cast<Exchange *>(item->data);
  exchange->stage = Stage::worked;
  MHD_resume_connection(exchange->connection);
}

MHD_Result serve(Exchange *exchange) {
  HttpHost *host = exchange->host;
  const char *host_header =
      MHD_lookup_connection_value(exchange->connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  Request request;
  request.path = exchange->path;
  request.host = !exchange->authority.empty() ? std::string_view(exchange->authority)
                 : host_header != nullptr     ? std::string_view(host_header)
                                              : std::string_view();
  request.body = exchange->body;
  request.now_us = g_get_real_time();
  std::shared_ptr<const ServiceConfig> config = host->config->load();
  request.http = check_digest(exchange, *config);
  Prepared prepared = prepare_request(*config, request);
  if (!prepared.warning.empty()) {
    g_warning("%s", prepared.warning.c_str());
  }
  if (!prepared.notice.empty()) {
    g_message("%s", prepared.notice.c_str());
  }
  if (!prepared.needs_library) {
    return answer(exchange, prepared.response);
  }
  if (!workers_reserve(host->workers)) {
    return answer(exchange, fault_response(receiver_fault(
                                {"Action"}, "Action Failed",
                                "too many library calls in progress; try again later")));
  }
  // No timeout while a worker has it: a slow lens is not a slow client.
  set_deadline(host, exchange->link, 0);
  exchange->item.job = prepared.job;
  exchange->item.done = on_worked;
  exchange->item.data = exchange;
  exchange->stage = Stage::with_worker;
  // Suspended before the worker can resume it.
  MHD_suspend_connection(exchange->connection);
  workers_run(host->workers, &exchange->item);
  return MHD_YES;
}

MHD_Result on_request(void *, MHD_Connection *, const char *url, const char *method, const char *,
                      const char *upload_data, size_t *upload_data_size, void **request_context) {
  auto *exchange = static_cast<Exchange *>(*request_context);
  if (exchange == nullptr) {
    // Every request has its exchange from its request line on.
    return MHD_NO;
  }
  if (!exchange->head_checked) {
    exchange->head_checked = true;
    return check_head(exchange, url, method);
  }
  if (*upload_data_size > 0) {
    if (exchange->body.size() + *upload_data_size > kMaxBodyBytes) {
      // Only a length the head check let through can get here; the body
      // is never held past the limit whatever comes.
      *upload_data_size = 0;
      return refuse(exchange, MHD_HTTP_CONTENT_TOO_LARGE);
    }
    exchange->body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  switch (exchange->stage.load()) {
    case Stage::reading:
      return exchange->page_method != nullptr
                 ? answer_page_request(exchange, exchange->page_method, false)
                 : serve(exchange);
    case Stage::with_worker:
      return MHD_YES;
    case Stage::worked:
      return answer(exchange, write_library_reply(exchange->item.job, exchange->item.outcome));
  }
  return MHD_NO;
}

}  // namespace

int http_listen(GInetAddress *address, int port, std::string *authority, GError **error) {
  g_autoptr(GSocketAddress) wanted = g_inet_socket_address_new(address, static_cast<guint16>(port));
  g_autoptr(GSocket) socket = g_socket_new(g_socket_address_get_family(wanted),
                                           G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
  if (socket == nullptr) {
    return -1;
  }
  // A burst of clients connecting at once waits in the kernel's queue, not
  // in its SYN retries.
  g_socket_set_listen_backlog(socket, SOMAXCONN);
  // An IPv6 address serves IPv6 only (GLib makes IPv6 sockets take IPv4
  // as well).
  if (g_socket_address_get_family(wanted) == G_SOCKET_FAMILY_IPV6 &&
      !g_socket_set_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1, error)) {
    return -1;
  }
  if (!g_socket_bind(socket, wanted, TRUE, error) || !g_socket_listen(socket, error)) {
    return -1;
  }
  g_autoptr(GSocketAddress) local = g_socket_get_local_address(socket, error);
  if (local == nullptr) {
    return -1;
  }
  g_autofree gchar *text = g_inet_address_to_string(address);
  const bool v6 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6;
  g_autofree gchar *written = g_strdup_printf(
      v6 ? "[%s]:%u" : "%s:%u", text, g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)));
  *authority = written;
  int fd = fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    int saved = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "%s", g_strerror(saved));
  }
  return fd;
}

HttpHost *http_host_start(int listen_fd, const HttpSettings &settings, const SharedConfig *config,
                          Workers *workers, std::string *error) {
  const bool tls = !settings.tls_certificate.empty();
  if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    *error = "this libmicrohttpd was built without TLS: --tls-cert cannot be served";
    close(listen_fd);
    return nullptr;
  }
  auto *host = new HttpHost;
  host->settings = settings;
  host->config = config;
  host->workers = workers;
  g_mutex_init(&host->lock);
  host->opaque = random_hex(16);
  host->decoy_password = random_hex(32);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ERROR_LOG | (tls ? MHD_USE_TLS : 0);
  // The TLS options, only when serving HTTPS.
  std::vector<MHD_OptionItem> tls_options;
  if (tls) {
    tls_options.push_back(
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(host->settings.tls_certificate.c_str())});
    tls_options.push_back(
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(host->settings.tls_key.c_str())});
    tls_options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(kTlsPriorities)});
  }
  tls_options.push_back({MHD_OPTION_END, 0, nullptr});
  std::string start_log;
  host->start_log = &start_log;
  // The logger first, so that what the other options make libmicrohttpd
  // say reaches it.
  host->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, on_request, host, MHD_OPTION_EXTERNAL_LOGGER, log_server_message,
      host, MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned>(MAX(settings.threads, 1u)), MHD_OPTION_CONNECTION_LIMIT,
      settings.max_connections, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(settings.idle_timeout_s), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemoryBytes, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_CONNECTION,
      on_connection, host, MHD_OPTION_URI_LOG_CALLBACK, on_request_line, host,
      MHD_OPTION_NOTIFY_COMPLETED, on_request_ended, host, MHD_OPTION_ARRAY, tls_options.data(),
      MHD_OPTION_END);
  g_mutex_lock(&host->lock);
  host->start_log = nullptr;
  g_mutex_unlock(&host->lock);
  if (host->daemon == nullptr) {
    *error = tls ? "the HTTPS server does not start: the certificate and key do not make a pair "
                   "it can serve with" +
                       (start_log.empty() ? std::string() : " (" + start_log + ")")
                 : "the HTTP server does not start" +
                       (start_log.empty() ? std::string() : ": " + start_log);
    close(listen_fd);
    g_mutex_clear(&host->lock);
    delete host;
    return nullptr;
  }
  host->watch = g_timeout_add(kWatchIntervalMs, watch_deadlines, host);
  return host;
}

void http_host_stop(HttpHost *host) {
  g_source_remove(host->watch);
  MHD_stop_daemon(host->daemon);
  g_mutex_clear(&host->lock);
  delete host;
}

}  // namespace onvif
