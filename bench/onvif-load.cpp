// wsfocus-onvif under load: the real service (this build's program) on
// loopback, driven by many concurrent authenticated clients, beside the same
// library calls made in this process.
//
//   onvif-load --backend=motorized|optics|ptz [--duration=SECONDS]
//              [--connections=1,8,64] [--keep-alive=on,off] [--service=PATH]
//
// One backend situation per process (bench/situation.h): the private bus,
// the simulator or stand-in, and this process holding the system bus; the
// service, started after it, holds the bus of its own as it always does.
//
// The client. One thread per connection, each with a blocking GSocket and a
// fixed request writer: the request is one write of headers and body, the
// answer is read by its Content-Length. libsoup's client would parse and
// queue much more per request than the service's answer needs, and its cost
// would sit in the very process that has to stay out of the way; this one
// costs a few microseconds a request beside the signing. Every request is
// signed anew (16 random nonce bytes, Created now, SHA-1 digest) before its
// clock starts: its latency is the service's, its rate includes the signing.
// Keep-alive off: every request opens a connection, sends Connection: close
// and reads to the end; its latency includes the connect.
//
// What is counted: a request whose clock started inside the measured window
// and ended before the window did (a warm-up of a tenth of it comes first).
// Answers: the operation's response (a success), the service's "too many
// library calls in progress" ter:Action fault (busy: expected only beyond its
// 32 workers), or anything else, an unexpected fault (HTTP error, other
// fault, a broken connection), whose first text goes to stderr.
//
// The in-process figure: onvif::call_library() with the job the service
// makes for the request (GetStatus: ws_imaging_get_focus_status; Move:
// ws_imaging_get_focus_move_options, then ws_imaging_focus_move), the same
// functions the service's workers call, from min(connections, 32) threads,
// as many as the service can have inside the library at once.
//
// Output, tab-separated, one line a result:
//   service  operation backend connections keepalive requests_per_s p50_us
//            p99_us busy_faults unexpected_faults inprocess_threads
//            inprocess_per_s inprocess_p50_us inprocess_p99_us ratio_p50
//   cpu      operation backend connections keepalive process main_pct
//            gdbus_pct other_pct   (CPU of each process during the run,
//            split into its main thread, its GDBus thread and all others;
//            keepalive "in-process" for the in-process runs, connections
//            their threads, process "client" this one)
// The exit status is 1 if any unexpected fault was seen, or if the service
// did not end with status 0 on SIGTERM; what it logged is copied to stderr.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "numbers.h"
#include "service.h"
#include "situation.h"
#include "temp-dir.h"
#include "username-token.h"
#include "wsfocus.h"

namespace {

constexpr char kUser[] = "load";
constexpr char kPassword[] = "pw-for-the-load-run";
// The service's worker bound (onvif/main.cpp).
constexpr int kWorkers = 32;
constexpr int kReadyMs = 10000;
constexpr int kSocketTimeoutS = 30;
constexpr char kBusyText[] = "too many library calls in progress";

const onvif::LibraryCalls kLibrary = {
    ws_imaging_get_focus_move_options, ws_imaging_focus_move, ws_imaging_focus_stop,
    ws_imaging_get_focus_status,       ws_imaging_focus_auto, ws_imaging_focus_get_auto,
    ws_imaging_focus_set_auto,
};

enum class Operation { get_status, move };

const char *operation_name(Operation operation) {
  return operation == Operation::get_status ? "GetStatus" : "Move";
}

// The two absolute positions moves alternate between: a quarter and three
// quarters into the range the camera announces, so that no move leaves it.
struct Targets {
  float low = 0;
  float high = 0;
  float at(guint64 i) const {
    return (i & 1) != 0 ? high : low;
  }
};

// ---- Timing

struct Window {
  gint64 start_us = 0;  // monotonic
  gint64 end_us = 0;
};

// Latencies (µs) of the counted requests, and the answers that were no
// success.
struct Tally {
  std::vector<gint64> latencies_us;
  guint64 busy = 0;
  guint64 unexpected = 0;
  std::string first_unexpected;

