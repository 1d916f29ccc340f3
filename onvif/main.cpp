// wsfocus-onvif: the focus part of an ONVIF Imaging service over libwsfocus,
// with the device and media operations that clients need to find it.
//
// The main thread runs the HTTP server and never calls the library: it
// parses, authenticates and answers what needs no lens, and hands every
// library call to a bounded pool of worker threads. It also holds the
// process's shared system-bus connection the way docs/reliability.md asks of
// a host, and lets workers call the library only while it holds one.
#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wsfocus.h>

#include <cstdio>
#include <string>

#include "service.h"

namespace {

// Library calls in progress or queued at most; dbus-daemon allows 128
// pending replies per connection, and each worker has at most one.
constexpr guint kWorkers = 32;

constexpr guint kFirstRetryMs = 100;
constexpr guint kLastRetryMs = 5000;
// GLib's connection setup has no timeout of its own: an attempt against a
// daemon that accepts but never answers is given up after this long.
constexpr guint kAttemptMs = 10000;

constexpr int kUsageStatus = 2;

// Client connections open at most. Each holds one descriptor; with those the
// process holds when it starts serving (the standard streams, the listener,
// the bus, GLib's wakeup and signal descriptors) and the few it opens later
// (a second bus connection while it is taken again, what a backend opens
// during a call) this stays far below the default limit of 1024, so that
// the process never runs out of descriptors. A connection past the cap is
// accepted and closed at once.
constexpr guint kMaxConnections = 256;
// How long a client may take to send a whole request (headers and body)
// once its first byte has come, and to take the reply once it is written:
// a request is a few KiB, sent at once by any real client.
constexpr int kRequestTimeoutS = 10;
// How long a connection may stay open without a request: before the first
// one, and between a reply and the next request on a kept-alive connection.
constexpr int kIdleTimeoutS = 30;
// At most one line a minute about refused connections.
constexpr gint64 kRefusalLogIntervalUs = gint64{60} * G_USEC_PER_SEC;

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
  int request_timeout = kRequestTimeoutS;
  int idle_timeout = kIdleTimeoutS;
  ~Options() {
    g_free(users);
    g_free(listen);
  }
};

// The system-bus connection the host holds. Workers take a reference of
// their own for each library call, so that the library's own
// g_bus_get_sync always finds this connection (exit-on-close off), never
// makes a new one.
struct Bus {
  GMutex lock;
  GDBusConnection *connection = nullptr;  // open, exit-on-close off; under lock
  gulong closed_handler = 0;
  guint retry_source = 0;
  guint retry_ms = kFirstRetryMs;
  GCancellable *attempt = nullptr;  // of the reconnection under way, if any
  guint attempt_timeout = 0;
  bool stopping = false;
};

struct Host {
  GMainLoop *loop = nullptr;
  GMainContext *context = nullptr;
  SoupServer *server = nullptr;
  GThreadPool *pool = nullptr;
  guint in_flight = 0;        // jobs handed to the pool, not yet answered; main thread only
  guint max_descriptors = 0;  // those held when serving began, and kMaxConnections
  guint64 refused = 0;        // connections refused at the cap since the last line about them
  gint64 refusal_logged_us = 0;
  int request_timeout_s = kRequestTimeoutS;
  int idle_timeout_s = kIdleTimeoutS;
  onvif::ServiceConfig config;
  Bus bus;
};

struct Job {
  Host *host = nullptr;
  SoupServerMessage *message = nullptr;  // a reference
  gulong finished_handler = 0;
  bool finished = false;  // the client is gone; main thread only
  onvif::LibraryJob job;
  onvif::LibraryOutcome outcome;  // written by the worker
};

void schedule_bus_retry(Host *host);

// ---- The bus

void on_bus_closed(GDBusConnection *connection, gboolean, GError *error, gpointer data) {
  auto *host = static_cast<Host *>(data);
  g_message("system bus connection closed (%s); taking it again",
            error != nullptr ? error->message : "no error");
  g_signal_handler_disconnect(connection, host->bus.closed_handler);
  host->bus.closed_handler = 0;
  g_mutex_lock(&host->bus.lock);
  GDBusConnection *held = g_steal_pointer(&host->bus.connection);
  g_mutex_unlock(&host->bus.lock);
  g_clear_object(&held);
  schedule_bus_retry(host);
}

