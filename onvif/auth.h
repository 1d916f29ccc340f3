// SPDX-License-Identifier: Apache-2.0
// Who may call the service: WS-Security UsernameToken with PasswordDigest
// against the users in force, checked against the clock and a bounded replay
// cache.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "soap.h"
#include "users-file.h"

namespace onvif {

// What recording a (Nonce, Created) pair found.
enum class ReplayCheck {
  recorded,  // a new pair, held now until its Created leaves the window
  replayed,  // a pair held already
  too_old,   // a Created older than the cache can vouch for
};

// (Nonce, Created) pairs already accepted, each until its Created leaves
// the clock-skew window: no pair is accepted twice within the window.
// Bounded: when full, expired pairs go first; then the pair with the
// oldest Created, and from then on every Created at or before the newest
// one so dropped is refused (too_old), which stops mattering once the
// window has passed it. Fixed arrays allocated once (memory_bytes()), about
// 36 bytes a pair. A pair is held as 128 bits of HMAC-SHA-256 under a
// secret drawn for each cache, so that a client, which chooses the Nonce,
// cannot aim at the index's slots. One lock inside: any number of threads
// may use one cache at once.
class ReplayCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 65536;
  // The largest capacity: slot numbers are 32 bits.
  static constexpr std::size_t kMaxCapacity = std::size_t{1} << 30;

  // capacity is clamped to 1 … kMaxCapacity.
  explicit ReplayCache(std::size_t capacity = kDefaultCapacity);
  ReplayCache(const ReplayCache &) = delete;
  ReplayCache &operator=(const ReplayCache &) = delete;

  // Records the pair (nonce as raw bytes, created_us its Created in µs
  // since the epoch) unless it is held already, in one step under the lock:
  // of two threads recording the same pair, one gets recorded.
  // window_start_us is the oldest Created still inside the clock-skew
  // window (now − skew): pairs created before it are forgotten, and refused,
  // and so is one before the latest window start any call gave.
  ReplayCheck record_if_new(std::string_view nonce, gint64 created_us, gint64 window_start_us);
  // Whether the pair is held.
  bool contains(std::string_view nonce, gint64 created_us) const;
  std::size_t size() const;
  std::size_t capacity() const {
    return capacity_;
  }
  // What the cache allocated, itself included.
  std::size_t memory_bytes() const;

 private:
  struct Key {
    guint64 half[2];
    bool operator==(const Key &) const = default;
  };
  struct Slot {
    Key key;
    gint64 created_us;
  };

  Key key_of(std::string_view nonce, gint64 created_us) const;
  std::size_t position_of(const Key &key) const;
  void unindex(const Key &key);
  bool older(std::size_t a, std::size_t b) const;
  void sift_up(std::size_t at);
  void sift_down(std::size_t at);
  gint64 drop_oldest();

  mutable std::mutex lock_;
  guint8 secret_[32];
  std::size_t capacity_;
  std::size_t index_mask_;  // index size − 1, a power of two ≥ 2 × capacity
  std::size_t size_ = 0;
  gint64 window_start_us_ = G_MININT64;  // the latest any call gave
  gint64 floor_us_ = G_MININT64;         // the newest live Created dropped
  std::unique_ptr<Slot[]> slots_;        // capacity
  // Open addressing, linear probing, at most half full: slot numbers.
  std::unique_ptr<guint32[]> index_;
  // [0, size_): a min-heap of held slots by Created; [size_, capacity): the
  // free slots.
  std::unique_ptr<guint32[]> heap_;
};

// Base64(SHA-1(nonce ‖ created ‖ password)), nonce as raw bytes.
std::string password_digest(std::string_view nonce, std::string_view created,
                            std::string_view password);

struct AuthSettings {
  // Shared, so that the host can swap the whole set (on SIGHUP) while
  // requests that took the old one still run.
  std::shared_ptr<const Users> users;
  ReplayCache *replay = nullptr;
  gint64 clock_skew_s = 300;
};

