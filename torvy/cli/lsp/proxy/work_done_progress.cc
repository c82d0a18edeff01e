/*
 * Turns the proxy's lint statuses into work-done progress, one round at a time. The first busy
 * status requests a token, later ones are held until the editor answers, and an idle status closes
 * the round. One mutex guards the phase and is held while sending, which keeps messages in order.
 * The send callback must therefore not call back into the same object.
 */
#include "torvy/cli/lsp/proxy/work_done_progress.h"

#include <fmt/format.h>

#include <utility>

#include "torvy/cli/lsp/log.h"

namespace torvy::cli::lsp {
namespace {

using json = nlohmann::json;

// A missing or non-string \"status\" also counts as idle, so a malformed status can end a round
// but never begin one.
bool IsIdleStatus(const json& status) {
  auto it = status.find("status");
  return it == status.end() || !it->is_string() ||
         it->get_ref<const std::string&>() == "idle";
}

// Accepts just values that JSON holds as unsigned. A missing key, a negative number or a value
// stored as a signed integer counts as 0.
uint64_t CountOf(const json& status, const char* key) {
  auto it = status.find(key);
  return it != status.end() && it->is_number_unsigned() ? it->get<uint64_t>()
                                                        : 0;
}

// The "message" and "percentage" of a round's status.
json ProgressValueOf(const json& status, const char* kind) {
  const uint64_t total = CountOf(status, "totalLintJobs");
  const uint64_t finished = CountOf(status, "finishedLintJobs");
  json value = {{"kind", kind},
                {"message", fmt::format("{}/{} lint jobs", finished, total)}};
  // Multiplying before dividing keeps the integer result useful: 2 of 3 jobs give 200 / 3 = 66.
  // With a total of 0 the percentage is left out, which also avoids a division by zero.
  if (total > 0) value["percentage"] = finished * 100 / total;
  return value;
}

}  // namespace

// The caller must hold mutex_, because token_ is read here.
void WorkDoneProgress::SendProgress(json value) {
  send_(json{{"jsonrpc", "2.0"},
             {"method", "$/progress"},
             {"params", {{"token", token_}, {"value", std::move(value)}}}});
}

void WorkDoneProgress::Update(const json& status) {
  std::lock_guard lock(mutex_);
  const bool idle = !status.is_object() || IsIdleStatus(status);
  switch (phase_) {
    case Phase::kIdle:
      if (idle) return;
      // A new number gives each round its own token and request id, such as \"torvy/lint/1\" and
      // \"torvy/progress/1\", so a late answer to an earlier round does not match.
      ++rounds_;
      token_ = fmt::format("torvy/lint/{}", rounds_);
      request_id_ = fmt::format("torvy/progress/{}", rounds_);
      latest_ = status;
      ended_while_creating_ = false;
      phase_ = Phase::kCreating;
      send_(json{{"jsonrpc", "2.0"},
                 {"id", request_id_},
                 {"method", "window/workDoneProgress/create"},
                 {"params", {{"token", token_}}}});
      return;
    case Phase::kCreating:
      if (idle) {
        ended_while_creating_ = true;
      } else {
        // Just the newest status is kept for \"begin\". Work that resumes before the answer
        // cancels the noted end and continues the same round.
        latest_ = status;
        ended_while_creating_ = false;
      }
      return;
    case Phase::kActive:
      if (idle) {
        SendProgress({{"kind", "end"}, {"message", "done"}});
        phase_ = Phase::kIdle;
      } else {
        SendProgress(ProgressValueOf(status, "report"));
      }
      return;
  }
}

bool WorkDoneProgress::TakeResponse(const json& message) {
  // An answer has no \"method\", so requests and notifications are turned away before the lock is
  // taken.
  if (!message.is_object() || message.contains("method")) return false;
  auto id = message.find("id");
  if (id == message.end() || !id->is_string()) return false;
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::kCreating ||
      id->get_ref<const std::string&>() != request_id_) {
    return false;
  }
  if (message.contains("error")) {
    LSP_LOG(
        warn, "The editor refused the progress token {}: {}", token_,
        message["error"].dump(-1, ' ', false, json::error_handler_t::replace));
    phase_ = Phase::kIdle;
    return true;
  }
  // \"begin\" is sent even if linting has already ended, so that the \"end\" below closes a
  // progress that was opened.
  json begin = ProgressValueOf(latest_.value_or(json::object()), "begin");
  begin["title"] = "Torvy";
  begin["cancellable"] = false;
  SendProgress(std::move(begin));
  if (ended_while_creating_) {
    SendProgress({{"kind", "end"}, {"message", "done"}});
    phase_ = Phase::kIdle;
  } else {
    phase_ = Phase::kActive;
  }
  return true;
}

}  // namespace torvy::cli::lsp
