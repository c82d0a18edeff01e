#include "torvy/cli/process/grpc_sink.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>

#include "torvy/cli/process/proto/v1/service.grpc.pb.h"

namespace torvy::cli::process {

void GrpcSink::AddWriter(LogWriter* writer) {
  std::lock_guard lock(mutex_);
  writers_.insert(writer);
}

void GrpcSink::RemoveWriter(LogWriter* writer) {
  std::lock_guard lock(mutex_);
  writers_.erase(writer);
}

void GrpcSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (writers_.empty()) return;
  proto::v1::StreamLogResponse response;
  response.set_message(std::string(msg.payload.data(), msg.payload.size()));
  if (msg.source.filename != nullptr && msg.source.funcname != nullptr) {
    auto* location = response.mutable_source_location();
    location->set_file(msg.source.filename);
    location->set_line(msg.source.line);
    location->set_function(msg.source.funcname);
  }
  response.set_level(static_cast<proto::v1::LogLevel>(msg.level + 1));
  response.set_timestamp(
      std::chrono::duration_cast<std::chrono::microseconds>(
          msg.time.time_since_epoch())
          .count());
  for (LogWriter* writer : writers_) writer->Write(response);
}

}  // namespace torvy::cli::process