// Takes connection (a reference) as the one library calls use.
void adopt_bus(Host *host, GDBusConnection *connection) {
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  if (g_dbus_connection_is_closed(connection)) {
    // The old connection, still referenced by a worker's call: wait for it
    // to go.
    g_object_unref(connection);
    schedule_bus_retry(host);
    return;
  }
  host->bus.closed_handler =
      g_signal_connect(connection, "closed", G_CALLBACK(on_bus_closed), host);
  host->bus.retry_ms = kFirstRetryMs;
  g_mutex_lock(&host->bus.lock);
  host->bus.connection = connection;
  g_mutex_unlock(&host->bus.lock);
}

void on_bus_got(GObject *, GAsyncResult *result, gpointer data) {
  auto *host = static_cast<Host *>(data);
  g_autoptr(GError) error = nullptr;
  GDBusConnection *connection = g_bus_get_finish(result, &error);
  if (host->bus.attempt_timeout != 0) {
    g_source_remove(host->bus.attempt_timeout);
    host->bus.attempt_timeout = 0;
  }
  g_clear_object(&host->bus.attempt);
  if (host->bus.stopping) {
    g_clear_object(&connection);
    return;
  }
  if (connection == nullptr) {
    schedule_bus_retry(host);
    return;
  }
  g_message("system bus connection taken again");
  adopt_bus(host, connection);
}

gboolean give_up_attempt(gpointer data) {
  auto *host = static_cast<Host *>(data);
  host->bus.attempt_timeout = 0;
  g_message("the system bus does not answer; trying again");
  g_cancellable_cancel(host->bus.attempt);
  return G_SOURCE_REMOVE;
}

gboolean retry_bus(gpointer data) {
  auto *host = static_cast<Host *>(data);
  host->bus.retry_source = 0;
  host->bus.attempt = g_cancellable_new();
  host->bus.attempt_timeout = g_timeout_add(kAttemptMs, give_up_attempt, host);
  g_bus_get(G_BUS_TYPE_SYSTEM, host->bus.attempt, on_bus_got, host);
  return G_SOURCE_REMOVE;
}

void schedule_bus_retry(Host *host) {
  host->bus.retry_source = g_timeout_add(host->bus.retry_ms, retry_bus, host);
  host->bus.retry_ms = MIN(host->bus.retry_ms * 2, kLastRetryMs);
}

// A reference to the held connection for one library call, or NULL.
GDBusConnection *borrow_bus(Host *host) {
  g_mutex_lock(&host->bus.lock);
  GDBusConnection *connection = host->bus.connection;
  if (connection != nullptr && !g_dbus_connection_is_closed(connection)) {
    g_object_ref(connection);
  } else {
    connection = nullptr;
  }
  g_mutex_unlock(&host->bus.lock);
  return connection;
}

// ---- Connections
//
// SoupServer (3.2) has neither a cap on connections nor a timeout on a
// client's connection: a client that sends half a request, or trickles it a
// byte at a time, or only connects, would hold its connection and
// descriptor for ever. Nor does it free what a connection held in every
// case: the socket of a kept-alive connection that its client closes
// between requests is shut down but never closed, a descriptor lost each
// time. The service bounds all three from the server's signals.
//
// The cap counts descriptors, not connections: the descriptors the process
// holds (/proc/self/fd) are read as each connection arrives, so no count
// can drift however a connection ends, and a descriptor the server fails to
// close counts until the timeouts below close it.
//
// Each client's socket gets a Connection record when its first request
// starts (the server starts it as soon as it has accepted the connection).
// A connection is in one of four phases:
//   waiting   for the first byte of a request (once it is accepted, and
//             once a reply is sent): the idle timeout runs;
//   reading   the request, from its first byte: the request timeout runs,
//             from that byte, never restarted by later ones (slowloris);
//   handling  the request, read whole, in the handler or with a worker: no
//             timeout (a slow lens is not a slow client);
//   replying  the answer, set: the request timeout again, for a client that
//             does not take its answer.
// When a timeout runs out the socket is shut down and closed; the server's
// next read or write on it fails and it drops the connection. No 408 is written: on an
// idle connection it would cross a request the client may be sending (which
// would take it for that request's answer), and a half-read request is the
// server's, which offers no way to answer it early, on a client that is not
// sending as it should anyway. Clients see a closed connection, as after any
// kept-alive connection a server ends. The record goes with its socket, or
// once a timeout finds the socket closed (the server does not always free
// its sockets either).