  void add(const Tally &other) {
    latencies_us.insert(latencies_us.end(), other.latencies_us.begin(), other.latencies_us.end());
    busy += other.busy;
    unexpected += other.unexpected;
    if (first_unexpected.empty()) {
      first_unexpected = other.first_unexpected;
    }
  }
};

struct Figures {
  double per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Figures figures_of(std::vector<gint64> latencies_us, const Window &window) {
  Figures out;
  if (latencies_us.empty()) {
    return out;
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  const std::size_t n = latencies_us.size();
  out.per_s = static_cast<double>(n) * 1e6 / static_cast<double>(window.end_us - window.start_us);
  out.p50_us = static_cast<double>(latencies_us[(n - 1) / 2]);
  out.p99_us = static_cast<double>(latencies_us[std::min(n - 1, n * 99 / 100)]);
  return out;
}

Window window_from_now(double duration_s) {
  const gint64 now = g_get_monotonic_time();
  const auto duration_us = static_cast<gint64>(duration_s * 1e6);
  return {now + duration_us / 10, now + duration_us / 10 + duration_us};
}

// Runs body(thread, i, tally) again and again on each of threads threads
// until the window ends; body returns when its request or call began, and
// its latency goes into the tally if it lies within the window.
template <typename Body>
Tally run_threads(int threads, const Window &window, Body body) {
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      Tally &tally = tallies[static_cast<std::size_t>(t)];
      for (guint64 i = 0;; ++i) {
        gint64 began = 0;
        const bool succeeded = body(t, i, &tally, &began);
        const gint64 ended = g_get_monotonic_time();
        if (ended >= window.end_us) {
          break;
        }
        if (succeeded && began >= window.start_us) {
          tally.latencies_us.push_back(ended - began);
        }
      }
    });
  }
  Tally all;
  for (std::size_t t = 0; t < running.size(); ++t) {
    running[t].join();
    all.add(tallies[t]);
  }
  return all;
}

// ---- In-process

onvif::LibraryJob job_for(Operation operation, const Targets &targets, guint64 i) {
  onvif::LibraryJob job;
  job.camera = 1;
  if (operation == Operation::move) {
    job.kind = onvif::JobKind::move;
    job.move_kind = WS_IMAGING_FOCUS_MOVE_ABSOLUTE;
    job.move_value = targets.at(i);
  } else {
    job.kind = onvif::JobKind::get_status;
  }
  return job;
}

Tally run_in_process(Operation operation, const Targets &targets, int threads,
                     const Window &window) {
  return run_threads(threads, window, [&](int, guint64 i, Tally *tally, gint64 *began) {
    const onvif::LibraryJob job = job_for(operation, targets, i);
    *began = g_get_monotonic_time();
    const onvif::LibraryOutcome outcome = onvif::call_library(job, kLibrary);
    if (outcome.failed) {
      tally->unexpected++;
      if (tally->first_unexpected.empty()) {
        tally->first_unexpected = "in-process: " + outcome.fault.reason;
      }
    }
    return !outcome.failed;
  });
}

// ---- The service

void die_with_this_process(gpointer) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// One line from fd within timeout_ms.
bool read_line(int fd, std::string *line, int timeout_ms) {
  const gint64 deadline = g_get_monotonic_time() + timeout_ms * 1000LL;
  while (line->empty() || line->back() != '\n') {
    pollfd poller{fd, POLLIN, 0};
    const int left_ms = static_cast<int>((deadline - g_get_monotonic_time()) / 1000);
    char c = 0;
    if (left_ms <= 0 || poll(&poller, 1, left_ms) <= 0 || read(fd, &c, 1) != 1) {
      return false;
    }
    *line += c;
  }
  line->pop_back();
  return true;
}

// The running service, ended (SIGTERM, then waited for) when destroyed.
struct Service {
  GSubprocess *process = nullptr;
  int port = 0;
  std::string stderr_path;

  ~Service() {
    stop();
  }

