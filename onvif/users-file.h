// SPDX-License-Identifier: Apache-2.0
// The users file: who may call the service and at which user level, read at
// start and again on SIGHUP, and written whole when users are changed over
// ONVIF.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace onvif {

// ONVIF's user levels that a user can have, and the level of a request that
// carries no credentials.
enum class UserLevel { administrator, operator_, user, anonymous };

struct User {
  std::string password;
  UserLevel level = UserLevel::administrator;
  bool operator==(const User &) const = default;
};

// name → password and level, from the users file.
using Users = std::map<std::string, User, std::less<>>;

// The longest password the users file may hold: it bounds the digest's cost
// for every request.
inline constexpr std::size_t kMaxPasswordBytes = 256;

// "Administrator", "Operator", "User" or "Anonymous", as ONVIF writes them.
const char *level_name(UserLevel level);
// One of the three levels a user may have, by its ONVIF name.
bool parse_level(std::string_view name, UserLevel *level);

// Reads the users file: one name:password a line (the password is all after
// the first colon), '#' comment lines and blank lines skipped, CRLF line
// ends taken. The users before any section line are Administrators; a line
// "[Administrator]", "[Operator]" or "[User]" gives the users after it that
// level. Refuses, without blocking, a path that is not a regular file (a
// FIFO included), a file that group or others may read or write, that starts
// with a UTF-8 byte order mark, that holds no user, a NUL byte, a line
// without a colon that is no section line, a section of another level, an
// empty name, a name with white space before or after it, an empty password
// or one longer than kMaxPasswordBytes, or a name twice; *error is one line,
// naming the line number, that never holds a password.
bool load_users(const char *path, Users *users, std::string *error);

// The users file's text for users: a section a level, Administrators first.
std::string format_users(const Users &users);

// Why a name cannot be written to the users file and read back as it is
// (empty, white space around it, a colon, a control character, a leading
// '#' or '['), or nullptr when it can.
const char *unwritable_name(std::string_view name);
// Likewise for a password (empty, longer than kMaxPasswordBytes, a control
// character).
const char *unwritable_password(std::string_view password);

// The users in force and their file. Changes are made one at a time, each
// on disk before it is in force.
struct UsersStore {
  std::string path;
  // Told the new users once they are on disk (or read again), under the
  // store's lock.
  std::function<void(std::shared_ptr<const Users>)> publish;

  std::mutex lock;
  std::shared_ptr<const Users> users;  // under lock
  // The file as last read or written, to tell an edit by hand that was not
  // read again (SIGHUP) from the service's own.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    long long mtime_ns = 0;
    long long size = -1;
    bool operator==(const FileIdentity &) const = default;
  } identity;  // under lock
};

// Loads the store's file and publishes its users; false with *error (as
// load_users gives it) and the users in force kept otherwise.
bool reload_users(UsersStore *store, std::string *error);

enum class UsersChange {
  made,       // on disk and in force
  refused,    // change() refused it; nothing written
  unwritten,  // the file could not be written, or changed on disk unread; *error says which
};

// Applies change to a copy of the users in force; when it returns true,
// writes the new set to a new file beside the users file (mode 0600,
// flushed to disk), renames it over the file, flushes the directory and
// publishes the set. Either the old file or the new one is there at every
// moment, whatever happens to the process.
UsersChange change_users(UsersStore *store, const std::function<bool(Users *users)> &change,
                         std::string *error);

}  // namespace onvif