struct Connection {
  Host *host = nullptr;
  GSocket *socket = nullptr;  // not a reference: the record is its data
  guint timeout = 0;
  // While waiting: the first byte of a request. A watch of the descriptor,
  // not a GSocket source, which would hold the socket and so the record.
  guint readable = 0;
};

GQuark connection_quark() {
  return g_quark_from_static_string("wsfocus-onvif-connection");
}

// The record of socket, or NULL.
Connection *connection_of(GSocket *socket) {
  return socket != nullptr
             ? static_cast<Connection *>(g_object_get_qdata(G_OBJECT(socket), connection_quark()))
             : nullptr;
}

Connection *connection_of(SoupServerMessage *message) {
  return connection_of(soup_server_message_get_socket(message));
}

void disarm(Connection *connection) {
  if (connection->timeout != 0) {
    g_source_remove(connection->timeout);
    connection->timeout = 0;
  }
  if (connection->readable != 0) {
    g_source_remove(connection->readable);
    connection->readable = 0;
  }
}

void free_connection(gpointer data) {
  auto *connection = static_cast<Connection *>(data);
  disarm(connection);
  delete connection;
}

// Shut down and closed, so that the descriptor is gone whatever the server
// does next.
void close_socket(GSocket *socket) {
  g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  g_socket_close(socket, nullptr);
}

gboolean on_connection_timeout(gpointer data) {
  auto *connection = static_cast<Connection *>(data);
  connection->timeout = 0;
  GSocket *socket = connection->socket;
  if (!g_socket_is_closed(socket)) {
    g_debug("a client took too long; closing its connection");
    close_socket(socket);
  }
  // Frees the record.
  g_object_set_qdata(G_OBJECT(socket), connection_quark(), nullptr);
  return G_SOURCE_REMOVE;
}

// Starts the timeout of seconds, in place of whatever ran.
void arm(Connection *connection, int seconds) {
  disarm(connection);
  connection->timeout =
      g_timeout_add_seconds(static_cast<guint>(seconds), on_connection_timeout, connection);
}

gboolean on_request_begun(gint, GIOCondition, gpointer data) {
  auto *connection = static_cast<Connection *>(data);
  connection->readable = 0;
  arm(connection, connection->host->request_timeout_s);
  return G_SOURCE_REMOVE;
}

// The server signals a request's start before it reads from the socket:
// bytes already there begin the request now; otherwise the first byte to
// come does.
void wait_for_request(Connection *connection) {
  if (g_socket_is_closed(connection->socket)) {
    arm(connection, 0);
    return;
  }
  const auto any = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
  if (g_socket_condition_check(connection->socket, any) != 0) {
    arm(connection, connection->host->request_timeout_s);
    return;
  }
  arm(connection, connection->host->idle_timeout_s);
  connection->readable =
      g_unix_fd_add(g_socket_get_fd(connection->socket), any, on_request_begun, connection);
}

// Descriptors the process holds now.
guint open_descriptors() {
  g_autoptr(GDir) dir = g_dir_open("/proc/self/fd", 0, nullptr);
  if (dir == nullptr) {
    return 0;
  }
  guint count = 0;
  while (g_dir_read_name(dir) != nullptr) {
    count++;
  }
  return count - 1;  // the directory's own
}

