// Test helpers of the proxy: the frames a context wrote, a context over
// string streams, and a scripted server-stream reader.
#pragma once

#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/proxy/server_context.h"

namespace torvy::cli::lsp::testing {

// Every framed message of `text`, in order.
inline std::vector<nlohmann::json> Frames(const std::string& text) {
  std::istringstream in(text);
  std::vector<nlohmann::json> frames;
  while (true) {
    nlohmann::json message;
    try {
      Read(message, in);
    } catch (const JsonRpcEndOfStream&) {
      return frames;
    }
    frames.push_back(std::move(message));
  }
}

// The framing of `message`, as an editor would send it.
inline std::string Frame(const nlohmann::json& message) {
  std::ostringstream out;
  WriteMessage(message, out);
  return out.str();
}

// A context without a daemon over in-memory streams.
struct ContextFixture {
  explicit ContextFixture(std::string input_text = {})
      : input(std::move(input_text)),
        context(std::make_shared<ServerContext>(
            nullptr, nullptr, ServerOptions(), input, output)) {}

  std::istringstream input;
  std::ostringstream output;
  std::shared_ptr<ServerContext> context;
};

// Gives out its messages, then ends with `status`.
template <typename Response>
class ScriptedReader : public grpc::ClientReaderInterface<Response> {
 public:
  ScriptedReader(std::vector<Response> responses, grpc::Status status)
      : responses_(std::move(responses)), status_(std::move(status)) {}

  bool NextMessageSize(uint32_t* size) override {
    *size = 0;
    return next_ < responses_.size();
  }
  bool Read(Response* response) override {
    if (next_ >= responses_.size()) return false;
    *response = responses_[next_++];
    return true;
  }
  void WaitForInitialMetadata() override {}
  grpc::Status Finish() override {
    finished_ = true;
    return status_;
  }
  bool finished() const { return finished_; }

 private:
  std::vector<Response> responses_;
  grpc::Status status_;
  size_t next_ = 0;
  bool finished_ = false;
};

}  // namespace torvy::cli::lsp::testing
