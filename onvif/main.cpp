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
#include <netinet/tcp.h>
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
// process holds besides (the standard streams, the listener, the bus, GLib's
// wakeup and signal descriptors, a second bus connection while it is taken
// again, what a backend opens during a call) this stays far below the
// default limit of 1024, so that the process never runs out of descriptors.
// A connection past the cap is accepted and closed at once.
constexpr guint kMaxConnections = 256;
// How long a client may take to send a whole request (headers and body)
// once its first byte has come, and to take the answer once it is set: a
// request is a few KiB, sent at once by any real client.
constexpr int kRequestTimeoutS = 10;
// How long a new connection may stay open before the first byte of its
// request.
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
  guint in_flight = 0;    // jobs handed to the pool, not yet answered; main thread only
  guint connections = 0;  // client connections holding a slot of kMaxConnections
  guint64 refused = 0;    // connections refused at the cap since the last line about them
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
// The service accepts each connection itself and hands it to the server
// (on_incoming). The server's own listener (soup_server_listen, libsoup 3.2)
// keeps a reference to every socket it accepts: each connection's socket
// would never be freed, and one that the client closes between requests
// would keep its descriptor, in CLOSE-WAIT, for the life of the process. A
// connection handed over is released once the server is done with it, but
// the server ends it after its first answer: one request a connection, and
// every answer says so (Connection: close).
//
// The server has neither a cap on connections nor a timeout on a client: a
// client that sends half a request, or trickles it a byte at a time, or
// only connects, would hold its connection and descriptor for ever. Each
// accepted connection gets a Connection record, the GSocketConnection's own
// data, freed with it. A connection is in one of four phases:
//   waiting   for the first byte of its request, the service's alone (the
//             server gets the connection with that byte): the idle timeout
//             runs;
//   reading   the request, from its first byte: the request timeout runs,
//             from that byte, never restarted by later ones (slowloris);
//   handling  the request, read whole, in the handler or with a worker: no
//             timeout (a slow lens is not a slow client);
//   replying  the answer, set (or a refusal written on the connection taken
//             from the server): the request timeout again, for a client
//             that does not take its answer; once the server has finished,
//             the same bound for it to let the connection go.
// When a timeout runs out the socket is shut down and closed; the server's
// next read or write on it fails and it drops the connection. No 408 is
// written: a half-read request is the server's, which offers no way to
// answer it early, on a client that is not sending as it should anyway; the
// client sees a closed connection.
//
// The cap counts the records that hold a slot. A record takes it when the
// connection is accepted and gives it back once, when the connection is
// freed or when a timeout has closed its socket, whichever comes first: so
// the count is the connections whose descriptor may still be open, and a
// connection that something kept after its end (as the server's own
// listener did) would hold memory, never a slot or a descriptor.
//
// The server signals a message with no socket for a connection handed to
// it, but the message's remote address is the very object on_incoming
// handed over: the record is found through it.

struct Connection {
  Host *host = nullptr;
  GSocket *socket = nullptr;         // the connection's, which the record goes with
  GSocketAddress *remote = nullptr;  // a reference; its data points back here
  // While waiting: the connection, not yet the server's, and its local
  // address (references).
  GSocketConnection *waiting = nullptr;
  GSocketAddress *local = nullptr;
  bool counted = true;  // holds a slot of kMaxConnections
  guint timeout = 0;
  guint readable = 0;  // while waiting: a watch for the request's first byte
};

GQuark connection_quark() {
  return g_quark_from_static_string("wsfocus-onvif-connection");
}

