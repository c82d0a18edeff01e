/*
 * Turns one linter's LSP output into diagnostics in fixed stages: parse the text, wrap a bare
 * list, check it against the schema, load it into a protobuf message, convert each entry. Each
 * stage relies on the one before it, and a failure in one ends the parse with no partial result.
 * The schema is built once in the constructor and then only read. The target file itself is opened
 * during conversion, and just for a range that is not empty.
 */
#include "torvy/cli/lint/linters/lsp_json.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/data/torvy_cli_lint_data.h"
#include "torvy/cli/lint/lsp/proto/v1/lsp.pb.h"
#include "torvy/cli/lint/results/line_index.h"

namespace torvy::cli::lint {
namespace {

namespace lsp_pb = lsp::proto::v1;
using nlohmann::json;

// The JSON pointer of a validator context ("<root>", "[diagnostics]",
// "[0]", ...).
std::string PointerOf(const std::vector<std::string>& context) {
  // Steps without brackets, such as "<root>", add nothing, so "<root>", "[diagnostics]", "[0]"
  // gives "/diagnostics/0".
  std::string pointer;
  for (const std::string& step : context) {
    if (step.size() < 2 || step.front() != '[' || step.back() != ']') continue;
    pointer += '/';
    for (const char c : step.substr(1, step.size() - 2)) {
      // JSON pointers reserve both characters: a key "a/b" must be written "a~1b", or the lookup
      // in Explain() would take it for two steps.
      if (c == '~') {
        pointer += "~0";
      } else if (c == '/') {
        pointer += "~1";
      } else {
        pointer += c;
      }
    }
  }
  // With no bracketed step the pointer is empty, which addresses the whole document.
  return pointer;
}

// "At {pointer} of {value} - {reason}\n" for the innermost violation.
std::string Explain(const valijson::ValidationResults& results,
                    const json& document) {
  valijson::ValidationResults::Error error;
  // popError() removes what it returns, so it works on a copy and the caller's results stay as
  // they were.
  valijson::ValidationResults copy = results;
  copy.popError(error);
  const std::string pointer = PointerOf(error.context);
  std::string value;
  try {
    value = document.at(json::json_pointer(pointer)).dump();
  } catch (const json::exception&) {
    // A pointer that does not resolve must not hide the validator's reason, so the whole document
    // is shown in place of the value.
    value = document.dump();
  }
  return fmt::format("At {} of {} - {}\n", pointer, value, error.description);
}

// The byte offset of a 0-based position, whose character counts UTF-16
// units; the file size when the position lies off the file or inside a
// character, after `complaint` is logged.
uint64_t OffsetOrEnd(const LineIndex& index, const lsp_pb::Position& position,
                     const char* complaint) {
  try {
    // Checked before the casts below, which would turn -1 into a huge unsigned number. The throw
    // joins the path of positions off the file.
    if (position.line() < 0 || position.character() < 0) {
      throw std::out_of_range("negative position");
    }
    return index.PositionToOffset(static_cast<uint64_t>(position.line()),
                                  static_cast<uint64_t>(position.character()),
                                  ParserColumnRule("lsp_json"));
  } catch (const std::out_of_range&) {
    // The format is chosen at run time, so the compiler can't check it: `complaint` needs to suit
    // two integers, line then character.
    spdlog::error(fmt::runtime(complaint), position.line(),
                  position.character());
    // Clamping keeps the finding: an end beyond the file becomes a range up to its last byte.
    return index.size();
  }
}

}  // namespace

LspJson::LspJson(LinterCommand command)
    : DiagnosticsLinter(std::move(command)),
      schema_(std::make_unique<valijson::Schema>()) {
  const json document = json::parse(data::kLspSchemaJson);
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  // The adapter refers to `document` without copying it, so `document` has to outlive
  // populateSchema().
  valijson::adapters::NlohmannJsonAdapter adapter(document);
  parser.populateSchema(adapter, *schema_);
}

// Defined here because the header only forward-declares valijson::Schema, and the unique_ptr needs
// the complete type to delete it.
LspJson::~LspJson() = default;

std::vector<Diagnostic> LspJson::ParseDiagnostics(
    const ActionResult& result) const {
  // The protocol's diagnostics carry a range but no file name, so the single target is what ties
  // them to a file.
  PRECONDITION(result.paths.size() == 1);
  const base::RelativePath file =
      ActionDirectory(result) / result.paths.front();
  const std::string_view output = result.GetOutput();
  std::vector<Diagnostic> diagnostics;
  // White space does not count as empty; it goes on to the JSON parser and fails there.
  if (output.empty()) {
    RefuseUnreadReport(result, GetCommand());
    return diagnostics;
  }

  json document;
  try {
    document = ParseToolJson(output);
  } catch (const std::exception& e) {
    throw base::UserException(fmt::format(
        "Linter did not produce valid JSON, error was:\n{}", e.what()));
  }
  // [d] becomes {"diagnostics": [d]}, so one schema and one message type serve both shapes.
  if (document.is_array())
    document = json{{"diagnostics", std::move(document)}};

  valijson::Validator validator;
  valijson::ValidationResults failures;
  valijson::adapters::NlohmannJsonAdapter target(document);
  if (!validator.validate(*schema_, target, &failures)) {
    throw base::UserException(
        fmt::format("Linter did not produce valid LSP JSON, error was:\n{}",
                    Explain(failures, document)));
  }

  lsp_pb::Diagnostics message;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  options.case_insensitive_enum_parsing = true;
  const auto status = google::protobuf::util::JsonStringToMessage(
      document.dump(), &message, options);
  // Catches what the schema lets through but the message type does not, such as a numeric "code".
  if (!status.ok()) {
    throw base::UserException(fmt::format(
        "Could not parse result from linter. {}", status.ToString()));
  }
  for (const lsp_pb::Diagnostic& d : message.diagnostics()) {
    diagnostics.push_back(ConvertFromProto(d, file, result.run_root));
  }
  return diagnostics;
}

Diagnostic ConvertFromProto(const lsp_pb::Diagnostic& d,
                            const base::RelativePath& file,
                            const base::AbsolutePath& run_root) {
  Diagnostic diagnostic;
  switch (d.severity()) {
    case lsp_pb::Error:
      diagnostic.level = Level::kHigh;
      break;
    case lsp_pb::Warning:
      diagnostic.level = Level::kMedium;
      break;
    case lsp_pb::Information:
    case lsp_pb::Hint:
      diagnostic.level = Level::kLow;
      break;
    // Also reached when the severity is absent, since an unset protobuf enum reads as 0.
    default:
      throw std::invalid_argument(fmt::format("invalid severity value: {}",
                                              static_cast<int>(d.severity())));
  }
  diagnostic.message = d.message();
  diagnostic.diagnostic_name = d.code();
  diagnostic.file_path.path = file;
  const lsp_pb::Position& start = d.range().start();
  const lsp_pb::Position& end = d.range().end();
  // The protocol counts from 0; a negative number means no position.
  diagnostic.line =
      start.line() < 0 ? 0 : static_cast<uint64_t>(start.line()) + 1;
  // Still in the protocol's UTF-16 units. It is replaced below by a byte column once the file has
  // been read, and stays as it is for an empty range.
  diagnostic.column =
      start.character() < 0 ? 0 : static_cast<uint64_t>(start.character()) + 1;
  // Equal ends mean a bare position, which needs no offsets, so the file may even be missing.
  if (start.line() != end.line() || start.character() != end.character()) {
    const FileLineIndex index(ReadWholeFile(run_root / file.string()));
    const uint64_t from =
        OffsetOrEnd(index.line_index, start,
                    "Start range {}.{} was outside range of the file");
    const uint64_t to =
        OffsetOrEnd(index.line_index, end,
                    "End range {}.{} that was outside range of the file");
    // The shown column counts bytes like every other.
    if (from < index.line_index.size()) {
      // Skipped for a start clamped to the file's end, which keeps the column the tool reported.
      diagnostic.column = index.line_index.OffsetToPosition(from).column;
    }
    // A range that ends before it starts covers nothing.
    diagnostic.affected_ranges.push_back(
        Range{from, diagnostic.file_path, to < from ? 0 : to - from});
  }
  return diagnostic;
}

}  // namespace torvy::cli::lint
