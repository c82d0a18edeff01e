// The log sink that feeds the error-tracking scope: every record that reaches
// it becomes a breadcrumb, so a report sent later carries the recent log
// history of the process. It writes nothing to a terminal or a file.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <mutex>
#include <string>

#include "torvy/cli/sentry/breadcrumbs.h"

namespace torvy::cli::logging {

template <typename Mutex>
class sentry_sink : public spdlog::sinks::base_sink<Mutex> {
 protected:
  // Runs with the sink's mutex held.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    this->formatter_->format(msg, formatted);
    sentry::AddBreadcrumb({
        .type = "log",
        .message = std::string(formatted.data(), formatted.size()),
        .category = "log",
        .level = std::string(spdlog::level::to_string_view(msg.level).data(),
                             spdlog::level::to_string_view(msg.level).size()),
        // The record's own time, not the sink's, truncated to seconds.
        .timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                         msg.time.time_since_epoch())
                         .count(),
    });
  }

  void flush_() override {}
};

using sentry_sink_mt = sentry_sink<std::mutex>;

}  // namespace torvy::cli::logging