// The record of message's connection, or NULL once it is gone.
Connection *connection_of(SoupServerMessage *message) {
  GSocketAddress *remote = soup_server_message_get_remote_address(message);
  return remote != nullptr
             ? static_cast<Connection *>(g_object_get_qdata(G_OBJECT(remote), connection_quark()))
             : nullptr;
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

void give_back_slot(Connection *connection) {
  if (connection->counted) {
    connection->counted = false;
    connection->host->connections--;
  }
}

void free_connection(gpointer data) {
  auto *connection = static_cast<Connection *>(data);
  disarm(connection);
  give_back_slot(connection);
  g_object_set_qdata(G_OBJECT(connection->remote), connection_quark(), nullptr);
  g_object_unref(connection->remote);
  delete connection;
}

// Lets go of a connection still waiting: once nothing else holds it, that
// frees the record.
void drop_waiting(Connection *connection) {
  g_clear_object(&connection->local);
  g_object_unref(g_steal_pointer(&connection->waiting));
}

gboolean on_connection_timeout(gpointer data) {
  auto *connection = static_cast<Connection *>(data);
  connection->timeout = 0;
  disarm(connection);
  if (!g_socket_is_closed(connection->socket)) {
    g_debug("a client took too long; closing its connection");
    // Shut down and closed, so that the descriptor is gone whatever the
    // server does next.
    g_socket_shutdown(connection->socket, TRUE, TRUE, nullptr);
    g_socket_close(connection->socket, nullptr);
  }
  give_back_slot(connection);
  if (connection->waiting != nullptr) {
    drop_waiting(connection);
  }
  return G_SOURCE_REMOVE;
}

// Starts the timeout of seconds, in place of whatever ran.
void arm(Connection *connection, int seconds) {
  disarm(connection);
  connection->timeout =
      g_timeout_add_seconds(static_cast<guint>(seconds), on_connection_timeout, connection);
}

// The first byte of the request (or the client's end): the request timeout
// starts, and the connection is the server's from now on. Until now the
// server has not seen it, so no read of its can take that byte unnoticed.
gboolean on_request_begun(gint, GIOCondition, gpointer data) {
  auto *connection = static_cast<Connection *>(data);
  connection->readable = 0;
  arm(connection, connection->host->request_timeout_s);
  g_autoptr(GError) error = nullptr;
  if (!soup_server_accept_iostream(connection->host->server, G_IO_STREAM(connection->waiting),
                                   connection->local, connection->remote, &error)) {
    g_debug("a connection not served: %s", error->message);
  }
  drop_waiting(connection);
  return G_SOURCE_REMOVE;
}

// The request of message read whole: no timeout while it is handled.
void on_request_read(SoupServer *, SoupServerMessage *message, gpointer) {
  if (Connection *connection = connection_of(message)) {
    disarm(connection);
    return;
  }
  // Only a server that hands out other address objects than it was given
  // gets here: its requests would be cut while they are handled.
  static bool warned = false;
  if (!warned) {
    warned = true;
    g_warning("a request's connection cannot be told: its timeouts may cut it");
  }
}

// From now on the client has the request timeout to take its answer, and
// the server as long to let the connection go once it has finished.
void start_reply_timeout(SoupServerMessage *message) {
  if (Connection *connection = connection_of(message)) {
    arm(connection, connection->host->request_timeout_s);
  }
}

void on_request_ended(SoupServer *, SoupServerMessage *message, gpointer) {
  start_reply_timeout(message);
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

// A new connection: closed at once past the cap (a refusal that reads or
// writes nothing holds nothing, so a flood of connections cannot make the
// service hold more), else kept waiting for its request's first byte.
gboolean on_incoming(GSocketService *, GSocketConnection *connection, GObject *, gpointer data) {
  auto *host = static_cast<Host *>(data);
  if (host->connections >= kMaxConnections) {
    log_refusal(host);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return TRUE;
  }
  GSocket *socket = g_socket_connection_get_socket(connection);
  // Answers go out in two writes (head and body): without this, the second
  // waits for the client's delayed acknowledgement.
  g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocketAddress) local = g_socket_connection_get_local_address(connection, &error);
  g_autoptr(GSocketAddress) remote =
      local != nullptr ? g_socket_connection_get_remote_address(connection, &error) : nullptr;
  if (remote == nullptr) {
    // A client already gone again.
    g_debug("a connection not served: %s", error->message);
    return TRUE;
  }
  auto *record = new Connection;
  record->host = host;
  record->socket = socket;
  record->remote = static_cast<GSocketAddress *>(g_steal_pointer(&remote));
  record->local = static_cast<GSocketAddress *>(g_steal_pointer(&local));
  record->waiting = static_cast<GSocketConnection *>(g_object_ref(connection));
  host->connections++;
  g_object_set_qdata(G_OBJECT(record->remote), connection_quark(), record);
  g_object_set_qdata_full(G_OBJECT(connection), connection_quark(), record, free_connection);
  arm(record, host->idle_timeout_s);
  record->readable = g_unix_fd_add(g_socket_get_fd(socket),
                                   static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   on_request_begun, record);
  return TRUE;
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
  GSocket *socket = nullptr;    // the stream's, or NULL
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
      refusal->socket == nullptr) {
    free_refusal(refusal);
    return;
  }
  g_socket_shutdown(refusal->socket, FALSE, TRUE, nullptr);
  refusal->timeout = g_timeout_add(kDrainMs, on_drain_timeout, refusal);
  g_input_stream_read_async(g_io_stream_get_input_stream(refusal->stream), refusal->buffer,
                            sizeof refusal->buffer, G_PRIORITY_DEFAULT, refusal->cancellable,
                            on_drained, refusal);
}

