// SPDX-License-Identifier: Apache-2.0
// bus-host: a stand-in for the process that loads the library (a GLib web
// service), driven line by line over stdin, so that a test can watch what
// becomes of such a process when the system bus goes away under the shared
// connection. It answers one line per command on stdout.
//
//   bus-host [--hold] [--iterate] [--reconnect]
//     --hold       take a reference of its own to the shared system-bus
//                  connection at start, as a service that uses the bus does
//     --iterate    run a main loop on the default main context (the one
//                  current when the connection is made), reading commands
//                  from it; without it the context is never iterated
//     --reconnect  with --hold: what a host should do. Exit-on-close off on
//                  its reference, on "closed" it drops the reference, and
//                  before its next call it takes the connection again (a
//                  new one, once the bus is back) in the same way
//
// Commands and answers:
//   call         "call R TEXT": focus_stop(1)'s result and the warnings and
//                criticals it logged ("-" for none; a warning without a log
//                domain as its text, any other line as "[DOMAIN LEVEL] TEXT",
//                lines joined by " | ")
//   status       "status R TEXT": the same for motorized_focus_status(1)
//   probe        "probe R TEXT": the same for
//                ws_imaging_focus_motorized_supported()
//   threads      "threads NAME ...": the names of the process's threads, sorted
//   fork         waits until its other threads are quiet, then forks; the
//                child makes a D-Bus call (focus_stop(1)), an
//                optics-library call (opticsd_supported(1)) and a
//                status-cache read (focus_auto_get(1)), answers
//                "child call R MS TEXT | optics R | cache R" (MS: how long
//                the D-Bus call took) and exits; then the parent answers
//                "forked STATUS" with the child's wait status. The child
//                dies with bus-host.
//   wait-closed  "closed" once the held connection is closed, or
//                "not-closed" after 10 s
//   iterate      dispatches what is pending on the default context; "iterated"
//   drop         drops the held reference; "dropped"
//   ping         "pong"
// Once the "closed" signal has been emitted it prints "closed-signal".
#include <gio/gio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "thread-names.h"
#include "wsfocus.h"

namespace {

GDBusConnection *held;
bool reconnect;
// The warnings and criticals of the command running; a GLib string, since
// GCC 12 reports a false overlap (-Wrestrict) in std::string assignments
// here.
GString *logged;
GMainLoop *loop;

void remember_line(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) == 0) {
    return;
  }
  if (logged->len > 0) {
    g_string_append(logged, " | ");
  }
  if (domain != nullptr || (level & G_LOG_LEVEL_WARNING) == 0) {
    g_string_append_printf(logged, "[%s %s] ", domain != nullptr ? domain : "-",
                           (level & G_LOG_LEVEL_WARNING) != 0 ? "WARNING" : "CRITICAL");
  }
  g_string_append(logged, message);
}

