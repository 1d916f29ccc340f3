// SPDX-License-Identifier: Apache-2.0
// libFuzzer's entry into wsfocus-onvif's request path, everything before
// and around the library: the envelope parser, the dispatch, the argument
// checks, the WS-Security check, the replay cache and the fault writer,
// with the library replaced by a fake that records what it is asked and
// answers from a seed taken from the input (sometimes a failure).
//
// An input is an optional path line ("/onvif/…\n"), an optional Host line
// ("Host: …\n"), an optional Authorization line ("Authorization: …\n", an
// HTTP digest header whose kResponsePlaceholder is replaced by the right
// response for the params it holds, the nonce "fuzz-nonce" issued), then
// the request body. A digest cannot be forged by
// mutation, so each input runs twice: as it is (the refusals), and, when
// its body holds kDigestPlaceholder, with that text replaced by the right
// PasswordDigest for the Nonce and Created the parser finds in it (at a
// clock that matches the corpus's Created, with a full replay cache of
// one); an accepted request is then sent again: its token must be refused
// as a replay, and so the request unless its operation needs no login.
//
// Besides the sanitizers, every run checks what the service promises: a
// known HTTP status; a reply that parses as a SOAP 1.2 envelope and is a
// fault exactly when the status is not 200; no library call before the
// arguments were checked or when authentication was refused; a move only
// within the range the library offered; no password in a log line, and
// nothing from libxml2 there.
#include <glib.h>
#include <libxml/parser.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth.h"
#include "service.h"
#include "soap.h"

namespace {

// What the corpus's Password elements hold where the digest goes.
constexpr std::string_view kDigestPlaceholder = "FUZZ-PASSWORD-DIGEST";
// What the corpus's digest headers hold where their response goes.
constexpr std::string_view kResponsePlaceholder = "FUZZ-DIGEST-RESPONSE";

// The service's clock: a second after the corpus's Created,
// 2026-12-23T20:44:25Z, as a real client lags.
constexpr gint64 kNowUs = (1798058665LL + 1) * G_USEC_PER_SEC;
constexpr int kCameras = 2;
constexpr gint64 kSkewS = 300;
constexpr gint64 kWindowStartUs = kNowUs - kSkewS * G_USEC_PER_SEC;

// The users of the corpus: the demo's (captured requests) and the one of
// the request the unit tests hold with its real digest.
const std::shared_ptr<const onvif::Users> &users() {
  static const auto known = std::make_shared<const onvif::Users>(
      onvif::Users{{"demo", {"fuzz-demo-pw"}},
                   {"admin", {"secret"}},
                   {"viewer", {"fuzz-viewer-pw", onvif::UserLevel::user}}});
  return known;
}

onvif::AuthSettings settings(onvif::ReplayCache *replay) {
  return onvif::AuthSettings{users(), replay, kSkewS};
}

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
  std::fprintf(stderr, "request-fuzzer: %s\n%s\n", what, detail.c_str());
  std::abort();
}

void check(bool condition, const char *what, const std::string &detail = "") {
  if (!condition) {
    fail(what, detail);
  }
}

// ---- The fake library