// Answers status without reading the body. SoupServer reads a request's
// body before it answers unless the client asked for 100-continue, so the
// connection is taken from it and closed after a fixed answer (no client
// text in it). The stream taken is the server's wrapper of the
// connection, whose socket the record knows. The answer must be taken within
// the request timeout, as any other; the drain has a shorter bound of its
// own.
void refuse_unread(SoupServerMessage *message, guint status, const char *extra_header) {
  Connection *connection = connection_of(message);
  GIOStream *stream = soup_server_message_steal_connection(message);
  if (stream == nullptr) {
    return;
  }
  auto *refusal = new Refusal;
  refusal->stream = stream;
  if (connection != nullptr) {
    arm(connection, connection->host->request_timeout_s);
    refusal->socket = connection->socket;
  }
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
  // The server ends every connection handed to it after one answer (see
  // Connections); the client is told so.
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection",
                               "close");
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

// Listens on address for listener, with a backlog of its own (GLib's and
// the server's is 10: a burst of clients connecting at once would wait for
// the kernel's SYN retries); the address listened on, or NULL with error
// set.
GSocketAddress *listen_on(GSocketListener *listener, GSocketAddress *address, GError **error) {
  g_autoptr(GSocket) socket = g_socket_new(g_socket_address_get_family(address),
                                           G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
  if (socket == nullptr) {
    return nullptr;
  }
  g_socket_set_listen_backlog(socket, SOMAXCONN);
  // An IPv6 address serves IPv6 only, as the server's own listener did
  // (GLib makes IPv6 sockets, its listener's too, take IPv4 as well).
  if (g_socket_address_get_family(address) == G_SOCKET_FAMILY_IPV6 &&
      !g_socket_set_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1, error)) {
    return nullptr;
  }
  if (!g_socket_bind(socket, address, TRUE, error) || !g_socket_listen(socket, error) ||
      !g_socket_listener_add_socket(listener, socket, nullptr, error)) {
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
       "How long a new connection may stay open before its request begins (default 30)", "SECONDS"},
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
  g_signal_connect(server, "request-read", G_CALLBACK(on_request_read), nullptr);
  g_signal_connect(server, "request-finished", G_CALLBACK(on_request_ended), nullptr);
  g_signal_connect(server, "request-aborted", G_CALLBACK(on_request_ended), nullptr);
  host.request_timeout_s = options.request_timeout;
  host.idle_timeout_s = options.idle_timeout;
  g_autoptr(GSocketAddress) socket_address =
      g_inet_socket_address_new(address, static_cast<guint16>(options.port));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocketService) listener = g_socket_service_new();
  g_autoptr(GSocketAddress) local = listen_on(G_SOCKET_LISTENER(listener), socket_address, &error);
  if (local == nullptr) {
    fail(std::string("cannot listen on ") + options.listen + " port " +
         std::to_string(options.port) + ": " + error->message);
  }
  g_signal_connect(listener, "incoming", G_CALLBACK(on_incoming), &host);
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

  std::printf("wsfocus-onvif: listening on http://%s/onvif/device_service\n", authority.c_str());
  std::fflush(stdout);
  g_main_loop_run(loop);

  g_source_remove(term);
  g_source_remove(interrupt);
  g_socket_service_stop(listener);
  g_socket_listener_close(G_SOCKET_LISTENER(listener));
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
