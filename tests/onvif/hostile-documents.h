// SOAP documents built to hurt a parser while staying within the service's
// body limit: as many elements, attributes, namespace declarations or levels
// of nesting as 64 KiB holds, and names longer than libxml2 takes. Shared by
// the request-path table (onvif-core-test) and the tests of the running
// service (onvif-hostile-test).
#pragma once

#include <cstddef>
#include <string>

#include "soap.h"

namespace hostile {

inline constexpr char kEnvelopeOpen[] =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">";
inline constexpr char kDateAndTime[] =
    "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"";

// The envelope around body, with header as the Header's content.
inline std::string envelope(const std::string &body, const std::string &header = "") {
  return std::string(kEnvelopeOpen) + "<s:Header>" + header + "</s:Header><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

// document(units), units being unit(0) unit(1) … as many as still fit in
// the body limit.
template <typename Document, typename Unit>
std::string filled(Document document, Unit unit) {
  const std::size_t frame = document(std::string()).size();
  std::string units;
  for (std::size_t i = 0;; ++i) {
    std::string next = unit(i);
    if (frame + units.size() + next.size() > onvif::kMaxBodyBytes) {
      break;
    }
    units += next;
  }
  return document(units);
}

// filled() with one text repeated, in the Body between head and tail.
inline std::string repeated(const std::string &head, const std::string &unit,
                            const std::string &tail) {
  return filled([&](const std::string &units) { return envelope(head + units + tail); },
                [&unit](std::size_t) { return unit; });
}

// open … close nested as deep as the limit holds, between head and tail.
inline std::string nested(const std::string &head, const std::string &open,
                          const std::string &close, const std::string &tail) {
  const std::size_t frame = envelope(head + tail).size();
  const std::size_t levels = (onvif::kMaxBodyBytes - frame) / (open.size() + close.size());
  std::string inner;
  for (std::size_t i = 0; i < levels; ++i) {
    inner += open;
  }
  for (std::size_t i = 0; i < levels; ++i) {
    inner += close;
  }
  return envelope(head + inner + tail);
}

}  // namespace hostile