// What the fake answers, drawn from the input's seed.
struct Behaviour {
  std::uint64_t state;
  std::uint64_t next() {
    // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
  bool one_in(unsigned n) {
    return next() % n == 0;
  }
  template <typename T, std::size_t N>
  T pick(const T (&values)[N]) {
    return values[next() % N];
  }
};

struct Range {
  float min;
  float max;
};

struct Call {
  const char *function;
  gint camera;
  WsImagingFocusMoveType kind = WS_IMAGING_FOCUS_MOVE_ABSOLUTE;
  float value = 0;
};

// One run's fake: a global, since the table holds plain function pointers.
struct Fake {
  Behaviour behaviour{1};
  WsImagingFocusMoveOptions options{};
  std::vector<Call> calls;
};
Fake fake;

void reset_fake(std::uint64_t seed) {
  fake = Fake{};
  fake.behaviour.state = seed | 1;
  const Range ranges[] = {{0, 1}, {-1, 1}, {0, 100}, {0.5f, 0.5f}, {1, 0}, {-1e6f, 1e6f}};
  Behaviour &b = fake.behaviour;
  WsImagingFocusMoveOptions &o = fake.options;
  Range absolute = b.pick(ranges);
  Range relative = b.pick(ranges);
  Range continuous = b.pick(ranges);
  o.absolute_supported = b.one_in(4) ? 0 : 1;
  o.absolute_min = absolute.min;
  o.absolute_max = absolute.max;
  o.relative_supported = b.one_in(4) ? 0 : 1;
  o.relative_min = relative.min;
  o.relative_max = relative.max;
  o.continuous_supported = b.one_in(4) ? 0 : 1;
  o.continuous_min = continuous.min;
  o.continuous_max = continuous.max;
}

// Whether this call succeeds: most do.
gboolean answer() {
  return fake.behaviour.one_in(6) ? FALSE : TRUE;
}

gboolean fake_get_focus_move_options(WsImagingFocusMoveOptions *options, gint camera) {
  fake.calls.push_back({"get_focus_move_options", camera});
  *options = fake.options;
  return answer();
}

gboolean fake_focus_move(gint camera, gpointer, WsImagingFocusMoveType kind, gfloat value) {
  fake.calls.push_back({"focus_move", camera, kind, value});
  return answer();
}

gboolean fake_focus_stop(gint camera) {
  fake.calls.push_back({"focus_stop", camera});
  return answer();
}

gboolean fake_get_focus_status(gint camera, gdouble *position, WsImagingFocusMoveStatus *status) {
  fake.calls.push_back({"get_focus_status", camera});
  const gdouble positions[] = {0, 0.25, 1, -1, 1e6, 3e38, 1e-45, NAN};
  // A backend may pass on a moving code outside the three named ones.
  const gint32 codes[] = {0, 1, 2, 7, -1};
  *position = fake.behaviour.pick(positions);
  *status = static_cast<WsImagingFocusMoveStatus>(fake.behaviour.pick(codes));
  return answer();
}

gboolean fake_focus_auto(gint camera) {
  fake.calls.push_back({"focus_auto", camera});
  return answer();
}

gboolean fake_focus_get_auto(gint camera, guint32 *enabled) {
  fake.calls.push_back({"focus_get_auto", camera});
  *enabled = fake.behaviour.one_in(2) ? 0 : static_cast<guint32>(fake.behaviour.next());
  return answer();
}

gboolean fake_focus_set_auto(gint camera, guint32 enabled) {
  fake.calls.push_back(
      {"focus_set_auto", camera, WS_IMAGING_FOCUS_MOVE_ABSOLUTE, static_cast<float>(enabled)});
  return answer();
}

const onvif::LibraryCalls kFakeLibrary = {
    fake_get_focus_move_options, fake_focus_move, fake_focus_stop,
    fake_get_focus_status,       fake_focus_auto, fake_focus_get_auto,
    fake_focus_set_auto,
};

// ---- The checks

// The library calls made for a job: its camera only, and a move only of
// the job's kind and value, within the range the options call gave.
void check_calls(const onvif::LibraryJob &job) {
  for (const Call &call : fake.calls) {
    check(call.camera == job.camera, "a library call for another camera than the job's",
          call.function);
    if (std::strcmp(call.function, "focus_move") != 0) {
      continue;
    }
    check(job.kind == onvif::JobKind::move, "a move for a job that is not one");
    check(call.kind == job.move_kind && call.value == job.move_value,
          "a move other than the request's");
    const WsImagingFocusMoveOptions &o = fake.options;
    Range range{};
    guint32 supported = 0;
    switch (call.kind) {
      case WS_IMAGING_FOCUS_MOVE_ABSOLUTE:
        supported = o.absolute_supported;
        range = {o.absolute_min, o.absolute_max};
        break;
      case WS_IMAGING_FOCUS_MOVE_RELATIVE:
        supported = o.relative_supported;
        range = {o.relative_min, o.relative_max};
        break;
      case WS_IMAGING_FOCUS_MOVE_CONTINUOUS:
        supported = o.continuous_supported;
        range = {o.continuous_min, o.continuous_max};
        break;
      case WS_IMAGING_FOCUS_MOVE_FORCE_32BIT:
        fail("a move of no kind");
    }
    check(supported != 0 && call.value >= range.min && call.value <= range.max,
          "a move the library's options do not offer", std::to_string(call.value));
  }
}

struct XmlDocFree {
  void operator()(xmlDoc *doc) const {
    xmlFreeDoc(doc);
  }
};

// A reply: a SOAP 1.2 envelope whose Body holds a Fault exactly when the
// status is not 200.
void check_reply(const onvif::Response &response) {
  check(response.status == 200 || response.status == 400 || response.status == 401 ||
            response.status == 500,
        "an unexpected HTTP status", std::to_string(response.status));
  std::unique_ptr<xmlDoc, XmlDocFree> doc(
      xmlReadMemory(response.body.data(), static_cast<int>(response.body.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  check(doc != nullptr, "a reply that is not well-formed XML", response.body);
  xmlNode *root = xmlDocGetRootElement(doc.get());
  check(onvif::is_element(root, onvif::kSoapNs, "Envelope"), "a reply that is no SOAP envelope",
        response.body);
  std::vector<xmlNode *> parts = onvif::element_children(root);
  check(parts.size() == 1 && onvif::is_element(parts[0], onvif::kSoapNs, "Body"),
        "a reply without exactly one Body", response.body);
  std::vector<xmlNode *> content = onvif::element_children(parts[0]);
  check(content.size() == 1, "a reply Body without exactly one element", response.body);
  bool is_fault = onvif::is_element(content[0], onvif::kSoapNs, "Fault");
  check(is_fault == (response.status != 200), "a fault's status and the reply disagree",
        response.body);
}

struct Input {
  std::string_view path = "/onvif/imaging_service";
  std::string_view host;
  std::string authorization;  // the Authorization header, "" for none
  bool has_authorization = false;
  std::string_view body;
};

// The optional path and Host lines, then the body.
Input split(std::string_view data) {
  Input input;
  if (!data.empty() && data.front() == '/') {
    std::size_t end = data.find('\n');
    input.path = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
  }
  constexpr std::string_view host = "Host: ";
  if (data.starts_with(host)) {
    std::size_t end = data.find('\n');
    input.host = data.substr(host.size(), end == std::string_view::npos ? end : end - host.size());
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
  }
  // A C string, as the HTTP library hands a header over: cut at a NUL.
  constexpr std::string_view authorization = "Authorization: ";
  if (data.starts_with(authorization)) {
    std::size_t end = data.find('\n');
    std::string_view value = data.substr(
        authorization.size(), end == std::string_view::npos ? end : end - authorization.size());
    input.authorization = std::string(value.substr(0, value.find('\0')));
    input.has_authorization = true;
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
  }
  input.body = data;
  return input;
}

// text with every placeholder replaced by value.
std::string replaced(std::string_view text, std::string_view placeholder,
                     const std::string &value) {
  std::string out(text);
  for (std::size_t at = out.find(placeholder); at != std::string::npos;
       at = out.find(placeholder, at + value.size())) {
    out.replace(at, placeholder.size(), value);
  }
  return out;
}

// The Authorization header with kResponsePlaceholder replaced by the right
// response for the params it holds (its user's password, POST, the uri it
// names), as a real client would answer the issued nonce; as it is when it
// has no placeholder or does not parse.
std::string signed_authorization(const std::string &header) {
  std::map<std::string, std::string> params;
  if (header.find(kResponsePlaceholder) == std::string::npos ||
      !onvif::parse_digest_params(header, &params)) {
    return header;
  }
  auto user = users()->find(params["username"]);
  const bool md5 =
      params.contains("algorithm") && g_ascii_strcasecmp(params["algorithm"].c_str(), "MD5") == 0;
  const std::string response = onvif::digest_response(
      md5 ? onvif::DigestAlgorithm::md5 : onvif::DigestAlgorithm::sha256, params["username"],
      params["realm"], user != users()->end() ? user->second.password : "", "POST", params["uri"],
      params["nonce"], params["nc"], params["cnonce"]);
  return replaced(header, kResponsePlaceholder, response);
}

// One request through the service as the program serves it: prepared on
// the HTTP thread, the library job's calls, then the reply.
onvif::Prepared serve(const Input &input, onvif::ReplayCache *replay, std::uint64_t seed,
                      onvif::Response *response) {
  onvif::ServiceConfig config;
  config.cameras = kCameras;
  config.auth = settings(replay);
  onvif::Request request{input.path, input.host, input.body, kNowUs, {}};
  reset_fake(seed);
  // The nonce the corpus's digest headers name is issued; their response
  // is made right for the params the header holds (signed_authorization).
  onvif::DigestNonces nonces(gint64{300} * G_USEC_PER_SEC);
  nonces.issued("fuzz-nonce", kNowUs);
  const std::string authorization = signed_authorization(input.authorization);
  request.http =
      onvif::digest_credentials(input.has_authorization ? authorization.c_str() : nullptr, *users(),
                                {onvif::DigestAlgorithm::sha256, onvif::DigestAlgorithm::md5},
                                "POST", input.path, "fuzz-decoy-pw", &nonces, kNowUs);
  check(request.http.state != onvif::HttpAuth::accepted || users()->contains(request.http.username),
        "digest credentials taken for an unknown user", request.http.username);
  check(request.http.state != onvif::HttpAuth::accepted ||
            authorization.find(kResponsePlaceholder) == std::string::npos ||
            input.authorization.find(kResponsePlaceholder) != std::string::npos,
        "digest credentials taken without the right response");
  onvif::Prepared prepared = onvif::prepare_request(config, request);
  for (const auto &[name, user] : *users()) {
    check(prepared.warning.find(user.password) == std::string::npos ||
              input.body.find(user.password) != std::string_view::npos,
          "a password in a log line", prepared.warning);
  }
  if (!onvif::is_service_path(input.path)) {
    check(prepared.response.status == 404 && prepared.response.body.empty() &&
              !prepared.needs_library,
          "another path than a service's was served");
    *response = prepared.response;
    return prepared;
  }
  check(prepared.response.status != 401 || !prepared.needs_library,
        "a library job on a challenged request");
  check(!prepared.response.stale || prepared.response.status == 401, "stale outside a 401");
  if (!prepared.needs_library) {
    *response = prepared.response;
  } else {
    const onvif::LibraryJob &job = prepared.job;
    check(prepared.warning.empty(), "a library job despite refused authentication");
    check(job.camera >= 1 && job.camera <= kCameras, "a job for no served camera",
          std::to_string(job.camera));
    check(job.kind != onvif::JobKind::move || std::isfinite(job.move_value),
          "a move of no finite value");
    onvif::LibraryOutcome outcome = onvif::call_library(job, kFakeLibrary);
    check_calls(job);
    *response = onvif::write_library_reply(job, outcome);
  }
  check(!prepared.needs_library || !fake.calls.empty(), "a library job that called nothing");
  check(prepared.needs_library || fake.calls.empty(), "a library call without a job");
  check_reply(*response);
  return prepared;
}

std::string base64_decoded(const std::string &text) {
  g_autofree gchar *copy = g_strstrip(g_strdup(text.c_str()));
  gsize length = 0;
  g_autofree guchar *bytes = g_base64_decode(copy, &length);
  return std::string(reinterpret_cast<const char *>(bytes), length);
}

// The body with the placeholder replaced by the digest of the Nonce and
// Created that the parser reads from it; "" when it holds no token to sign.
std::string signed_body(std::string_view body) {
  if (body.find(kDigestPlaceholder) == std::string_view::npos) {
    return "";
  }
  onvif::Envelope envelope;
  onvif::Fault fault;
  if (!onvif::parse_envelope(body, &envelope, &fault) || !envelope.has_username_token) {
    return "";
  }
  const onvif::UsernameToken &token = envelope.token;
  auto user = users()->find(token.username);
  std::string digest =
      onvif::password_digest(base64_decoded(token.nonce), token.created,
                             user != users()->end() ? std::string_view(user->second.password) : "");
  return replaced(body, kDigestPlaceholder, digest);
}

// What libxml2 would write to the thread's generic error handler, stderr
// by default: the service's log, which a request must not reach.
void libxml2_wrote(void *, const char *format, ...) {
  fail("libxml2 wrote to the log", format);
}

// FNV-1a: the fake's answers follow from the input alone.
std::uint64_t seed_of(std::string_view data) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : data) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  xmlSetGenericErrorFunc(nullptr, libxml2_wrote);
  std::uint64_t seed = seed_of(text);
  Input input = split(text);
  onvif::Response response;
  {
    onvif::ReplayCache replay;
    serve(input, &replay, seed, &response);
  }
  std::string body = signed_body(input.body);
  if (body.empty()) {
    return 0;
  }
  Input signed_input = input;
  signed_input.body = body;
  // A full cache holding an earlier pair, expired at the service's clock or
  // live by the seed: recording an accepted pair drops it either way (the
  // expired ones first, else the oldest).
  constexpr char kEarlierPair[] = "an earlier pair";
  bool expired = (seed & 1) != 0;
  gint64 earlier_created = expired ? kWindowStartUs - 1 : kWindowStartUs;
  onvif::ReplayCache replay(1);
  replay.record_if_new(kEarlierPair, earlier_created, earlier_created);
  serve(signed_input, &replay, seed, &response);
  if (replay.contains(kEarlierPair, earlier_created)) {
    return 0;  // nothing recorded: not an accepted request
  }
  check(replay.size() == 1, "the replay cache outgrew its bound");
  // Accepted and recorded: the same token again is a replay, refused
  // whatever the operation; one that needs no login is still answered.
  onvif::Prepared again = serve(signed_input, &replay, seed + 1, &response);
  check(!again.needs_library &&
            (again.warning.empty() || again.warning.find("replayed") != std::string::npos),
        "a replayed request was not refused", again.warning);
  onvif::Envelope envelope;
  onvif::Fault fault;
  check(onvif::parse_envelope(body, &envelope, &fault), "an accepted body no longer parses");
  onvif::AuthResult result = onvif::authenticate(envelope, settings(&replay), kNowUs);
  check(!result.accepted && result.reason == "Nonce and Created replayed",
        "a replayed token was not refused", result.reason);
  return 0;
}
