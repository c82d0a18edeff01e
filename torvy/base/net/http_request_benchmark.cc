// One whole exchange (connect, TLS handshake where used, request, answer,
// shutdown) against a server on 127.0.0.1: what a code-host call costs
// before the network.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "torvy/base/net/http_request.h"
#include "torvy/base/net/test_raw_server.h"

namespace torvy::net {
namespace {

// The certificates are static, so generating them happens once per process and stays outside the
// timed loop.
void RunExchanges(benchmark::State& state, bool tls) {
  static const testing::TestCertificates certificates =
      testing::MakeTestCertificates();
  const std::string ca_file =
      fmt::format("/tmp/http_benchmark_ca_{}.pem", ::getpid());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // first handshake needs it.
  std::ofstream(ca_file) << certificates.ca_pem;
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  testing::RawHttpServer server(
      [&body](const testing::RawRequest&) {
        return testing::RawReply{testing::Answer(200, body)};
      },
      tls ? &certificates : nullptr);
  // One client serves all iterations, which reuses its read buffer; the connection is still new
  // each time.
  HttpRequest http;
  for (auto _ : state) {
    const HttpResponseMessage& answer = http.SendGetRequest(server.Url("/"));
    // Without this check a short or failed answer would pass for a fast exchange.
    if (answer.body.size() != body.size()) state.SkipWithError("short body");
  }
  // Counts body bytes only, not headers or TLS overhead.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  ::unsetenv("SSL_CERT_FILE");
  std::remove(ca_file.c_str());
}

void BM_PlainExchange(benchmark::State& state) { RunExchanges(state, false); }
void BM_TlsExchange(benchmark::State& state) { RunExchanges(state, true); }

// Bodies of 1 KiB and 1 MiB, both below the client's 8 MiB limit.
BENCHMARK(BM_PlainExchange)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_TlsExchange)->Arg(1024)->Arg(1 << 20);

}  // namespace
}  // namespace torvy::net
