// SPDX-License-Identifier: Apache-2.0
// The users file under user management over ONVIF, with the real service:
// SIGKILL at random points of a loop of CreateUsers, SetUser and
// DeleteUsers (the file is always whole, the old set or the new one, mode
// 0600, and in force after a restart, also beside a temporary file a kill
// left behind), edits by hand read again on SIGHUP or not, and a folder the
// service cannot write.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "emulation.h"
#include "named-rows.h"
#include "service-harness.h"
#include "temp-dir.h"
#include "username-token.h"
#include "users-file.h"

namespace {

using named_rows::by_name;
using named_rows::PrintTo;
using onvif::User;
using onvif::UserLevel;
using onvif::Users;

constexpr char kDevicePath[] = "/onvif/device_service";
constexpr char kDeviceNs[] = "http://www.onvif.org/ver10/device/wsdl";
constexpr char kSchemaNs[] = "http://www.onvif.org/ver10/schema";

// ---- Requests

std::string schema_element(const char *name, const std::string &text) {
  return std::string("<") + name + " xmlns=\"" + kSchemaNs + "\">" + text + "</" + name + ">";
}

// The tds:User elements of CreateUsers and SetUser for users.
std::string user_elements(const Users &users) {
  std::string out;
  for (const auto &[name, user] : users) {
    out += "<User>" + schema_element("Username", name) + schema_element("Password", user.password) +
           schema_element("UserLevel", onvif::level_name(user.level)) + "</User>";
  }
  return out;
}

std::string device_operation(const std::string &name, const std::string &content) {
  return "<" + name + " xmlns=\"" + kDeviceNs + "\">" + content + "</" + name + ">";
}

std::string create_users(const Users &users) {
  return device_operation("CreateUsers", user_elements(users));
}

std::string set_user(const Users &users) {
  return device_operation("SetUser", user_elements(users));
}

std::string delete_users(const std::vector<std::string> &names) {
  std::string content;
  for (const std::string &name : names) {
    content += "<Username>" + name + "</Username>";
  }
  return device_operation("DeleteUsers", content);
}

// operation in an envelope signed by name with password.
std::string signed_as(const std::string &operation, const std::string &name,
                      const std::string &password) {
  return envelope(operation, username_token(name, password, 0));
}

std::string signed_by_the_administrator(const std::string &operation) {
  return signed_as(operation, kUser, kPassword);
}

// ---- Answers

// The Code and Subcode Values of a fault, outermost first.
std::vector<std::string> fault_codes(const std::string &response) {
  static const std::regex value("<(?:[\\w.-]+:)?Value>([^<]*)</");
  std::vector<std::string> codes;
  for (auto match = std::sregex_iterator(response.begin(), response.end(), value);
       match != std::sregex_iterator(); ++match) {
    codes.push_back((*match)[1]);
  }
  return codes;
}

// The users of a GetUsersResponse as name → level name.
std::map<std::string, std::string> listed_users(const std::string &response) {
  static const std::regex user(
      "<(?:\\w+:)?Username>([^<]*)</(?:\\w+:)?Username>\\s*"
      "<(?:\\w+:)?UserLevel>([^<]*)</(?:\\w+:)?UserLevel>");
  std::map<std::string, std::string> listed;
  for (auto match = std::sregex_iterator(response.begin(), response.end(), user);
       match != std::sregex_iterator(); ++match) {
    listed[(*match)[1]] = (*match)[2];
  }
  return listed;
}

std::map<std::string, std::string> levels_of(const Users &users) {
  std::map<std::string, std::string> levels;
  for (const auto &[name, user] : users) {
    levels[name] = onvif::level_name(user.level);
  }
  return levels;
}

std::string describe(const Users &users) {
  std::string text;
  for (const auto &[name, user] : users) {
    text += "  " + name + " (" + onvif::level_name(user.level) + ")\n";
  }
  return text;
}

// ---- The file

// The users file as the service would start with it, or a failure naming
// why it does not load.
testing::AssertionResult loads(const std::string &path, Users *users) {
  std::string error;
  users->clear();
  if (!onvif::load_users(path.c_str(), users, &error)) {
    return testing::AssertionFailure() << "the users file does not load: " << error;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult has_mode_0600(const std::string &path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    return testing::AssertionFailure() << path << ": " << g_strerror(errno);
  }
  if ((status.st_mode & 07777) != 0600) {
    return testing::AssertionFailure()
           << path << " has mode " << std::oct << (status.st_mode & 07777);
  }
  return testing::AssertionSuccess();
}

std::string contents_of(const std::string &path) {
  g_autofree gchar *text = nullptr;
  gsize length = 0;
  EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, &length, nullptr)) << path;
  return text != nullptr ? std::string(text, length) : "";
}