void log_refusal(Host *host) {
  host->refused++;
  gint64 now = g_get_monotonic_time();
  if (host->refusal_logged_us == 0 || now - host->refusal_logged_us >= kRefusalLogIntervalUs) {
    g_message("%u connections open, the most served at once: refused %" G_GUINT64_FORMAT
              " new connection(s)",
              kMaxConnections, host->refused);
    host->refused = 0;
    host->refusal_logged_us = now;
  }
}

// A new connection (the server starts its first request as soon as it has
// accepted it), or the next request of a kept-alive one (started once its
// first bytes are there).
void on_request_started(SoupServer *, SoupServerMessage *message, gpointer data) {
  auto *host = static_cast<Host *>(data);
  GSocket *socket = soup_server_message_get_socket(message);
  if (socket == nullptr) {
    return;
  }
  if (Connection *connection = connection_of(socket)) {
    wait_for_request(connection);
    return;
  }
  if (open_descriptors() > host->max_descriptors) {
    // Closed before anything is read or written: a refusal holds nothing,
    // so a flood of connections cannot make the service hold more.
    log_refusal(host);
    close_socket(socket);
    return;
  }
  auto *connection = new Connection;
  connection->host = host;
  connection->socket = socket;
  g_object_set_qdata_full(G_OBJECT(socket), connection_quark(), connection, free_connection);
  wait_for_request(connection);
}

void on_request_read(SoupServer *, SoupServerMessage *message, gpointer) {
  if (Connection *connection = connection_of(message)) {
    disarm(connection);
  }
}

// Answered (or given up): the connection waits for the next request, if it
// is kept.
void on_request_ended(SoupServer *, SoupServerMessage *message, gpointer) {
  if (Connection *connection = connection_of(message)) {
    wait_for_request(connection);
  }
}

void start_reply_timeout(SoupServerMessage *message) {
  if (Connection *connection = connection_of(message)) {
    arm(connection, connection->host->request_timeout_s);
  }
}

// ---- Requests

// Sets the answer; from now on the client has the request timeout to take it.
void answer(SoupServerMessage *message, const onvif::Response &response) {
  soup_server_message_set_status(message, response.status, nullptr);
  soup_server_message_set_response(message, "application/soap+xml; charset=utf-8", SOUP_MEMORY_COPY,
                                   response.body.data(), response.body.size());
  start_reply_timeout(message);
}

gboolean complete_job(gpointer data) {
  auto *job = static_cast<Job *>(data);
  job->host->in_flight--;
  g_signal_handler_disconnect(job->message, job->finished_handler);
  if (!job->finished) {
    // libxml2 writes the reply here, never on a worker: the workers'
    // threads outlive the pool, and libxml2 state of their own would too.
    answer(job->message, onvif::write_library_reply(job->job, job->outcome));
    soup_server_message_unpause(job->message);
  }
  g_object_unref(job->message);
  delete job;
  return G_SOURCE_REMOVE;
}

void run_job(gpointer data, gpointer) {
  auto *job = static_cast<Job *>(data);
  GDBusConnection *bus = borrow_bus(job->host);
  if (bus == nullptr) {
    job->outcome.failed = true;
    job->outcome.fault = onvif::receiver_fault({"Action"}, "Action Failed",
                                               "the system bus is not available; try again later");
  } else {
    job->outcome = onvif::call_library(job->job, kLibrary);
    g_object_unref(bus);
  }
  g_main_context_invoke(job->host->context, complete_job, job);
}

void on_message_finished(SoupServerMessage *, gpointer data) {
  static_cast<Job *>(data)->finished = true;
}

// A refusal written on a connection taken from the server. After the
// answer the connection is half-closed and what the client still sends is
// read and dropped for a moment (at most kDrainBytes, kDrainMs), so that
// closing with unread data does not reset the connection before the client
// has read the answer.
constexpr gsize kDrainBytes = gsize{256} * 1024;
constexpr guint kDrainMs = 1000;

struct Refusal {
  GIOStream *stream = nullptr;  // a reference
  GCancellable *cancellable = nullptr;
  std::string text;
  char buffer[8192];
  gsize drained = 0;
  guint timeout = 0;
};