  // SIGTERM, then waits; whether it ended as it should (status 0), with
  // what it wrote to stderr copied to ours.
  bool stop() {
    if (process == nullptr) {
      return true;
    }
    g_subprocess_send_signal(process, SIGTERM);
    g_subprocess_wait(process, nullptr, nullptr);
    const bool clean =
        g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0;
    g_clear_object(&process);
    g_autofree gchar *log = nullptr;
    if (g_file_get_contents(stderr_path.c_str(), &log, nullptr, nullptr) && *log != '\0') {
      std::fprintf(stderr, "onvif-load: the service wrote:\n%s", log);
    }
    if (!clean) {
      std::fprintf(stderr, "onvif-load: the service did not end with status 0 on SIGTERM\n");
    }
    return clean;
  }

  bool start(const std::string &program, const std::string &users, const std::string &log) {
    stderr_path = log;
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    g_subprocess_launcher_set_stderr_file_path(launcher, log.c_str());
    g_subprocess_launcher_set_child_setup(launcher, die_with_this_process, nullptr, nullptr);
    g_autoptr(GError) error = nullptr;
    process = g_subprocess_launcher_spawn(launcher, &error, program.c_str(), "--users",
                                          users.c_str(), "--port", "0", nullptr);
    if (process == nullptr) {
      std::fprintf(stderr, "onvif-load: cannot start %s: %s\n", program.c_str(), error->message);
      return false;
    }
    const int out =
        g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(process)));
    std::string line;
    const char prefix[] = "wsfocus-onvif: listening on http://127.0.0.1:";
    if (!read_line(out, &line, kReadyMs) || line.rfind(prefix, 0) != 0) {
      std::fprintf(stderr, "onvif-load: no ready line from the service (got '%s')\n", line.c_str());
      return false;
    }
    port = std::atoi(line.c_str() + std::strlen(prefix));
    return port > 0;
  }

  pid_t pid() const {
    const char *id = g_subprocess_get_identifier(process);
    return id != nullptr ? static_cast<pid_t>(std::atoi(id)) : 0;
  }
};

// ---- The client

std::string operation_body(Operation operation, const Targets &targets, guint64 i) {
  if (operation == Operation::get_status) {
    return "<GetStatus xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">"
           "<VideoSourceToken>VideoSource_1</VideoSourceToken></GetStatus>";
  }
  return std::string(
             "<Move xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">"
             "<VideoSourceToken>VideoSource_1</VideoSourceToken><Focus>"
             "<Absolute xmlns=\"http://www.onvif.org/ver10/schema\"><Position>") +
         onvif::format_xs_float(targets.at(i)) + "</Position></Absolute></Focus></Move>";
}

std::string signed_request(int port, Operation operation, const Targets &targets, guint64 i,
                           bool keep_alive) {
  const std::string body =
      std::string("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>") +
      username_token(kUser, kPassword) + "</s:Header><s:Body>" +
      operation_body(operation, targets, i) + "</s:Body></s:Envelope>";
  return "POST /onvif/imaging_service HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + (keep_alive ? "" : "\r\nConnection: close") + "\r\n\r\n" +
         body;
}

GSocket *connect_to(int port, std::string *error_text) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocket) socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  g_autoptr(GSocketAddress) address =
      g_inet_socket_address_new(loopback, static_cast<guint16>(port));
  if (socket == nullptr || !g_socket_connect(socket, address, nullptr, &error)) {
    *error_text = std::string("connect: ") + error->message;
    return nullptr;
  }
  g_socket_set_timeout(socket, kSocketTimeoutS);
  g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  return static_cast<GSocket *>(g_steal_pointer(&socket));
}

// One answer: status, body, and whether the server will close.
struct Answer {
  unsigned status = 0;
  std::string body;
  bool closes = false;
};

