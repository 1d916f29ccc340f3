// SPDX-License-Identifier: Apache-2.0
#include "focus-page.h"

#include <glib.h>

#include <string>
#include <utility>

namespace onvif {

namespace {

constexpr std::string_view kPagePath = "/focus/";

// By the file's ending; a file of another kind is not served at all, so
// that nothing reaches a browser without a type it must not sniff past.
const char *content_type_of(std::string_view name) {
  static constexpr struct {
    std::string_view ending;
    const char *type;
  } kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml; charset=utf-8"},
  };
  for (const auto &type : kTypes) {
    if (name.size() > type.ending.size() && name.ends_with(type.ending)) {
      return type.type;
    }
  }
  return nullptr;
}

// The files' validators, made once: the first 128 bits of each file's
// SHA-256 in quotes. A new build with a changed file gives it a new one.
const std::string *etags() {
  static const std::string *made = nullptr;
  if (g_once_init_enter(&made)) {
    auto *values = new std::string[kPageFileCount];
    for (std::size_t i = 0; i < kPageFileCount; i++) {
      g_autofree gchar *digest = g_compute_checksum_for_data(
          G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(kPageFiles[i].body.data()),
          kPageFiles[i].body.size());
      values[i] = "\"" + std::string(digest, 32) + "\"";
    }
    g_once_init_leave(&made, values);
  }
  return made;
}

// Whether If-None-Match names etag: "*", or one of its comma-separated
// entity tags, weak or strong (the weak comparison, as for GET).
bool none_match_names(const char *if_none_match, const std::string &etag) {
  g_auto(GStrv) tags = g_strsplit(if_none_match, ",", -1);
  for (gchar **tag = tags; *tag != nullptr; ++tag) {
    std::string_view text = g_strstrip(*tag);
    if (text.starts_with("W/")) {
      text.remove_prefix(2);
    }
    if (text == "*" || text == etag) {
      return true;
    }
  }
  return false;
}

}  // namespace

const PageHeader kPageHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    // Asked again each time (a 304 while unchanged): a camera's page must
    // never run a script older than the service it talks to.
    {"Cache-Control", "no-cache"},
};
const std::size_t kPageHeaderCount = G_N_ELEMENTS(kPageHeaders);

bool is_page_path(std::string_view path) {
  return path == kPagePath.substr(0, kPagePath.size() - 1) || path.starts_with(kPagePath);
}

PageAnswer answer_page(std::string_view method, std::string_view path, const char *if_none_match) {
  PageAnswer answer;
  if (method != "GET" && method != "HEAD") {
    answer.status = 405;
    answer.allow = "GET, HEAD";
    return answer;
  }
  if (!path.starts_with(kPagePath)) {
    // /focus: the page's relative addresses need the slash.
    answer.status = 308;
    answer.location = kPagePath.data();
    return answer;
  }
  std::string_view name = path.substr(kPagePath.size());
  if (name.empty()) {
    name = "index.html";
  }
  for (std::size_t i = 0; i < kPageFileCount; i++) {
    const char *type = content_type_of(kPageFiles[i].name);
    if (kPageFiles[i].name != name || type == nullptr) {
      continue;
    }
    answer.file = &kPageFiles[i];
    answer.content_type = type;
    answer.etag = etags()[i].c_str();
    answer.status =
        if_none_match != nullptr && none_match_names(if_none_match, etags()[i]) ? 304 : 200;
    return answer;
  }
  return answer;
}

MHD_Response *make_page_response(std::string_view method, std::string_view path, bool has_body,
                                 const char *if_none_match, unsigned *status) {
  PageAnswer page = answer_page(method, path, if_none_match);
  if (has_body && page.status != MHD_HTTP_METHOD_NOT_ALLOWED) {
    page = PageAnswer{};
    page.status = MHD_HTTP_BAD_REQUEST;
  }
  const std::string_view body = page.status == MHD_HTTP_OK ? page.file->body : "";
  // The files are the program's own, alive as long as it is.
  MHD_Response *response = MHD_create_response_from_buffer(
      body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) {
    return nullptr;
  }
  for (std::size_t i = 0; i < kPageHeaderCount; i++) {
    MHD_add_response_header(response, kPageHeaders[i].name, kPageHeaders[i].value);
  }
  const bool body_unread = has_body || page.status == MHD_HTTP_METHOD_NOT_ALLOWED;
  const std::pair<const char *, const char *> optional[] = {
      {MHD_HTTP_HEADER_CONTENT_TYPE, page.status == MHD_HTTP_OK ? page.content_type : nullptr},
      {MHD_HTTP_HEADER_ETAG, page.etag},
      {MHD_HTTP_HEADER_LOCATION, page.location},
      {MHD_HTTP_HEADER_ALLOW, page.allow},
      {MHD_HTTP_HEADER_CONNECTION, body_unread ? "close" : nullptr},
  };
  for (const auto &[name, value] : optional) {
    if (value != nullptr) {
      MHD_add_response_header(response, name, value);
    }
  }
  *status = page.status;
  return response;
}

}  // namespace onvif
