// The daemon's log as a live stream: a logging sink that copies every
// record to the writers of the open StreamLog calls.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <set>

namespace grpc {
template <class W>
class ServerWriterInterface;
}  // namespace grpc

namespace torvy::cli::process {
namespace proto::v1 {
class StreamLogResponse;
}  // namespace proto::v1

class GrpcSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Writer = grpc::ServerWriterInterface<proto::v1::StreamLogResponse>;

  // Records reach `writer` from now until RemoveWriter().
  void AddWriter(Writer* writer);
  void RemoveWriter(Writer* writer);

 protected:
  // Writes the record to every writer; a failed write is ignored (its
  // call ends on its own).
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  std::set<Writer*> writers_;
};

}  // namespace torvy::cli::process