// The status, Content-Length and Connection: close of an answer's head
// (its lines, each ending in CRLF); false with the reason if it has no
// status or length.
bool read_head(const std::string &head, Answer *answer, std::size_t *length,
               std::string *error_text) {
  g_autofree gchar *lower = g_ascii_strdown(head.c_str(), static_cast<gssize>(head.size()));
  const char *field = std::strstr(lower, "\r\ncontent-length:");
  if (std::sscanf(head.c_str(), "HTTP/1.1 %u", &answer->status) != 1 || field == nullptr) {
    *error_text = "an answer without status or Content-Length: " + head;
    return false;
  }
  *length = std::strtoul(field + std::strlen("\r\ncontent-length:"), nullptr, 10);
  answer->closes = std::strstr(lower, "\r\nconnection: close\r\n") != nullptr;
  return true;
}

// Sends request and reads its answer by Content-Length; with until_end,
// reads on until the server closes.
bool exchange(GSocket *socket, const std::string &request, bool until_end, Answer *answer,
              std::string *error_text) {
  g_autoptr(GError) error = nullptr;
  gsize sent = 0;
  while (sent < request.size()) {
    const gssize n =
        g_socket_send(socket, request.data() + sent, request.size() - sent, nullptr, &error);
    if (n <= 0) {
      *error_text = std::string("send: ") + (error != nullptr ? error->message : "closed");
      return false;
    }
    sent += static_cast<gsize>(n);
  }
  std::string text;
  std::size_t body_start = std::string::npos;
  std::size_t length = 0;
  char buffer[16384];
  while (body_start == std::string::npos || text.size() < body_start + length || until_end) {
    const gssize n = g_socket_receive(socket, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      *error_text = std::string("receive: ") + error->message;
      return false;
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    const std::size_t head_end =
        body_start == std::string::npos ? text.find("\r\n\r\n") : std::string::npos;
    if (head_end != std::string::npos) {
      if (!read_head(text.substr(0, head_end + 2), answer, &length, error_text)) {
        return false;
      }
      body_start = head_end + 4;
    }
  }
  if (body_start == std::string::npos || text.size() < body_start + length) {
    *error_text = "the connection closed before the answer's end";
    return false;
  }
  answer->body = text.substr(body_start, length);
  return true;
}

struct ClientRun {
  int port = 0;
  Operation operation = Operation::get_status;
  Targets targets;
  bool keep_alive = true;
};

// One connection's worth of client: its socket, kept between requests when
// keep-alive is on.
struct Connection {
  GSocket *socket = nullptr;
  ~Connection() {
    g_clear_object(&socket);
  }
};

bool client_request(const ClientRun &run, Connection *connection, guint64 i, Tally *tally,
                    gint64 *began) {
  const std::string request =
      signed_request(run.port, run.operation, run.targets, i, run.keep_alive);
  *began = g_get_monotonic_time();
  std::string error_text;
  Answer answer;
  if (connection->socket == nullptr) {
    connection->socket = connect_to(run.port, &error_text);
  }
  const bool exchanged =
      connection->socket != nullptr &&
      exchange(connection->socket, request, !run.keep_alive, &answer, &error_text);
  if (!exchanged || !run.keep_alive || answer.closes) {
    g_clear_object(&connection->socket);
  }
  const char *response =
      run.operation == Operation::get_status ? "GetStatusResponse" : "MoveResponse";
  if (exchanged && answer.status == 200 && answer.body.find(response) != std::string::npos) {
    return true;
  }
  if (exchanged && answer.status == 500 && answer.body.find(kBusyText) != std::string::npos) {
    tally->busy++;
    return false;
  }
  tally->unexpected++;
  if (tally->first_unexpected.empty()) {
    tally->first_unexpected =
        exchanged ? "HTTP " + std::to_string(answer.status) + ": " + answer.body : error_text;
  }
  return false;
}

Tally run_clients(const ClientRun &run, int connections, const Window &window) {
  std::vector<Connection> sockets(static_cast<std::size_t>(connections));
  return run_threads(connections, window, [&](int t, guint64 i, Tally *tally, gint64 *began) {
    return client_request(run, &sockets[static_cast<std::size_t>(t)], i, tally, began);
  });
}

// ---- CPU of the processes taking part

// Clock ticks of one thread or process: utime + stime of its stat file.
guint64 ticks_of(const std::string &stat_path, std::string *comm) {
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents(stat_path.c_str(), &text, nullptr, nullptr)) {
    return 0;
  }
  const char *open = std::strchr(text, '(');
  const char *close = std::strrchr(text, ')');
  if (open == nullptr || close == nullptr) {
    return 0;
  }
  if (comm != nullptr) {
    comm->assign(open + 1, close);
  }
  // After ") ": state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime.
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return 0;
  }
  return utime + stime;
}