// Overwrites path in place: the same file (inode), truncated and written.
void write_in_place(const std::string &path, const std::string &contents) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << g_strerror(errno);
  EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
}

// Names in dir that begin with prefix.
std::set<std::string> names_beginning(const std::string &dir, const std::string &prefix) {
  std::set<std::string> names;
  g_autoptr(GDir) listing = g_dir_open(dir.c_str(), 0, nullptr);
  for (const gchar *name = listing != nullptr ? g_dir_read_name(listing) : nullptr; name != nullptr;
       name = g_dir_read_name(listing)) {
    if (std::string_view(name).starts_with(prefix)) {
      names.insert(name);
    }
  }
  return names;
}

// ---- The fixture

class UsersFile : public ServiceTest {
 protected:
  // The service on the users file; each start is a new process.
  void start_service() {
    service = std::make_unique<Service>(dir_);
    ASSERT_TRUE(service->start({"--users", users_, "--port", "0", "--discovery", "off"}));
  }

  // SIGTERM: status 0, and no password of the harness's in the log.
  void end_service() {
    const int status = service->terminate();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << service->stderr_text();
    EXPECT_THAT(service->stderr_text(), ::testing::Not(::testing::HasSubstr(kPassword)));
  }

  std::string ask_service(const std::string &body) {
    return exchange(service->port(), post(service->port(), kDevicePath, body));
  }

  // GetUsers as the Administrator: the users in force, name → level.
  std::map<std::string, std::string> users_in_force() {
    const std::string response =
        ask_service(signed_by_the_administrator(device_operation("GetUsers", "")));
    EXPECT_EQ(status_of(response), 200u) << response;
    return listed_users(response);
  }

  // Whether name with password is let in (GetDeviceInformation, which
  // every level may call): the HTTP status.
  unsigned login_status(const std::string &name, const std::string &password) {
    return status_of(
        ask_service(signed_as(device_operation("GetDeviceInformation", ""), name, password)));
  }

  // Whether the running service has exactly users in force: GetUsers, and
  // a login of each with its password.
  void expect_in_force(const Users &users) {
    EXPECT_EQ(users_in_force(), levels_of(users));
    for (const auto &[name, user] : users) {
      EXPECT_EQ(login_status(name, user.password), 200u) << name;
    }
  }

  // A change over ONVIF that must be made: its answer.
  void make(const std::string &operation) {
    const std::string response = ask_service(signed_by_the_administrator(operation));
    ASSERT_EQ(status_of(response), 200u) << operation << "\n" << response;
  }

  void sighup_and_wait_for_the_reload() {
    const std::string log = service->stderr_text();
    const auto before = std::count(log.begin(), log.end(), '\n');
    ASSERT_EQ(kill(service->pid(), SIGHUP), 0);
    const gint64 deadline = g_get_monotonic_time() + kDeadlineMs * 1000LL;
    for (;;) {
      const std::string now = service->stderr_text();
      if (std::count(now.begin(), now.end(), '\n') > before &&
          now.find("read again", now.size() - std::min<std::size_t>(now.size(), 300)) !=
              std::string::npos) {
        return;
      }
      ASSERT_LT(g_get_monotonic_time(), deadline) << "no reload logged:\n" << now;
      g_usleep(5000);
    }
  }

  // The harness's file: the one Administrator every request is signed by.
  const Users initial = {{kUser, User{kPassword, UserLevel::administrator}}};
  std::unique_ptr<Service> service;
};

// ---- SIGKILL during a loop of changes

// A change over ONVIF and the set it makes of the set before.
struct Change {
  std::string operation;
  Users after;
  // The users it creates or changes (empty for a deletion).
  std::vector<std::string> touched;
};

