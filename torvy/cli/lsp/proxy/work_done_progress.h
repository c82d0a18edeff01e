// Lint progress for editors that follow the protocol's work-done progress:
// a token is created with "window/workDoneProgress/create", and only once
// the editor has accepted it do "begin", "report" and "end" go out under it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace torvy::cli::lsp {

class WorkDoneProgress {
 public:
  // Sends one message to the editor.
  using Send = std::function<void(nlohmann::json)>;

  explicit WorkDoneProgress(Send send) : send_(std::move(send)) {}

  // Update()
  //
  // `status` is the proxy's progress params: {"status": "idle"} ends the
  // round's progress, anything else begins or reports it.
  void Update(const nlohmann::json& status);

  // TakeResponse()
  //
  // Takes the editor's answer to the create request; false for any other
  // message. An error answer means no progress for that round.
  bool TakeResponse(const nlohmann::json& message);

 private:
  enum class Phase { kIdle, kCreating, kActive };

  void SendProgress(nlohmann::json value);

  Send send_;
  std::mutex mutex_;
  Phase phase_ = Phase::kIdle;
  uint64_t rounds_ = 0;
  std::string token_;
  std::string request_id_;
  // What arrived while the token was being created.
  std::optional<nlohmann::json> latest_;
  bool ended_while_creating_ = false;
};

}  // namespace torvy::cli::lsp