pid_t parent_of(pid_t pid) {
  g_autofree gchar *text = nullptr;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) {
    return 0;
  }
  const char *close = std::strrchr(text, ')');
  int parent = 0;
  return close != nullptr && std::sscanf(close + 2, "%*c %d", &parent) == 1 ? parent : 0;
}

// This process and every process it started, directly or not.
std::vector<pid_t> process_family() {
  std::vector<pid_t> family = {getpid()};
  g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
  std::map<pid_t, pid_t> parents;
  for (const gchar *name = g_dir_read_name(proc); name != nullptr; name = g_dir_read_name(proc)) {
    if (g_ascii_isdigit(name[0])) {
      const auto pid = static_cast<pid_t>(std::atoi(name));
      parents[pid] = parent_of(pid);
    }
  }
  for (std::size_t i = 0; i < family.size(); ++i) {
    for (const auto &[pid, parent] : parents) {
      if (parent == family[i]) {
        family.push_back(pid);
      }
    }
  }
  return family;
}

// Per process (its name): ticks of its main thread, its GDBus thread and all
// the others.
struct Ticks {
  guint64 main = 0;
  guint64 gdbus = 0;
  guint64 other = 0;
};
struct CpuSnapshot {
  gint64 at_us = 0;  // monotonic
  std::map<std::string, Ticks> processes;
};

CpuSnapshot cpu_snapshot(const std::vector<pid_t> &family) {
  CpuSnapshot snapshot;
  snapshot.at_us = g_get_monotonic_time();
  for (pid_t pid : family) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string name;
    ticks_of(base + "/stat", &name);
    if (pid == getpid()) {
      name = "client";
    }
    Ticks &ticks = snapshot.processes[name];
    // The process's own file counts the threads that have ended too (the
    // client's of the run before, a pool's retired workers).
    const guint64 total = ticks_of(base + "/stat", nullptr);
    guint64 main = 0;
    guint64 gdbus = 0;
    g_autoptr(GDir) tasks = g_dir_open((base + "/task").c_str(), 0, nullptr);
    for (const gchar *tid = tasks != nullptr ? g_dir_read_name(tasks) : nullptr; tid != nullptr;
         tid = g_dir_read_name(tasks)) {
      std::string comm;
      const guint64 used = ticks_of(base + "/task/" + tid + "/stat", &comm);
      if (std::atoi(tid) == pid) {
        main += used;
      } else if (comm == "gdbus") {
        gdbus += used;
      }
    }
    ticks.main += main;
    ticks.gdbus += gdbus;
    ticks.other += total - std::min(total, main + gdbus);
  }
  return snapshot;
}

// ---- Running it all

struct Options {
  SituationOptions situation;
  double duration_s = 2.0;
  std::vector<int> connections = {1, 8, 64};
  std::vector<bool> keep_alive = {true, false};
  std::string service = WSFOCUS_ONVIF;
};

bool parse_list(const std::string &text, std::vector<int> *numbers) {
  numbers->clear();
  g_auto(GStrv) items = g_strsplit(text.c_str(), ",", -1);
  for (gchar **item = items; *item != nullptr; ++item) {
    gchar *end = nullptr;
    const gint64 n = g_ascii_strtoll(*item, &end, 10);
    if (**item == '\0' || *end != '\0' || n < 1 || n > 1024) {
      return false;
    }
    numbers->push_back(static_cast<int>(n));
  }
  return !numbers->empty();
}