// Passwords of 8 to 64 characters, with the colons, spaces and brackets a
// users file line must carry through (never a space first or last).
std::string random_password(GRand *rand) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789:#[] -_.!";
  const int length = g_rand_int_range(rand, 8, 65);
  std::string password;
  for (int i = 0; i < length; i++) {
    password += alphabet[g_rand_int_range(rand, 0, sizeof alphabet - 1)];
  }
  if (password.front() == ' ') {
    password.front() = 'a';
  }
  if (password.back() == ' ') {
    password.back() = 'z';
  }
  return password;
}

UserLevel random_level(GRand *rand) {
  static constexpr UserLevel levels[] = {UserLevel::administrator, UserLevel::operator_,
                                         UserLevel::user};
  return levels[g_rand_int_range(rand, 0, 3)];
}

// One or two of the users besides the harness's Administrator.
std::vector<std::string> pick_others(const Users &users, GRand *rand) {
  std::vector<std::string> others;
  for (const auto &entry : users) {
    if (entry.first != kUser) {
      others.push_back(entry.first);
    }
  }
  std::vector<std::string> picked;
  const int wanted = std::min<int>(g_rand_int_range(rand, 1, 3), static_cast<int>(others.size()));
  while (static_cast<int>(picked.size()) < wanted) {
    const std::string &name = others[g_rand_int_range(rand, 0, static_cast<gint32>(others.size()))];
    if (std::find(picked.begin(), picked.end(), name) == picked.end()) {
      picked.push_back(name);
    }
  }
  return picked;
}

// A random change of before: users created (one or two at once), given new
// passwords and levels, or deleted. The harness's Administrator stays, so
// that every change is one the service makes.
Change next_change(const Users &before, GRand *rand, int *serial) {
  const std::size_t others = before.size() - 1;
  const int kind = others < 2     ? 0
                   : others >= 10 ? g_rand_int_range(rand, 1, 3)
                                  : g_rand_int_range(rand, 0, 3);
  Change change{"", before, {}};
  if (kind == 0) {
    Users created;
    for (int i = g_rand_int_range(rand, 1, 3); i > 0; i--) {
      created.emplace("user" + std::to_string(++*serial),
                      User{random_password(rand), random_level(rand)});
    }
    for (const auto &[name, user] : created) {
      change.after.emplace(name, user);
      change.touched.push_back(name);
    }
    change.operation = create_users(created);
  } else if (kind == 1) {
    Users changed;
    for (const std::string &name : pick_others(before, rand)) {
      changed.emplace(name, User{random_password(rand), random_level(rand)});
      change.after[name] = changed[name];
      change.touched.push_back(name);
    }
    change.operation = set_user(changed);
  } else {
    const std::vector<std::string> names = pick_others(before, rand);
    for (const std::string &name : names) {
      change.after.erase(name);
    }
    change.operation = delete_users(names);
  }
  return change;
}

// How often a kill landed where.
struct Tally {
  int answered = 0;          // after the answer: the new set
  int after_rename = 0;      // before the answer, the new file in place
  int during_write = 0;      // a temporary file left, the old file in place
  int before_any_write = 0;  // the old file, nothing left beside it
  int in_the_change() const {
    return after_rename + during_write;
  }
};

// How many kills, and how many of them inside a change, the loop is after:
// a few seconds natively. A qemu-emulated service starts and answers several
// times slower: fewer rounds there.
constexpr int kMinRounds = running_emulated ? 15 : 100;
constexpr int kMaxRounds = running_emulated ? 45 : 300;
constexpr int kKillsInAChangeWanted = running_emulated ? 4 : 20;

