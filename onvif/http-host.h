// SPDX-License-Identifier: Apache-2.0
// The service's HTTP face on libmicrohttpd: the listening socket, the
// connection bounds, the checks made on a request's head before its body
// is read, and the hand-over of whole requests to the request path (on the
// HTTP threads) and of library jobs to the workers.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <string>

#include "service.h"
#include "workers.h"

namespace onvif {

struct HttpSettings {
  // Client connections open at most; past them a new connection waits in
  // the kernel's queue until one ends.
  unsigned max_connections = 256;
  // How long a client may take over a request once its request line is
  // there (headers and body), and to take its answer: never restarted by
  // later bytes, so a client that trickles is cut too.
  int request_timeout_s = 10;
  // How long a connection may stay open without a request: before its
  // first one and between kept-alive ones.
  int idle_timeout_s = 30;
  // Threads that read requests, parse and authenticate them and write the
  // answers.
  unsigned threads = 2;
  // PEM texts of the certificate (chain) and its key to serve HTTPS with;
  // both empty for HTTP.
  std::string tls_certificate;
  std::string tls_key;
};

// The configuration a request is served with; replaced whole (a new user
// set) while requests are served.
using SharedConfig = std::atomic<std::shared_ptr<const ServiceConfig>>;

// A TCP socket listening on address:port (0 takes a free port), IPv6 only
// for an IPv6 address, with the kernel's largest backlog; -1 with *error
// set. *authority is host:port as clients write it ([v6]:port).
int http_listen(GInetAddress *address, int port, std::string *authority, GError **error);

struct HttpHost;

// Serves on listen_fd (taken over) with config and workers, which must
// outlive the host; NULL with *error set if the server cannot start.
HttpHost *http_host_start(int listen_fd, const HttpSettings &settings, const SharedConfig *config,
                          Workers *workers, std::string *error);
// Stops serving and frees the host. Only once no request is with a
// worker (workers_in_flight() is 0): such a request's connection stays
// the server's until its job is done.
void http_host_stop(HttpHost *host);

}  // namespace onvif