bool parse_options(int argc, char **argv, Options *options) {
  for (int arg = 1; arg < argc; ++arg) {
    const std::string option = argv[arg];
    auto value_of = [&](const char *name, std::string *value) {
      const std::string prefix = std::string(name) + "=";
      if (option.rfind(prefix, 0) != 0) {
        return false;
      }
      *value = option.substr(prefix.size());
      return true;
    };
    std::string value;
    if (value_of("--duration", &value)) {
      gchar *end = nullptr;
      options->duration_s = g_ascii_strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(options->duration_s >= 0.01) ||
          options->duration_s > 600) {
        return false;
      }
    } else if (value_of("--connections", &value)) {
      if (!parse_list(value, &options->connections)) {
        return false;
      }
    } else if (value_of("--keep-alive", &value)) {
      options->keep_alive.clear();
      g_auto(GStrv) items = g_strsplit(value.c_str(), ",", -1);
      for (gchar **item = items; *item != nullptr; ++item) {
        if (g_strcmp0(*item, "on") != 0 && g_strcmp0(*item, "off") != 0) {
          return false;
        }
        options->keep_alive.push_back(g_strcmp0(*item, "on") == 0);
      }
      if (options->keep_alive.empty()) {
        return false;
      }
    } else if (value_of("--service", &value)) {
      options->service = value;
    } else if (option.rfind("--bus=", 0) == 0 ||
               !parse_situation_option(option, &options->situation)) {
      return false;  // the bus is always held, by the service and by this process
    }
  }
  return options->situation.backend_given;
}

bool read_targets(Targets *targets) {
  WsImagingFocusMoveOptions options{};
  if (!ws_imaging_get_focus_move_options(&options, 1) || options.absolute_supported == 0) {
    std::fprintf(stderr, "onvif-load: the camera offers no absolute move\n");
    return false;
  }
  const float span = options.absolute_max - options.absolute_min;
  targets->low = options.absolute_min + span / 4;
  targets->high = options.absolute_min + span * 3 / 4;
  return true;
}

void report_unexpected(const char *where, const Tally &tally) {
  if (tally.unexpected != 0) {
    std::fprintf(stderr, "onvif-load: %s: %llu unexpected answers; the first: %s\n", where,
                 static_cast<unsigned long long>(tally.unexpected), tally.first_unexpected.c_str());
  }
}

// Runs load() (which returns its Tally) while a thread reads the CPU of
// family at the start and at the end of window.
template <typename Load>
Tally sampled(const std::vector<pid_t> &family, const Window &window, CpuSnapshot *before,
              CpuSnapshot *after, Load load) {
  std::thread sampler([&] {
    for (auto [at, snapshot] : {std::pair{window.start_us, before}, {window.end_us, after}}) {
      g_usleep(static_cast<gulong>(std::max<gint64>(0, at - g_get_monotonic_time())));
      *snapshot = cpu_snapshot(family);
    }
  });
  Tally tally = load();
  sampler.join();
  return tally;
}