// SIGKILL at a random moment of a change made over ONVIF, round after
// round: after each, the users file loads whole, holds exactly the set
// before the change or the set after it (the new one when the answer had
// come), has mode 0600, and the service started on it again answers with
// that set: GetUsers, a login with each password in force, and a refusal
// of a password of the other set. Temporary files the kills leave beside
// the file stay there, for every later start to meet.
TEST_F(UsersFile, SigkillDuringChangesLeavesTheOldOrTheNewFileWholeAndInForce) {
  const guint32 seed = g_random_int();
  std::cout << "seed " << seed << "\n";
  g_autoptr(GRand) rand = g_rand_new_with_seed(seed);
  const std::string name = users_.substr(users_.rfind('/') + 1);
  Users expected = initial;
  int serial = 0;
  Tally tally;
  // The kill comes at a random moment within the time an unkilled change
  // takes from its request to its answer (measured as the loop goes).
  gint64 change_us = 0;
  int measured = 0;
  int round = 0;
  for (;
       round < kMinRounds || (round < kMaxRounds && tally.in_the_change() < kKillsInAChangeWanted);
       round++) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(expect_in_force(expected));
    // One or two changes to their answers, then one under the kill.
    for (int i = g_rand_int_range(rand, 1, 3); i > 0; i--) {
      const Change change = next_change(expected, rand, &serial);
      const gint64 start = g_get_monotonic_time();
      ASSERT_NO_FATAL_FAILURE(make(change.operation));
      change_us += g_get_monotonic_time() - start;
      measured++;
      expected = change.after;
    }
    const Change change = next_change(expected, rand, &serial);
    const std::set<std::string> left_before = names_beginning(dir_.path(), name + ".");
    g_autoptr(GSocketConnection) connection = connect_to(service->port());
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(send_text(connection, post(service->port(), kDevicePath,
                                           signed_by_the_administrator(change.operation))));
    g_usleep(static_cast<gulong>(
        g_rand_int_range(rand, 0, static_cast<gint32>(change_us / measured + 1))));
    const int status = service->terminate(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "wait status " << status << "\n"
        << service->stderr_text();
    const std::string answer = read_to_end(connection);
    const bool answered = !answer.empty();
    if (answered) {
      ASSERT_EQ(status_of(answer), 200u) << answer;
    }

    Users on_disk;
    ASSERT_TRUE(loads(users_, &on_disk));
    ASSERT_TRUE(has_mode_0600(users_));
    const bool is_new = on_disk == change.after;
    ASSERT_TRUE(is_new || on_disk == expected)
        << "neither the set before the change nor the set after it:\n"
        << describe(on_disk) << "before:\n"
        << describe(expected) << "after:\n"
        << describe(change.after);
    ASSERT_TRUE(is_new || !answered) << "answered before the new file was in place";
    const bool left = names_beginning(dir_.path(), name + ".") != left_before;
    tally.answered += answered ? 1 : 0;
    tally.after_rename += !answered && is_new ? 1 : 0;
    tally.during_write += !answered && !is_new && left ? 1 : 0;
    tally.before_any_write += !answered && !is_new && !left ? 1 : 0;

    // In force once started again: the set on disk, and not the other one.
    const Users &other = is_new ? expected : change.after;
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(expect_in_force(on_disk));
    for (const std::string &touched : change.touched) {
      auto in_force = on_disk.find(touched);
      auto not_in_force = other.find(touched);
      if (not_in_force != other.end() &&
          (in_force == on_disk.end() ||
           in_force->second.password != not_in_force->second.password)) {
        EXPECT_EQ(login_status(touched, not_in_force->second.password), 400u)
            << touched << " logs in with a password of the set not in force";
      }
    }
    ASSERT_NE(service->terminate(SIGKILL), -1);
    expected = on_disk;
  }
  std::cout << round << " kills: " << tally.answered << " after the answer, " << tally.after_rename
            << " after the new file was in place, " << tally.during_write
            << " while it was written (a temporary file left), " << tally.before_any_write
            << " before any write; " << names_beginning(dir_.path(), name + ".").size()
            << " temporary files left\n";
  RecordProperty("kills_in_a_change", tally.in_the_change());
}

// A kill during a write leaves GLib's temporary file (the users file's
// name and six characters) beside the users file, half written: the next
// start reads the users file alone, the next change writes a new file of
// its own, and the leftover is left as it was.
TEST_F(UsersFile, ALeftoverTemporaryFileDoesNotStopTheNextStart) {
  const std::string leftover = "[Operator]\nhalf:OnvifTest1";
  ASSERT_FALSE(dir_.write("users.Ab3dE9", leftover, 0600).empty());
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_NO_FATAL_FAILURE(expect_in_force(initial));
  const Users created = {{"OnvifTest1", User{"OnvifTest123", UserLevel::operator_}}};
  ASSERT_NO_FATAL_FAILURE(make(create_users(created)));
  Users on_disk;
  ASSERT_TRUE(loads(users_, &on_disk));
  Users after = initial;
  after.insert(created.begin(), created.end());
  EXPECT_EQ(on_disk, after);
  EXPECT_EQ(contents_of(dir_.path() + "/users.Ab3dE9"), leftover);
  EXPECT_EQ(login_status("half", "OnvifTest1"), 400u);
  end_service();
}

