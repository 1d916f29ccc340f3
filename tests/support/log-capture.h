// Records what the process logs through GLib, so that a test can assert the
// exact lines a call writes (level, domain and text) or that it writes none.
#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

struct LogRecord {
  bool has_domain = false;  // false: logged with no log domain (NULL)
  std::string domain;
  GLogLevelFlags level = G_LOG_LEVEL_MESSAGE;
  std::string message;
};

// While one exists, it receives every GLib message of level message and
// above, of every domain, and echoes it to stderr (which CTest shows when a
// test fails). Debug and info messages are left out. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogRecord> records() const;
  // Messages of exactly this level logged with no log domain.
  std::vector<std::string> messages(GLogLevelFlags level) const;
  void clear();

 private:
  static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                      gpointer self);
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  GLogFunc previous_handler_ = nullptr;
  gpointer previous_data_ = nullptr;
};

// For assertion messages: one line per record.
std::string describe(const std::vector<LogRecord> &records);
