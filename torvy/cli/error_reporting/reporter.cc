#include "torvy/cli/error_reporting/reporter.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "torvy/base/net/http_request.h"
#include "torvy/base/version/build_version.h"
#include "torvy/cli/logging/masking.h"

namespace torvy::cli::error_reporting {
namespace {

#define REPORTER_LOG(severity, ...)                                         \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::severity, \
                     __VA_ARGS__)

std::string NowText() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::time_point_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now()));
}

void AppendItem(std::string& body, const nlohmann::json& header,
                std::string_view payload) {
  body += header.dump();
  body += '\n';
  body += payload;
  body += '\n';
}

}  // namespace

nlohmann::json MaskEvent(nlohmann::json event) {
  if (event.is_string()) {
    return logging::MaskReportText(event.get<std::string>());
  }
  if (event.is_structured()) {
    for (auto& value : event) value = MaskEvent(std::move(value));
  }
  return event;
}

std::optional<std::string> ReadAttachment(const Attachment& attachment) {
  const int fd = ::open(attachment.path.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const auto size = static_cast<size_t>(status.st_size);
    bool cut_head = false;
    if (size > kMaxAttachmentBytes && attachment.keep_tail) {
      ::lseek(fd, static_cast<off_t>(size - kMaxAttachmentBytes), SEEK_SET);
      cut_head = true;
    }
    data.resize(std::min(size, kMaxAttachmentBytes));
    size_t filled = 0;
    while (filled < data.size()) {
      const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    data.resize(filled);
    // A line cut in half could hide the name that marks its value secret.
    if (cut_head) {
      const size_t line = data.find('\n');
      data.erase(0, line == std::string::npos ? data.size() : line + 1);
    }
    ::close(fd);
    return logging::MaskReportText(data);
  }
  ::close(fd);
  return std::nullopt;
}

std::string BuildEnvelope(
    const nlohmann::json& event, const Dsn& dsn,
    const std::vector<std::pair<std::string, std::string>>& attachments) {
  std::string body;
  body += nlohmann::json{{"event_id", event.value("event_id", "")},
                         {"dsn", dsn.ToString()},
                         {"sent_at", NowText()}}
              .dump();
  body += '\n';
  const std::string payload =
      event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  AppendItem(body,
             {{"type", "event"},
              {"length", payload.size()},
              {"content_type", "application/json"}},
             payload);
  for (const auto& [filename, contents] : attachments) {
    AppendItem(body,
               {{"type", "attachment"},
                {"length", contents.size()},
                {"filename", filename},
                {"content_type", "text/plain"}},
               contents);
  }
  return body;
}

Reporter::Reporter(ReporterOptions options) : options_(std::move(options)) {
  sender_ = std::thread([this] { SendLoop(); });
}

Reporter::~Reporter() { Close(); }

bool Reporter::Capture(nlohmann::json event, DeliveryCallback done) {
  std::lock_guard lock(mutex_);
  if (closing_ || queue_.size() >= options_.max_queued) return false;
  if (!event.contains("level")) event["level"] = "error";
  if (!event.contains("release")) event["release"] = options_.release;
  if (!event.contains("environment")) {
    event["environment"] = options_.environment;
  }
  if (!event.contains("user")) event["user"] = user_;
  nlohmann::json& tags = event["tags"];
  if (!tags.is_object()) tags = nlohmann::json::object();
  for (const auto& [key, value] : tags_) {
    if (!tags.contains(key)) tags[key] = value;
  }
  event["sdk"] = {{"name", "torvy.cli"},
                  {"version", std::string(base::BuildVersionText())}};
  queue_.push_back({std::move(event), std::move(done)});
  wake_.notify_one();
  return true;
}

void Reporter::SetUser(nlohmann::json user) {
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
}

void Reporter::SetTag(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  tags_[std::move(key)] = std::move(value);
}

void Reporter::Close() {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      closing_ = true;
      drain_deadline_ =
          std::chrono::steady_clock::now() + options_.drain_timeout;
    }
    wake_.notify_all();
  }
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) {
    sender_.join();
  }
}

void Reporter::SendLoop() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      if (closing_ && std::chrono::steady_clock::now() >= drain_deadline_) {
        REPORTER_LOG(debug, "Dropping {} error reports not sent in time",
                     queue_.size());
        std::deque<Item> dropped = std::move(queue_);
        queue_.clear();
        lock.unlock();
        for (Item& left : dropped) {
          if (left.done) left.done(false);
        }
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    bool accepted = false;
    try {
      accepted = Send(item.event);
    } catch (const std::exception& e) {
      REPORTER_LOG(debug, "Could not send an error report: {}", e.what());
    }
    if (item.done) item.done(accepted);
  }
}

bool Reporter::Send(const nlohmann::json& event) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const Attachment& attachment : options_.attachments) {
    if (std::optional<std::string> contents = ReadAttachment(attachment)) {
      files.emplace_back(attachment.filename, std::move(*contents));
    }
  }
  const std::string body = BuildEnvelope(MaskEvent(event), options_.dsn, files);
  net::HttpRequest http;
  http.max_redirects_ = 0;
  http.connect_timeout_ = options_.request_timeout;
  http.timeout_ = options_.request_timeout;
  const std::string version(base::BuildVersionText());
  http.headers_ = {
      {"Content-Type", "application/x-sentry-envelope"},
      {"X-Sentry-Auth", options_.dsn.AuthHeader(version)},
      {"User-Agent", fmt::format("torvy-cli/{}", version)},
  };
  const net::HttpResponseMessage& response =
      http.SendPostRequest(options_.dsn.EnvelopeUrl(), body);
  if (response.status / 100 == 2) return true;
  REPORTER_LOG(debug, "The error-tracking service answered {}",
               response.status);
  return false;
}

}  // namespace torvy::cli::error_reporting