// ---- Edits by hand

enum class Edit {
  in_place,  // truncated and written again, as a shell's > does
  replaced,  // a new file renamed over it, as an editor saves
  // In place, the same size, and within the same tick of the file system's
  // clock as the service's own write: a kernel with coarse timestamps
  // gives it the very mtime of that write (restored here, to have the
  // tick on any kernel).
  in_place_within_the_same_tick,
};

struct EditCase {
  const char *name;
  Edit edit;
};

const EditCase kEdits[] = {
    {"in_place", Edit::in_place},
    {"replaced", Edit::replaced},
    {"in_place_within_the_same_tick", Edit::in_place_within_the_same_tick},
};

class UsersFileByHand : public UsersFile, public ::testing::WithParamInterface<EditCase> {
 protected:
  // Edits the file by hand, after the service's own write of it: user
  // "hand" is added, or (the same size) the password of OnvifTest1 is
  // changed. The users the file then holds.
  Users edit_by_hand() {
    const std::string written = contents_of(users_);
    std::string text;
    switch (GetParam().edit) {
      case Edit::in_place:
        text = written + "[User]\nhand:by-hand-1\n";
        write_in_place(users_, text);
        break;
      case Edit::replaced:
        text = written + "[User]\nhand:by-hand-1\n";
        EXPECT_FALSE(dir_.write("users.saved", text, 0600).empty());
        EXPECT_EQ(g_rename((dir_.path() + "/users.saved").c_str(), users_.c_str()), 0);
        break;
      case Edit::in_place_within_the_same_tick: {
        struct stat before;
        EXPECT_EQ(stat(users_.c_str(), &before), 0);
        text = written;
        const std::size_t at = text.find("OnvifTest1:OnvifTest123");
        EXPECT_NE(at, std::string::npos) << text;
        text.replace(at, 23, "OnvifTest1:OnvifTest321");
        write_in_place(users_, text);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        EXPECT_EQ(utimensat(AT_FDCWD, users_.c_str(), times, 0), 0) << g_strerror(errno);
        break;
      }
    }
    Users edited;
    EXPECT_TRUE(loads(users_, &edited));
    return edited;
  }
};

const Users kOnvifTest1 = {{"OnvifTest1", User{"OnvifTest123", UserLevel::operator_}}};
const Users kOnvifTest2 = {{"OnvifTest2", User{"OnvifTest123", UserLevel::user}}};

Users with(Users users, const Users &more) {
  users.insert(more.begin(), more.end());
  return users;
}

// An edit by hand and SIGHUP: the edit is in force, and the next change
// over ONVIF is made on top of it, the edit kept in the file.
TEST_P(UsersFileByHand, ReadAgainOnSighupIsInForceAndKeptByTheNextChange) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_NO_FATAL_FAILURE(make(create_users(kOnvifTest1)));
  const Users edited = edit_by_hand();
  ASSERT_NO_FATAL_FAILURE(sighup_and_wait_for_the_reload());
  ASSERT_NO_FATAL_FAILURE(expect_in_force(edited));
  ASSERT_NO_FATAL_FAILURE(make(create_users(kOnvifTest2)));
  Users on_disk;
  ASSERT_TRUE(loads(users_, &on_disk));
  EXPECT_EQ(on_disk, with(edited, kOnvifTest2));
  EXPECT_TRUE(has_mode_0600(users_));
  expect_in_force(with(edited, kOnvifTest2));
  end_service();
}