// The result of checking a request's UsernameToken.
struct AuthResult {
  bool accepted = false;
  std::string username;                    // as sent, "" when none
  std::string reason;                      // why not; never holds a password or digest
  UserLevel level = UserLevel::anonymous;  // the user's, when accepted
};

// Checks the envelope's token at now_us (the real-time clock, µs since the
// epoch); on acceptance records its (Nonce, Created) in the replay cache.
// Safe to call from several threads at once with the same settings.
AuthResult authenticate(const Envelope &envelope, const AuthSettings &settings, gint64 now_us);

// Whether a and b are equal, in a time that depends on their lengths only.
bool equal_in_constant_time(std::string_view a, std::string_view b);

// bytes drawn from the kernel's random source, in lower-case hex. Ends the
// process when none can be drawn, as every secret of the service does.
std::string random_hex(std::size_t bytes);

// The HTTP digest algorithms the service offers.
enum class DigestAlgorithm { sha256, md5 };
// RFC 7616's names: "SHA-256", "MD5".
const char *digest_algorithm_name(DigestAlgorithm algorithm);

// RFC 7616's response for qop=auth, in lower-case hex:
// H(H(username:realm:password):nonce:nc:cnonce:auth:H(method:uri)).
std::string digest_response(DigestAlgorithm algorithm, std::string_view username,
                            std::string_view realm, std::string_view password,
                            std::string_view method, std::string_view uri, std::string_view nonce,
                            std::string_view nc, std::string_view cnonce);

// The auth-params of an HTTP digest Authorization header ("Digest k=v,
// k="quoted", …"), quoted values unescaped; false for anything else: no
// Digest scheme, a malformed or unterminated param, a name twice (so that
// what is checked and what is recorded are always the same value), more
// than 32 params.
bool parse_digest_params(std::string_view header, std::map<std::string, std::string> *params);

// What using a nonce with a nonce count found.
enum class NonceUse {
  fresh,     // an issued nonce, a count and client nonce not used with it before: recorded now
  replayed,  // that count and client nonce already used with this nonce
  unknown,   // not issued here, forgotten, or past its time: a stale nonce
};

// The digest nonces the service issued, and the (nonce, nonce count,
// client nonce) triples used with them: each is taken once. The client
// nonce is part of the key so that two clients that were given one nonce
// (a nonce issued again) and both count from 1 are two clients. Bounded: past their capacity the
// oldest nonce is forgotten, and the triples go as the replay cache drops pairs, every use of a
// nonce issued at or before a dropped one's refused from then on; a client that still uses such a
// nonce is answered stale and asks again. One lock inside.
class DigestNonces {
 public:
  static constexpr std::size_t kDefaultNonces = 4096;
  static constexpr std::size_t kDefaultUses = 16384;
  explicit DigestNonces(gint64 lifetime_us, std::size_t nonces = kDefaultNonces,
                        std::size_t uses = kDefaultUses);
  DigestNonces(const DigestNonces &) = delete;
  DigestNonces &operator=(const DigestNonces &) = delete;

  // A new nonce, issued now: 128 bits no client can foresee (HMAC-SHA-256
  // of a count under a secret drawn for each record), in hex.
  std::string make(gint64 now_us);
  void issued(std::string_view nonce, gint64 now_us);
  // nc: the nonce count as sent (8 hex digits, not 0); cnonce: the client
  // nonce as sent.
  NonceUse use(std::string_view nonce, std::string_view nc, std::string_view cnonce, gint64 now_us);

 private:
  mutable std::mutex lock_;
  gint64 lifetime_us_;
  std::size_t capacity_;
  guint8 secret_[32];
  guint64 made_ = 0;                                   // under lock
  std::unordered_map<std::string, gint64> issued_us_;  // nonce → when first issued
  std::deque<std::string> order_;                      // as issued, oldest first
  ReplayCache uses_;                                   // triples, each under its nonce's issue time
};

}  // namespace onvif
