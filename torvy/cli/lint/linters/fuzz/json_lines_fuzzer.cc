// JSON lines: the line splitting and per-line parsing of the JSON-lines
// family, read by a parser that takes the keys such reports usually have.
#include <nlohmann/json.hpp>

#include "torvy/cli/lint/linters/fuzz/fuzz_run.h"
#include "torvy/cli/lint/linters/interface.h"

namespace {

using namespace torvy::cli::lint;

class Lines : public JsonLinesLinter {
 public:
  using JsonLinesLinter::JsonLinesLinter;
  std::vector<Diagnostic> ParseJsonLines(
      const std::vector<nlohmann::json>& lines,
      const ActionResult& result) const override {
    std::vector<Diagnostic> out;
    for (const nlohmann::json& line : lines) {
      Diagnostic& d = out.emplace_back();
      d.file_path =
          MakeDiagnosticPath(result, line.at("file").get<std::string>());
      d.trigger_path = d.file_path;
      d.message = line.value("message", "");
      d.diagnostic_name = line.value("code", "");
    }
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FuzzRun* run = new fuzz::FuzzRun();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  run->Parse<Lines>(input, {"a", "b"}, run->command);
  return 0;
}