void free_refusal(Refusal *refusal) {
  if (refusal->timeout != 0) {
    g_source_remove(refusal->timeout);
  }
  g_io_stream_close_async(refusal->stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
  g_object_unref(refusal->cancellable);
  g_object_unref(refusal->stream);
  delete refusal;
}

gboolean on_drain_timeout(gpointer data) {
  auto *refusal = static_cast<Refusal *>(data);
  refusal->timeout = 0;
  g_cancellable_cancel(refusal->cancellable);
  return G_SOURCE_REMOVE;
}

void on_drained(GObject *source, GAsyncResult *result, gpointer data) {
  auto *refusal = static_cast<Refusal *>(data);
  gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  if (got <= 0 || (refusal->drained += static_cast<gsize>(got)) >= kDrainBytes) {
    free_refusal(refusal);
    return;
  }
  g_input_stream_read_async(G_INPUT_STREAM(source), refusal->buffer, sizeof refusal->buffer,
                            G_PRIORITY_DEFAULT, refusal->cancellable, on_drained, refusal);
}

void on_refusal_written(GObject *source, GAsyncResult *result, gpointer data) {
  auto *refusal = static_cast<Refusal *>(data);
  if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr) ||
      !G_IS_SOCKET_CONNECTION(refusal->stream)) {
    free_refusal(refusal);
    return;
  }
  GSocket *socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(refusal->stream));
  if (Connection *connection = connection_of(socket)) {
    // Written: the drain's own bound follows, and the record goes after it.
    arm(connection, kDrainMs / 1000 + 1);
  }
  g_socket_shutdown(socket, FALSE, TRUE, nullptr);
  refusal->timeout = g_timeout_add(kDrainMs, on_drain_timeout, refusal);
  g_input_stream_read_async(g_io_stream_get_input_stream(refusal->stream), refusal->buffer,
                            sizeof refusal->buffer, G_PRIORITY_DEFAULT, refusal->cancellable,
                            on_drained, refusal);
}

// Answers status without reading the body. SoupServer reads a request's
// body before it answers unless the client asked for 100-continue, so the
// connection is taken from it and closed after a fixed answer (no client
// text in it).
// The answer must be taken within the request timeout, as any other.
void refuse_unread(SoupServerMessage *message, guint status, const char *extra_header) {
  Connection *connection = connection_of(message);
  GIOStream *stream = soup_server_message_steal_connection(message);
  if (stream == nullptr) {
    return;
  }
  if (connection != nullptr) {
    arm(connection, connection->host->request_timeout_s);
  }
  auto *refusal = new Refusal;
  refusal->stream = stream;
  refusal->cancellable = g_cancellable_new();
  refusal->text = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) +
                  "\r\nServer: wsfocus-onvif\r\nContent-Length: 0\r\nConnection: close\r\n" +
                  extra_header + "\r\n";
  g_output_stream_write_all_async(g_io_stream_get_output_stream(stream), refusal->text.data(),
                                  refusal->text.size(), G_PRIORITY_DEFAULT, nullptr,
                                  on_refusal_written, refusal);
}

// Refuses, before the body is read, what the service never reads.
void on_headers(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                gpointer) {
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(message);
  if (g_strcmp0(soup_server_message_get_method(message), SOUP_METHOD_POST) != 0) {
    refuse_unread(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "Allow: POST\r\n");
  } else if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CHUNKED) {
    refuse_unread(message, SOUP_STATUS_LENGTH_REQUIRED, "");
  } else if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
             soup_message_headers_get_content_length(headers) >
                 static_cast<goffset>(onvif::kMaxBodyBytes)) {
    refuse_unread(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "");
  } else if (!onvif::is_service_path(path)) {
    refuse_unread(message, SOUP_STATUS_NOT_FOUND, "");
  }
}

