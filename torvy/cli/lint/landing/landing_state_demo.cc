// Test-only program: prints the landing state of a text-format message file
// (the first argument) in colour, as `check` would for the requested paths
// that follow, then says so and idles for a minute so that a terminal test
// can read the screen.
#include <google/protobuf/text_format.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/landing/landing_state_printer.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

int main(int argc, char** argv) {
  using namespace torvy::cli::lint;
  if (argc < 2) {
    std::cerr << "usage: landing_state_demo STATE.textpb [PATH...]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  proto::v1::LandingState message;
  if (!google::protobuf::TextFormat::ParseFromString(text, &message)) {
    std::cerr << "cannot parse " << argv[1] << "\n";
    return 2;
  }
  const LandingState state(message);
  ClientOptions options;
  for (int i = 2; i < argc; ++i) options.paths.emplace_back(argv[i]);
  PrintContext context;
  context.landing_state = &state;
  context.checked_file_count = CountCheckedFiles(state.lint_actions);
  std::cout << PrintLandingState(context, options, 1, 0) << "demo finished"
            << std::flush;
  sleep(60);
  return 0;
}