// An edit by hand the service has not read (no SIGHUP): a change over
// ONVIF would write the users in force over it and lose the edit. It is
// refused, env:Receiver / ter:Action, the file left byte for byte and the
// users in force as they were; after SIGHUP the same change is made.
TEST_P(UsersFileByHand, NotReadAgainIsRefusedWithActionAndLeftAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_NO_FATAL_FAILURE(make(create_users(kOnvifTest1)));
  const Users edited = edit_by_hand();
  const std::string by_hand = contents_of(users_);
  const std::string response = ask_service(signed_by_the_administrator(create_users(kOnvifTest2)));
  EXPECT_EQ(status_of(response), 500u) << response;
  EXPECT_EQ(fault_codes(response), (std::vector<std::string>{"env:Receiver", "ter:Action"}))
      << response;
  EXPECT_EQ(contents_of(users_), by_hand);
  ASSERT_NO_FATAL_FAILURE(expect_in_force(with(initial, kOnvifTest1)));
  EXPECT_EQ(login_status("OnvifTest2", "OnvifTest123"), 400u);

  ASSERT_NO_FATAL_FAILURE(sighup_and_wait_for_the_reload());
  ASSERT_NO_FATAL_FAILURE(make(create_users(kOnvifTest2)));
  Users on_disk;
  ASSERT_TRUE(loads(users_, &on_disk));
  EXPECT_EQ(on_disk, with(edited, kOnvifTest2));
  end_service();
}

INSTANTIATE_TEST_SUITE_P(Edits, UsersFileByHand, ::testing::ValuesIn(kEdits), by_name);

// ---- A folder the service cannot write

// The folder made read-only for the service, and writable again when it
// goes. Root writes anywhere a mode forbids: for root, a read-only bind
// mount of it in a mount namespace of the test's own, which the service
// started afterwards shares.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {}
  ~ReadOnlyFolder() {
    make_writable();
  }
  ReadOnlyFolder(const ReadOnlyFolder &) = delete;
  ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

  // Whether it is read-only now; *why says why not.
  bool make_read_only(std::string *why) {
    if (geteuid() != 0) {
      read_only_ = chmod(path_.c_str(), 0500) == 0;
      *why = read_only_ ? "" : std::string("chmod: ") + g_strerror(errno);
      return read_only_;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      *why = std::string("no mount namespace of the test's own: ") + g_strerror(errno);
      return false;
    }
    mounted_ = true;
    read_only_ =
        mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    *why = read_only_ ? "" : std::string("read-only remount: ") + g_strerror(errno);
    return read_only_;
  }

  void make_writable() {
    if (mounted_) {
      EXPECT_EQ(umount(path_.c_str()), 0) << g_strerror(errno);
      mounted_ = false;
    } else if (read_only_) {
      EXPECT_EQ(chmod(path_.c_str(), 0700), 0);
    }
    read_only_ = false;
  }

 private:
  std::string path_;
  bool mounted_ = false;
  bool read_only_ = false;
};

// The users file in a folder the service cannot write (a read-only
// directory): the change is refused with env:Receiver / ter:Action, and
// nothing changes, in the file or in force. Once the folder is writable
// again, the next change is made.
TEST_F(UsersFile, InAFolderItCannotWriteRefusesTheChangeAndChangesNothing) {
  const std::string folder = dir_.path() + "/locked";
  ASSERT_EQ(g_mkdir(folder.c_str(), 0700), 0);
  users_ = folder + "/users";
  ASSERT_TRUE(write_file(users_, std::string(kUser) + ":" + kPassword + "\n", 0600));
  const std::string before = contents_of(users_);
  ReadOnlyFolder locked(folder);
  std::string why;
  if (!locked.make_read_only(&why)) {
    GTEST_SKIP() << why;
  }
  ASSERT_NO_FATAL_FAILURE(start_service());
  for (const std::string &operation :
       {create_users(kOnvifTest1),
        set_user({{kUser, User{"OnvifTest321", UserLevel::administrator}}})}) {
    const std::string response = ask_service(signed_by_the_administrator(operation));
    EXPECT_EQ(status_of(response), 500u) << response;
    EXPECT_EQ(fault_codes(response), (std::vector<std::string>{"env:Receiver", "ter:Action"}))
        << response;
  }
  EXPECT_EQ(contents_of(users_), before);
  EXPECT_EQ(names_beginning(folder, "users."), std::set<std::string>{});
  ASSERT_NO_FATAL_FAILURE(expect_in_force(initial));
  EXPECT_EQ(login_status("OnvifTest1", "OnvifTest123"), 400u);
  EXPECT_EQ(login_status(kUser, "OnvifTest321"), 400u);

  locked.make_writable();
  ASSERT_NO_FATAL_FAILURE(make(create_users(kOnvifTest1)));
  Users on_disk;
  ASSERT_TRUE(loads(users_, &on_disk));
  EXPECT_EQ(on_disk, with(initial, kOnvifTest1));
  end_service();
}

}  // namespace