void on_request(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                gpointer data) {
  auto *host = static_cast<Host *>(data);
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(message);
  SoupMessageBody *body = soup_server_message_get_request_body(message);
  if (static_cast<std::size_t>(body->length) > onvif::kMaxBodyBytes) {
    soup_server_message_set_status(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, nullptr);
    start_reply_timeout(message);
    return;
  }
  const char *host_header = soup_message_headers_get_one(headers, "Host");
  onvif::Request request;
  request.path = path;
  request.host = host_header != nullptr ? host_header : "";
  request.body = std::string_view(body->data != nullptr ? body->data : "",
                                  static_cast<std::size_t>(body->length));
  request.now_us = g_get_real_time();
  onvif::Prepared prepared = onvif::prepare_request(host->config, request);
  if (!prepared.warning.empty()) {
    g_warning("%s", prepared.warning.c_str());
  }
  if (!prepared.needs_library) {
    answer(message, prepared.response);
    return;
  }
  if (host->in_flight >= kWorkers) {
    answer(message, onvif::fault_response(onvif::receiver_fault(
                        {"Action"}, "Action Failed",
                        "too many library calls in progress; try again later")));
    return;
  }
  auto *job = new Job;
  job->host = host;
  job->message = static_cast<SoupServerMessage *>(g_object_ref(message));
  job->job = prepared.job;
  job->finished_handler =
      g_signal_connect(message, "finished", G_CALLBACK(on_message_finished), job);
  host->in_flight++;
  soup_server_message_pause(message);
  g_thread_pool_push(host->pool, job, nullptr);
}

// ---- Start and end

// Listens on address, with a backlog of its own (the server's is 10: a
// burst of clients connecting at once would wait for the kernel's SYN
// retries); the address listened on, or NULL with error set.
GSocketAddress *listen_on(SoupServer *server, GSocketAddress *address, GError **error) {
  g_autoptr(GSocket) socket = g_socket_new(g_socket_address_get_family(address),
                                           G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
  if (socket == nullptr) {
    return nullptr;
  }
  g_socket_set_listen_backlog(socket, SOMAXCONN);
  // An IPv6 address serves IPv6 only, as the server's own listener did
  // (GLib makes IPv6 sockets take IPv4 too).
  if (g_socket_address_get_family(address) == G_SOCKET_FAMILY_IPV6 &&
      !g_socket_set_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1, error)) {
    return nullptr;
  }
  if (!g_socket_bind(socket, address, TRUE, error) || !g_socket_listen(socket, error) ||
      !soup_server_listen_socket(server, socket, static_cast<SoupServerListenOptions>(0), error)) {
    return nullptr;
  }
  return g_socket_get_local_address(socket, error);
}