void answer(const std::string &line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Runs one library call and answers "NAME RESULT LINES".
void answer_call(const gchar *name, gboolean (*call)()) {
  g_string_truncate(logged, 0);
  const gboolean result = call();
  g_autofree gchar *reply =
      g_strdup_printf("%s %d %s", name, result, logged->len > 0 ? logged->str : "-");
  answer(reply);
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer) {
  answer("closed-signal");
  g_clear_object(&held);
}

// What each other thread of the process has done so far (its context
// switches, by thread id), or nothing while one of them is running or
// runnable.
std::optional<std::string> other_threads_activity() {
  std::string activity;
  g_autoptr(GDir) tasks = g_dir_open("/proc/self/task", 0, nullptr);
  if (tasks == nullptr) {
    return std::nullopt;
  }
  const std::string self = std::to_string(gettid());
  for (const gchar *task = g_dir_read_name(tasks); task != nullptr; task = g_dir_read_name(tasks)) {
    if (self == task) {
      continue;
    }
    g_autofree gchar *path = g_build_filename("/proc/self/task", task, "status", nullptr);
    g_autofree gchar *status = nullptr;
    if (!g_file_get_contents(path, &status, nullptr, nullptr)) {
      continue;  // the thread has just ended
    }
    g_auto(GStrv) lines = g_strsplit(status, "\n", -1);
    activity += task;
    for (gchar **line = lines; *line != nullptr; line++) {
      // "State:\tS (sleeping)"
      if (g_str_has_prefix(*line, "State:") && g_strchug(*line + 6)[0] != 'S') {
        return std::nullopt;
      }
      if (std::strstr(*line, "ctxt_switches:") != nullptr) {
        activity += std::string(" ") + *line;
      }
    }
    activity += "\n";
  }
  return activity;
}

// Waits (up to a bound) until every other thread sleeps and has not woken
// for a while. A thread that holds a lock at the fork holds it for good in
// the child: GLib's D-Bus worker still finishing the last reply would hang
// the child's call on its lock instead of the timeout the test measures.
void wait_until_other_threads_are_quiet() {
  constexpr gint64 kQuietUs = 100 * 1000;
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  std::optional<std::string> before = other_threads_activity();
  while (g_get_monotonic_time() < deadline) {
    g_usleep(kQuietUs);
    std::optional<std::string> now = other_threads_activity();
    if (before && now && *before == *now) {
      return;
    }
    before = std::move(now);
  }
}

// The child of "fork": one call of each kind, then its answer.
[[noreturn]] void run_forked_child() {
  g_string_truncate(logged, 0);
  const gint64 started = g_get_monotonic_time();
  const gboolean called = focus_stop(1);
  const gint64 elapsed_ms = (g_get_monotonic_time() - started) / 1000;
  g_autofree gchar *call_text = g_strdup(logged->len > 0 ? logged->str : "-");
  guint32 enabled = 0;
  g_autofree gchar *reply =
      g_strdup_printf("child call %d %" G_GINT64_FORMAT " %s | optics %d | cache %d", called,
                      elapsed_ms, call_text, opticsd_supported(1), focus_auto_get(1, &enabled));
  answer(reply);
  _exit(0);
}

// Takes the shared connection, as a host does before it calls the library.
bool take_connection(GError **error) {
  held = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (held == nullptr) {
    return false;
  }
  if (reconnect) {
    g_dbus_connection_set_exit_on_close(held, FALSE);
    g_signal_connect(held, "closed", G_CALLBACK(on_closed), nullptr);
  }
  return true;
}

// Runs one command; false for an unknown one.
bool run(const std::string &command) {
  if (command == "call") {
    if (reconnect && held == nullptr) {
      // Fails while the bus is away; the library's call then fails too.
      g_autoptr(GError) error = nullptr;
      take_connection(&error);
    }
    answer_call("call", [] { return focus_stop(1); });
  } else if (command == "status") {
    answer_call("status", [] {
      gdouble position = 0.0;
      WsImagingFocusMoveStatus status = WS_IMAGING_FOCUS_STATUS_IDLE;
      return motorized_focus_status(1, &position, &status);
    });
  } else if (command == "probe") {
    answer_call("probe", [] { return ws_imaging_focus_motorized_supported(); });
  } else if (command == "threads") {
    std::string line = "threads";
    for (const std::string &name : thread_names()) {
      line += " " + name;
    }
    answer(line);
  } else if (command == "fork") {
    wait_until_other_threads_are_quiet();
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
      // A child stuck for good must not outlive the test: it holds the
      // test's stderr, which the test runner waits on.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) {
        _exit(1);
      }
      run_forked_child();
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    answer("forked " + std::to_string(child > 0 ? status : -1));
  } else if (command == "wait-closed") {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (held != nullptr && !g_dbus_connection_is_closed(held) &&
           g_get_monotonic_time() < deadline) {
      g_usleep(2000);
    }
    answer(held != nullptr && g_dbus_connection_is_closed(held) ? "closed" : "not-closed");
  } else if (command == "iterate") {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    answer("iterated");
  } else if (command == "drop") {
    g_clear_object(&held);
    answer("dropped");
  } else if (command == "ping") {
    answer("pong");
  } else {
    return false;
  }
  return true;
}

gboolean on_command(GIOChannel *channel, GIOCondition, gpointer) {
  g_autofree gchar *line = nullptr;
  gsize terminator = 0;
  if (g_io_channel_read_line(channel, &line, nullptr, &terminator, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  line[terminator] = '\0';
  if (!run(line)) {
    answer(std::string("unknown ") + line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
  // Never outlive the test that drives it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  gboolean hold = FALSE;
  gboolean iterate = FALSE;
  gboolean reconnect_option = FALSE;
  const GOptionEntry entries[] = {
      {"hold", 0, 0, G_OPTION_ARG_NONE, &hold, "Hold a reference to the shared connection",
       nullptr},
      {"iterate", 0, 0, G_OPTION_ARG_NONE, &iterate, "Run the default main context", nullptr},
      {"reconnect", 0, 0, G_OPTION_ARG_NONE, &reconnect_option,
       "Exit-on-close off, drop on close, take again", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) options = g_option_context_new("- a host of the focus library");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(options, &argc, &argv, &error)) {
    g_printerr("bus-host: %s\n", error->message);
    return 2;
  }
  logged = g_string_new(nullptr);
  g_log_set_default_handler(remember_line, nullptr);
  reconnect = hold && reconnect_option;
  if (hold && !take_connection(&error)) {
    g_printerr("bus-host: %s\n", error->message);
    return 1;
  }
  answer("ready");

  if (iterate) {
    loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel *input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, nullptr);
    g_io_channel_unref(input);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  } else {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
      buffer[std::strcspn(buffer, "\n")] = '\0';
      if (!run(buffer)) {
        answer(std::string("unknown ") + buffer);
      }
    }
  }
  g_clear_object(&held);
  g_string_free(logged, TRUE);
  return 0;
}
