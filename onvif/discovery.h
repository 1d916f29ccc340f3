// SPDX-License-Identifier: Apache-2.0
// WS-Discovery (2005/04) for the device: Hello when serving starts, Bye
// when it stops, ProbeMatches and ResolveMatches unicast to the sender, on
// UDP port 3702 and the IPv4 group 239.255.255.250, on the GLib main loop.
// A datagram is hostile until parsed: bounded in size, read with the same
// parser settings as a request body (no network, no entities, no document
// type), ignored from outside the local link or when its MessageID was
// seen before, and answered within a token bucket's rate only.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "service.h"

namespace onvif {

inline constexpr guint16 kDiscoveryPort = 3702;
inline constexpr char kDiscoveryGroup[] = "239.255.255.250";

// The fixed scopes, then operator_scopes as configurable ones, in order.
std::vector<DiscoveryScope> discovery_scopes(const std::vector<std::string> &operator_scopes);

// Whether text may be a scope: an absolute URI (RFC 3986) without
// whitespace (scopes travel as a space-separated list), at most 512 bytes;
// false with *why set otherwise.
bool is_valid_scope(const char *text, std::string *why);

// The rfc3986 rule of WS-Discovery: scheme and authority equal ignoring
// case, probe's path segments (unescaped) a segment-wise prefix of
// scope's, no "." or ".." segment in either; query and fragment ignored.
bool scope_matches(const std::string &probe, const std::string &scope);

// "urn:uuid:" and a name-based (version 5) UUID of machine_id, the listen
// address and the HTTP port: the same on every start with the same ones.
std::string derived_endpoint(const std::string &machine_id, const std::string &address, int port);

struct DiscoverySettings {
  // The HTTP listen address (IPv4) and the port it serves on.
  GInetAddress *listen = nullptr;  // not owned
  int http_port = 0;
  std::string scheme = "http";  // of the XAddrs: "https" when serving over TLS
  std::string endpoint;         // urn:uuid:…
  std::vector<DiscoveryScope> scopes;
};

struct Discovery;

// Joins the group on the interfaces the listen address selects (all
// multicast-capable ones for a wildcard, else the one holding it), starts
// answering on the thread-default main context and sends Hello; NULL with
// *error set if the socket cannot be had.
Discovery *discovery_start(const DiscoverySettings &settings, std::string *error);
// Sends Bye, stops answering (pending answers are dropped) and frees.
void discovery_stop(Discovery *discovery);

}  // namespace onvif
