// Test helper: captures what the default spdlog logger writes while alive.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace torvy::base {

// Any thread may log (request handlers, worker pools, background senders)
// while the test reads text(): the sink is locked for both.
class LogCapture {
 public:
  // The default pattern is level, function name and message, e.g.
  // "warning TryInRange Range: x is not valid".
  explicit LogCapture(const std::string& pattern = "%l %! %v")
      : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    sink_->set_pattern(pattern);
    logger_ = std::make_shared<spdlog::logger>("capture", sink_);
    logger_->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger_);
  }
  ~LogCapture() {
    // Code logs through the raw default logger, so a thread that fetched it
    // just before the swap may still be writing through it: never freed.
    static std::mutex retired_mutex;
    static auto* retired = new std::vector<std::shared_ptr<spdlog::logger>>();
    spdlog::set_default_logger(previous_);
    std::lock_guard lock(retired_mutex);
    retired->push_back(std::move(logger_));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // One line per record.
  std::string text() const { return sink_->text(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      spdlog::memory_buf_t line;
      formatter_->format(message, line);
      text_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace torvy::base
