// Reading and writing framed messages, resolving positions in a large
// document, and moving stored diagnostics through a burst of edits.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/shift_diagnostics.h"
#include "torvy/cli/lsp/text_changes.h"

namespace torvy::cli::lsp {
namespace {

using nlohmann::json;

// Counts and drops what is written, so that the sink costs nothing.
class CountingBuffer : public std::streambuf {
 public:
  // Running total of bytes accepted by the two overrides; the benchmarks read it so that the
  // writes have an observable result.
  size_t count = 0;

 protected:
  // Returning `n` reports the whole block as accepted. A smaller value would set the stream's bad
  // state, and later writes in that iteration would be skipped.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<size_t>(n);
    return n;
  }
  // The buffer never sets up a put area, so each single-character put arrives here and counts as
  // one byte. Returning `c` signals success.
  int_type overflow(int_type c) override {
    ++count;
    return c;
  }
};

json SmallMessage(int i) {
  return {
      {"jsonrpc", "2.0"},
      {"method", "textDocument/didChange"},
      {"params",
       {{"textDocument", {{"uri", "file:///repo/src/a.cc"}, {"version", i}}},
        {"contentChanges", json::array({{{"text", "x"}}})}}}};
}

// The text is 8 << 20 = 8,388,608 bytes. The large benchmarks use the same figure for their
// throughput, leaving out the header and the JSON around the text, so change them together.
json LargeMessage() {
  return {{"jsonrpc", "2.0"},
          {"method", "textDocument/didOpen"},
          {"params", {{"text", std::string(size_t{8} << 20, 'a')}}}};
}

void BM_WriteSmall(benchmark::State& state) {
  std::vector<json> messages;
  // Built ahead of the timed loop, so that only the writing is measured.
  for (int i = 0; i < 10000; ++i) messages.push_back(SmallMessage(i));
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    for (const json& message : messages) WriteMessage(message, out);
    benchmark::DoNotOptimize(buffer.count);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_WriteSmall)->Unit(benchmark::kMillisecond);

void BM_ReadSmall(benchmark::State& state) {
  std::ostringstream out;
  for (int i = 0; i < 10000; ++i) WriteMessage(SmallMessage(i), out);
  const std::string wire = out.str();
  for (auto _ : state) {
    // Reading uses the stream up, so each iteration needs a new one; its copy of `wire` is part of
    // the measured time.
    std::istringstream in(wire);
    json message;
    // The loop count must match the number of messages written to `wire`, and also the item count
    // reported below.
    for (int i = 0; i < 10000; ++i) Read(message, in);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReadSmall)->Unit(benchmark::kMillisecond);

void BM_WriteLarge(benchmark::State& state) {
  const json message = LargeMessage();
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    WriteMessage(message, out);
    benchmark::DoNotOptimize(buffer.count);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{8} << 20));
}
BENCHMARK(BM_WriteLarge)->Unit(benchmark::kMillisecond);

void BM_ReadLarge(benchmark::State& state) {
  std::ostringstream out;
  WriteMessage(LargeMessage(), out);
  const std::string wire = out.str();
  for (auto _ : state) {
    std::istringstream in(wire);
    json message;
    Read(message, in);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{8} << 20));
}
BENCHMARK(BM_ReadLarge)->Unit(benchmark::kMillisecond);

void BM_ResolvePositionNearTheEnd(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    text +=
        fmt::format("  line {} with some text, é and \xF0\x9F\x98\x80\n", i);
  }
  const Position position{99990, 30};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ResolvePosition(text, position));
  }
}
BENCHMARK(BM_ResolvePositionNearTheEnd)->Unit(benchmark::kMicrosecond);

// 10,000 diagnostics spread over a 50,000-line document, moved through
// 1,000 changes of one notification: typing, line breaks and deletions,
// some of them replacing diagnostics.
void BM_ShiftDiagnostics(benchmark::State& state) {
  constexpr uint64_t kLines = 50000;
  std::vector<Diagnostic> diagnostics;
  for (uint64_t i = 0; i < 10000; ++i) {
    Diagnostic diagnostic;
    // The largest value is 9999 * 5 = 49995, so the modulo never wraps and every fifth line holds
    // one diagnostic.
    const uint64_t line = (i * 5) % kLines;
    diagnostic.range = {{line, 4}, {line, 12}};
    diagnostic.message = "finding";
    diagnostics.push_back(std::move(diagnostic));
  }
  std::vector<ContentChange> changes;
  for (uint64_t i = 0; i < 1000; ++i) {
    // Scatters the changes instead of walking down the document: i = 7 gives 55433 % 49990 = 5443.
    // Staying below 49990 keeps `line + 1` inside the document.
    const uint64_t line = (i * 7919) % (kLines - 10);
    switch (i % 4) {
      case 0:
        // An insertion at column 2, before the diagnostics' start column 4, so it touches their
        // line but not their range.
        changes.push_back({.range = Range{{line, 2}, {line, 2}}, .text = "x"});
        break;
      case 1:
        changes.push_back(
            {.range = Range{{line, 0}, {line, 0}}, .text = "int y = 0;\n"});
        break;
      case 2:
        // Deletes one whole line with its break. A line insertion always comes first in the cycle
        // of four, so the document never shrinks below its starting line count.
        changes.push_back(
            {.range = Range{{line, 0}, {line + 1, 0}}, .text = ""});
        break;
      default:
        // Columns 3 to 14 enclose a diagnostic's 4 to 12 completely. The new text is not ASCII, so
        // its byte length differs from its length in characters.
        changes.push_back({.range = Range{{line, 3}, {line, 14}},
                           .text = "\xC3\xA9\xF0\x9F\x98\x80"});
    }
  }
  size_t kept = 0;
  for (auto _ : state) {
    const std::vector<Diagnostic> shifted =
        ShiftDiagnostics(diagnostics, changes, "file:///repo/big.cc");
    kept = shifted.size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
  // One item is one diagnostic taken through one change, so an iteration counts 10,000,000.
  state.SetItemsProcessed(state.iterations() * 10000 * 1000);
}
BENCHMARK(BM_ShiftDiagnostics)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::lsp