gboolean on_signal(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void fail(const std::string &message) {
  std::fprintf(stderr, "wsfocus-onvif: %s\n", message.c_str());
  std::exit(kUsageStatus);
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
       "name:password lines; readable by its owner only (required)", "FILE"},
      {"clock-skew", 0, 0, G_OPTION_ARG_INT, &options->clock_skew,
       "How far a UsernameToken's Created may lie from this clock (default 300)", "SECONDS"},
      {"request-timeout", 0, 0, G_OPTION_ARG_INT, &options->request_timeout,
       "How long a client may take to send a request, or to take its answer (default 10)",
       "SECONDS"},
      {"idle-timeout", 0, 0, G_OPTION_ARG_INT, &options->idle_timeout,
       "How long a connection may stay open without a request (default 30)", "SECONDS"},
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
  if (options->listen == nullptr) {
    options->listen = g_strdup("127.0.0.1");
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  parse_options(argc, argv, &options);
  g_autoptr(GInetAddress) address = g_inet_address_new_from_string(options.listen);
  if (address == nullptr) {
    fail(std::string("--listen: '") + options.listen + "' is not an IP address");
  }
  onvif::Users users;
  std::string error_line;
  if (!onvif::load_users(options.users, &users, &error_line)) {
    fail(error_line);
  }
  xmlInitParser();

  Host host;
  onvif::ReplayCache replay;
  host.config.cameras = options.cameras;
  host.config.auth.users = &users;
  host.config.auth.replay = &replay;
  host.config.auth.clock_skew_s = options.clock_skew;
  host.context = g_main_context_default();
  g_autoptr(GMainLoop) loop = g_main_loop_new(host.context, FALSE);
  host.loop = loop;
  g_mutex_init(&host.bus.lock);

  g_autoptr(SoupServer) server = soup_server_new("server-header", "wsfocus-onvif ", nullptr);
  host.server = server;
  soup_server_add_early_handler(server, nullptr, on_headers, &host, nullptr);
  soup_server_add_handler(server, nullptr, on_request, &host, nullptr);
  g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), &host);
  g_signal_connect(server, "request-read", G_CALLBACK(on_request_read), nullptr);
  g_signal_connect(server, "request-finished", G_CALLBACK(on_request_ended), nullptr);
  g_signal_connect(server, "request-aborted", G_CALLBACK(on_request_ended), nullptr);
  host.request_timeout_s = options.request_timeout;
  host.idle_timeout_s = options.idle_timeout;
  g_autoptr(GSocketAddress) socket_address =
      g_inet_socket_address_new(address, static_cast<guint16>(options.port));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocketAddress) local = listen_on(server, socket_address, &error);
  if (local == nullptr) {
    fail(std::string("cannot listen on ") + options.listen + " port " +
         std::to_string(options.port) + ": " + error->message);
  }
  guint port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_autofree gchar *address_text = g_inet_address_to_string(address);
  std::string authority = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6
                              ? std::string("[") + address_text + "]"
                              : std::string(address_text);
  authority += ":" + std::to_string(port);
  host.config.default_host = authority;

  // The bus first, on this thread, before any library call can be made.
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus != nullptr) {
    adopt_bus(&host, bus);
  } else {
    g_warning("no system bus yet (%s); focus calls answer ter:Action until it is there",
              error->message);
    g_clear_error(&error);
    schedule_bus_retry(&host);
  }

  host.pool = g_thread_pool_new(run_job, nullptr, kWorkers, FALSE, &error);
  if (host.pool == nullptr) {
    fail(std::string("cannot start the workers: ") + error->message);
  }
  guint term = g_unix_signal_add(SIGTERM, on_signal, loop);
  guint interrupt = g_unix_signal_add(SIGINT, on_signal, loop);

  guint descriptors = open_descriptors();
  if (descriptors == 0) {
    g_warning("cannot read /proc/self/fd: connections are not capped");
  }
  host.max_descriptors = descriptors == 0 ? G_MAXUINT : descriptors + kMaxConnections;
  std::printf("wsfocus-onvif: listening on http://%s/onvif/device_service\n", authority.c_str());
  std::fflush(stdout);
  g_main_loop_run(loop);

  g_source_remove(term);
  g_source_remove(interrupt);
  soup_server_disconnect(server);
  if (host.in_flight > 0) {
    // A worker is still inside the library (a lens that never answers): its
    // request gets no answer, and nothing it holds outlives the process.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  g_thread_pool_free(host.pool, FALSE, TRUE);
  host.bus.stopping = true;
  if (host.bus.retry_source != 0) {
    g_source_remove(host.bus.retry_source);
  }
  if (host.bus.connection != nullptr) {
    g_signal_handler_disconnect(host.bus.connection, host.bus.closed_handler);
    g_clear_object(&host.bus.connection);
  }
  // A reconnection under way ends on this context once cancelled (given a
  // moment, not the attempt's whole timeout).
  if (host.bus.attempt != nullptr) {
    g_cancellable_cancel(host.bus.attempt);
    bool late = false;
    guint deadline = g_timeout_add_once(
        1000, [](gpointer flag) { *static_cast<bool *>(flag) = true; }, &late);
    while (host.bus.attempt != nullptr && !late) {
      g_main_context_iteration(host.context, TRUE);
    }
    if (!late) {
      g_source_remove(deadline);
    }
  }
  while (g_main_context_iteration(host.context, FALSE)) {
  }
  g_mutex_clear(&host.bus.lock);
  xmlCleanupParser();
  return 0;
}
