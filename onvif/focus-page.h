// SPDX-License-Identifier: Apache-2.0
// The focus page: the static files under /focus/ (built into the program
// from onvif/focus-page/), their content types and the headers they are
// served with. The page's script speaks ONVIF to the three service paths
// like any client, so nothing here knows of the lens; fetching the page
// itself needs no login.
#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <string_view>

namespace onvif {

// A file of the page: its name under /focus/ and its bytes.
struct PageFile {
  std::string_view name;
  std::string_view body;
};

// The page's files, as the build embedded them (focus-page-files.cpp).
extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;

// Whether path is the page's (/focus or below /focus/): such a request is
// the page's to answer, whatever its method.
bool is_page_path(std::string_view path);

// What a request for one of the page's paths is answered.
struct PageAnswer {
  unsigned status = 404;
  const PageFile *file = nullptr;      // 200 and 304
  const char *content_type = nullptr;  // with file
  const char *etag = nullptr;          // with file: a quoted strong validator
  const char *location = nullptr;      // 308: the page's own path
  const char *allow = nullptr;         // 405
};

// The answer to method on path (is_page_path), with the client's
// If-None-Match (nullptr when absent): a file for GET and HEAD, 304 when the
// client has that file's version, /focus/ for /focus, 404 for a file the
// page does not have, 405 for another method.
PageAnswer answer_page(std::string_view method, std::string_view path, const char *if_none_match);

// The headers every answer of the page carries: a Content-Security-Policy
// that allows only the page's own files and no framing, and the headers
// that keep a browser from sniffing, framing or leaking the address.
struct PageHeader {
  const char *name;
  const char *value;
};
extern const PageHeader kPageHeaders[];
extern const std::size_t kPageHeaderCount;

// The whole answer to a request for one of the page's paths, with
// kPageHeaders, and its status in *status; nullptr if libmicrohttpd has no
// memory for it. A GET or HEAD with a body (has_body) is refused with 400,
// and every answer that leaves a body unread ends the connection.
MHD_Response *make_page_response(std::string_view method, std::string_view path, bool has_body,
                                 const char *if_none_match, unsigned *status);

}  // namespace onvif
