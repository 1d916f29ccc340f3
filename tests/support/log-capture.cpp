#include "log-capture.h"

#include <cstdio>

LogCapture::LogCapture() {
  previous_handler_ = g_log_set_default_handler(&LogCapture::handler, this);
  previous_data_ = nullptr;
}

LogCapture::~LogCapture() {
  g_log_set_default_handler(previous_handler_, previous_data_);
}

void LogCapture::handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                         gpointer self) {
  const auto bare_level = static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK);
  if (bare_level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) {
    return;
  }
  std::fprintf(stderr, "[log %s level %d] %s\n", domain != nullptr ? domain : "(none)",
               static_cast<int>(bare_level), message);
  LogRecord record;
  record.has_domain = domain != nullptr;
  record.domain = domain != nullptr ? domain : "";
  record.level = bare_level;
  record.message = message != nullptr ? message : "";
  auto *capture = static_cast<LogCapture *>(self);
  std::lock_guard<std::mutex> lock(capture->mutex_);
  capture->records_.push_back(std::move(record));
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages(GLogLevelFlags level) const {
  std::vector<std::string> out;
  for (const LogRecord &record : records()) {
    if (!record.has_domain && record.level == level) {
      out.push_back(record.message);
    }
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

std::string describe(const std::vector<LogRecord> &records) {
  std::string out;
  for (const LogRecord &record : records) {
    out += "  [" + (record.has_domain ? record.domain : std::string("(none)")) + " level " +
           std::to_string(static_cast<int>(record.level)) + "] " + record.message + "\n";
  }
  return out.empty() ? "  (nothing logged)\n" : out;
}
