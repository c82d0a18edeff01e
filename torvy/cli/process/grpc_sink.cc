#include "torvy/cli/process/grpc_sink.h"

#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <string>

#include "torvy/cli/process/proto/v1/service.pb.h"

namespace torvy::cli::process {

void GrpcSink::AddWriter(Writer* writer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The client waits for these before it goes on, so that no record it
  // causes next is missed; records take this lock, so none reaches the
  // writer before them.
  writer->SendInitialMetadata();
  writers_.insert(writer);
}

void GrpcSink::RemoveWriter(Writer* writer) {
  std::lock_guard<std::mutex> lock(mutex_);
  writers_.erase(writer);
}

void GrpcSink::sink_it_(const spdlog::details::log_msg& message) {
  if (writers_.empty()) return;
  proto::v1::StreamLogResponse response;
  response.set_message(
      std::string(message.payload.begin(), message.payload.end()));
  if (message.source.filename != nullptr &&
      message.source.funcname != nullptr) {
    proto::v1::SourceLocation* location = response.mutable_source_location();
    location->set_file(message.source.filename);
    location->set_line(message.source.line);
    location->set_function(message.source.funcname);
  }
  response.set_level(
      static_cast<proto::v1::LogLevel>(static_cast<int>(message.level) + 1));
  response.set_timestamp(std::chrono::duration_cast<std::chrono::microseconds>(
                             message.time.time_since_epoch())
                             .count());
  for (Writer* writer : writers_) {
    writer->Write(response);
  }
}

}  // namespace torvy::cli::process
