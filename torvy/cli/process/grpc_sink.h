// A log sink that copies every record to the open log streams of the
// process service.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <set>

namespace grpc {
template <class W>
class ServerWriter;
}  // namespace grpc

namespace torvy::cli::process {
namespace proto::v1 {
class StreamLogResponse;
}  // namespace proto::v1

using LogWriter = grpc::ServerWriter<proto::v1::StreamLogResponse>;

class GrpcSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void AddWriter(LogWriter* writer);
  void RemoveWriter(LogWriter* writer);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::set<LogWriter*> writers_;
};

}  // namespace torvy::cli::process