// The cpu rows of one run: each process's share of a CPU in percent.
void print_cpu(const std::string &run, const CpuSnapshot &before, const CpuSnapshot &after) {
  const double ticks_per_s = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double seconds = static_cast<double>(after.at_us - before.at_us) / 1e6;
  auto percent = [&](guint64 later, guint64 earlier) {
    return later >= earlier ? static_cast<double>(later - earlier) * 100.0 / ticks_per_s / seconds
                            : 0.0;
  };
  for (const auto &[name, ticks] : after.processes) {
    const auto found = before.processes.find(name);
    const Ticks earlier = found != before.processes.end() ? found->second : Ticks{};
    std::printf("cpu\t%s\t%s\t%.0f\t%.0f\t%.0f\n", run.c_str(), name.c_str(),
                percent(ticks.main, earlier.main), percent(ticks.gdbus, earlier.gdbus),
                percent(ticks.other, earlier.other));
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: onvif-load --backend=motorized|optics|ptz [--duration=SECONDS] "
                 "[--connections=1,8,64] [--keep-alive=on,off] [--service=PATH]\n");
    return 2;
  }
  // A client that writes to a connection the service has just closed.
  std::signal(SIGPIPE, SIG_IGN);
  const CameraBackend backend = options.situation.backend;
  const char *backend_text = backend_name(backend);

  Situation situation;
  if (!situation.start(backend, true)) {
    return 1;
  }
  situation.stop_monitoring();
  Targets targets;
  if (!read_targets(&targets)) {
    return 1;
  }
  bool clean = true;
  const Operation operations[] = {Operation::get_status, Operation::move};

  // In-process first, one figure per thread count.
  std::vector<pid_t> family = process_family();
  std::map<std::pair<Operation, int>, Figures> in_process;
  for (Operation operation : operations) {
    for (int connections : options.connections) {
      const int threads = std::min(connections, kWorkers);
      if (in_process.count({operation, threads}) != 0) {
        continue;
      }
      std::fprintf(stderr, "onvif-load: %s %s in-process, %d threads\n", backend_text,
                   operation_name(operation), threads);
      const Window window = window_from_now(options.duration_s);
      CpuSnapshot before;
      CpuSnapshot after;
      const Tally tally = sampled(family, window, &before, &after, [&] {
        return run_in_process(operation, targets, threads, window);
      });
      print_cpu(std::string(operation_name(operation)) + "\t" + backend_text + "\t" +
                    std::to_string(threads) + "\tin-process",
                before, after);
      report_unexpected("in-process", tally);
      clean = clean && tally.unexpected == 0;
      in_process[{operation, threads}] = figures_of(tally.latencies_us, window);
    }
  }

  TempDir dir("onvif-load-XXXXXX");
  const std::string users = dir.write("users", std::string(kUser) + ":" + kPassword + "\n", 0600);
  Service service;
  if (users.empty() || !service.start(options.service, users, dir.path() + "/service.err")) {
    return 1;
  }
  // The service's first library call runs the probes: not timed.
  {
    Connection first;
    Tally tally;
    gint64 began = 0;
    if (!client_request({service.port, Operation::get_status, targets, true}, &first, 0, &tally,
                        &began)) {
      report_unexpected("the first request", tally);
      return 1;
    }
  }
  family = process_family();

  for (Operation operation : operations) {
    for (int connections : options.connections) {
      for (bool keep_alive : options.keep_alive) {
        std::fprintf(stderr, "onvif-load: %s %s, %d connections, keep-alive %s\n", backend_text,
                     operation_name(operation), connections, keep_alive ? "on" : "off");
        const ClientRun run = {service.port, operation, targets, keep_alive};
        const Window window = window_from_now(options.duration_s);
        CpuSnapshot before;
        CpuSnapshot after;
        const Tally tally = sampled(family, window, &before, &after,
                                    [&] { return run_clients(run, connections, window); });
        report_unexpected("the service", tally);
        clean = clean && tally.unexpected == 0;
        const Figures measured = figures_of(tally.latencies_us, window);
        const int threads = std::min(connections, kWorkers);
        const Figures &direct = in_process[{operation, threads}];
        std::printf(
            "service\t%s\t%s\t%d\t%s\t%.0f\t%.0f\t%.0f\t%llu\t%llu\t%d\t%.0f\t%.1f\t%.1f\t%.2f\n",
            operation_name(operation), backend_text, connections, keep_alive ? "on" : "off",
            measured.per_s, measured.p50_us, measured.p99_us,
            static_cast<unsigned long long>(tally.busy),
            static_cast<unsigned long long>(tally.unexpected), threads, direct.per_s, direct.p50_us,
            direct.p99_us, direct.p50_us > 0 ? measured.p50_us / direct.p50_us : 0.0);
        print_cpu(std::string(operation_name(operation)) + "\t" + backend_text + "\t" +
                      std::to_string(connections) + "\t" + (keep_alive ? "on" : "off"),
                  before, after);
        std::fflush(stdout);
      }
    }
  }
  clean = service.stop() && clean;
  return clean ? 0 : 1;
}
