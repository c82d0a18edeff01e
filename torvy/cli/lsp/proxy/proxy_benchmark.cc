// The proxy's hand-offs: messages through a channel between two threads, and
// the receiver routing framed editor messages into "inbound_messages".
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/proxy/channel.h"
#include "torvy/cli/lsp/proxy/server_context.h"
#include "torvy/cli/lsp/proxy/workers.h"

namespace torvy::cli::lsp {
namespace {

using nlohmann::json;

// Times a sender thread and this thread passing messages through one channel, with building the
// channel and starting the thread included in each iteration.
void BM_ChannelHandOff(benchmark::State& state) {
  const int64_t count = state.range(0);
  for (auto _ : state) {
    Channel<MessagePtr> channel("outbound_messages", kMessageChannelCapacity);
    std::thread sender([&] {
      // One shared message is sent over and over, so the loop measures the hand-off and not the
      // building of JSON.
      auto message = std::make_shared<Message>(json{{"jsonrpc", "2.0"}});
      for (int64_t i = 0; i < count; ++i) channel.TrySend(message);
    });
    for (int64_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(channel.Receive(std::chrono::seconds(1)));
    }
    sender.join();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// The work is split over two threads, so wall-clock time is what counts; the default would be the
// CPU time of the main thread alone.
BENCHMARK(BM_ChannelHandOff)->Arg(10000)->UseRealTime();

void BM_ReceiverRoutesFrames(benchmark::State& state) {
  // Fewer than a channel holds, so that the receiver never waits.
  constexpr int kFrames = 100;
  std::ostringstream frames;
  for (int i = 0; i < kFrames; ++i) {
    WriteMessage(
        {{"jsonrpc", "2.0"},
         {"method", "textDocument/didChange"},
         {"params",
          {{"textDocument", {{"uri", "file:///repo/a.cc"}, {"version", i}}},
           {"contentChanges", {{{"text", std::string(2000, 'x')}}}}}}},
        frames);
  }
  // The frames are built once, outside the timed loop.
  const std::string text = frames.str();
  for (auto _ : state) {
    // The receiver reads its input to the end, so an iteration needs a new stream and a new
    // context.
    std::istringstream input(text);
    std::ostringstream output;
    ServerContext context(nullptr, nullptr, ServerOptions(), input, output);
    ForwardReceivedMessagesFromLsp(context);
    benchmark::DoNotOptimize(context.inbound_messages.size());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  // The bytes are those of the framed text, headers included.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReceiverRoutesFrames);

}  // namespace
}  // namespace torvy::cli::lsp
