// SPDX-License-Identifier: Apache-2.0
// The request path of wsfocus-onvif as a function of the request alone:
// (path, Host, body) in, (HTTP status, SOAP body) out. It runs in two steps
// so that the host can keep the HTTP thread free of library calls:
// prepare_request() parses, dispatches, authenticates and checks the
// arguments without calling the library, and either answers or hands back a
// LibraryJob; run_library_job() makes the job's library calls through a
// table of function pointers and writes the answer (call_library() and
// write_library_reply(), the first on a worker, the second on the HTTP
// thread). handle_request() does it all at once (tests, and any driver that
// replaces the library).
#pragma once

#include <glib.h>
#include <wsfocus.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auth.h"
#include "soap.h"
#include "users-file.h"

namespace onvif {

// The library functions the service calls, the façade's in the program.
struct LibraryCalls {
  gboolean (*get_focus_move_options)(WsImagingFocusMoveOptions *options, gint camera);
  gboolean (*focus_move)(gint camera, gpointer opaque, WsImagingFocusMoveType kind, gfloat value);
  gboolean (*focus_stop)(gint camera);
  gboolean (*get_focus_status)(gint camera, gdouble *position, WsImagingFocusMoveStatus *status);
  gboolean (*focus_auto)(gint camera);
  gboolean (*focus_get_auto)(gint camera, guint32 *enabled);
  gboolean (*focus_set_auto)(gint camera, guint32 enabled);
};

// A discovery scope: fixed (the device's own, the same on every device of
// this kind) or configurable (the operator's, from the command line).
struct DiscoveryScope {
  std::string uri;
  bool fixed = true;
};

// ONVIF's access classes: what an operation touches, which the default
// access policy grants to some user levels.
enum class AccessClass {
  pre_auth,
  read_system,
  read_system_sensitive,
  read_system_secret,
  write_system,
  unrecoverable,
  read_media,
  actuate,
};

// The default access policy: whether a user of this level may call an
// operation of this access class.
bool level_may(UserLevel level, AccessClass access);
// "PRE_AUTH", "READ_SYSTEM", … as ONVIF writes them.
const char *access_class_name(AccessClass access);

// The HTTP digest algorithm challenged with, and taken.
enum class DigestAlgorithm { sha256, md5 };

struct ServiceConfig {
  int cameras = 1;
  // host:port for service addresses when a request has no usable Host header.
  std::string default_host = "127.0.0.1:8080";
  // The scheme of service addresses: "https" when serving over TLS.
  std::string scheme = "http";
  DigestAlgorithm digest = DigestAlgorithm::sha256;
  AuthSettings auth;
  // Where GetUsers, CreateUsers, DeleteUsers and SetUser read and change
  // the users; without one they are not served.
  UsersStore *users_store = nullptr;
  // What GetScopes and GetDiscoveryMode answer (discovery.h).
  std::vector<DiscoveryScope> scopes;
  bool discoverable = false;
};

// What the host found of HTTP digest credentials on a request.
enum class HttpAuth {
  none,      // no Authorization header
  accepted,  // a user's, and the right password
  refused,   // another scheme, an unknown user, a wrong answer, a nonce count seen before
  stale,     // right but for a nonce past its time
};

struct HttpCredentials {
  HttpAuth state = HttpAuth::none;
  std::string username;  // as sent, "" when none
  std::string reason;    // why refused; never holds a password or digest
};

// libmicrohttpd's verdict on a digest answer for a user's password.
enum class DigestVerdict { right, wrong, stale };
using DigestCheck =
    std::function<DigestVerdict(const std::string &username, const std::string &password)>;

// What a request's Authorization header (nullptr: none) comes to against
// users: read with parse_digest_params (a param twice, another scheme or
// another algorithm than the one offered is refused), the answer checked
// by check with the user's password (decoy_password for an unknown user,
// so that both cost the same), and the nonce count recorded in nonces,
// whose monotonic clock now_us is.
HttpCredentials digest_credentials(const char *header, const Users &users,
                                   DigestAlgorithm algorithm, const std::string &decoy_password,
                                   DigestNonces *nonces, gint64 now_us, const DigestCheck &check);

struct Request {
  std::string_view path;
  std::string_view host;  // the Host header, "" when absent
  std::string_view body;
  gint64 now_us = 0;  // g_get_real_time() at arrival
  HttpCredentials http;
};

struct Response {
  unsigned status = 200;
  std::string body;  // application/soap+xml
  // A 401: the host adds the digest challenge, stale=true when said.
  bool stale = false;
};

enum class JobKind {
  get_move_options,
  move,
  stop,
  get_status,
  get_imaging_settings,
  get_options,
  set_imaging_settings,
};

// What prepare_request() leaves for the library.
struct LibraryJob {
  JobKind kind = JobKind::get_status;
  int camera = 0;
  WsImagingFocusMoveType move_kind = WS_IMAGING_FOCUS_MOVE_ABSOLUTE;
  float move_value = 0;
  bool set_auto = false;   // set_imaging_settings: whether an AutoFocusMode was given
  bool auto_mode = false;  // … and whether it is AUTO
};

struct Prepared {
  bool needs_library = false;
  LibraryJob job;       // when needs_library
  Response response;    // otherwise
  std::string warning;  // a line for the log (refused authentication), or ""
  std::string notice;   // a line for the log (users changed), or ""
};

// The paths the service answers on.
bool is_service_path(std::string_view path);

// What a job's library calls gave: a fault, or the values for the reply.
// Plain data, so that the calls can run on a worker thread and the reply be
// written (with libxml2) on the thread that serves HTTP.
struct LibraryOutcome {
  bool failed = false;
  Fault fault;                          // when failed
  WsImagingFocusMoveOptions options{};  // get_move_options
  gdouble position = 0;                 // get_status
  WsImagingFocusMoveStatus status = WS_IMAGING_FOCUS_STATUS_UNKNOWN;
  bool auto_enabled = false;  // get_imaging_settings
  bool offers_auto = false;   // get_options
};

// Cameras found to have imaging (a move kind or autofocus), each until a
// moment after: an imaging operation looks the camera's imaging up before
// its own call (a source without it answers NoImagingForSource to every
// one), a move-options read that is a bus call on a PTZ camera; a status or
// settings read within the moment does without it. Shared by any number
// of threads.
struct ImagingSeen {
  static constexpr int kCameras = 256;
  static constexpr gint64 kHoldUs = gint64{10} * G_USEC_PER_SEC;
  std::array<std::atomic<gint64>, kCameras + 1> until_us{};  // monotonic, by camera
};

Prepared prepare_request(const ServiceConfig &config, const Request &request);
// The job's library calls, in order, each result tested for non-zero; no
// XML. With seen, a camera's imaging is looked up once a moment, not for
// every job.
LibraryOutcome call_library(const LibraryJob &job, const LibraryCalls &library,
                            ImagingSeen *seen = nullptr);
// The reply to a job from what its calls gave.
Response write_library_reply(const LibraryJob &job, const LibraryOutcome &outcome);
// call_library, then write_library_reply.
Response run_library_job(const LibraryJob &job, const LibraryCalls &library);
// prepare_request, then run_library_job if needed; the warning, if any,
// goes to *warning when it is set.
Response handle_request(const ServiceConfig &config, const Request &request,
                        const LibraryCalls &library, std::string *warning = nullptr);

// A fault as a response.
Response fault_response(const Fault &fault);

}  // namespace onvif
