// Output parsers: one object per linter command turns a finished run
// (ActionResult) into the result map, one factory per target file. All
// parsers derive from LinterInterface; DiagnosticsLinter splits a list of
// diagnostics into per-file results, JsonLinter and JsonLinesLinter read
// one JSON document or one document per line first.
//
//   Shellcheck parser(command);
//   LintResultsMap results = parser.Parse(action_result);
//
// Parsers are const after construction and may be called from several
// threads at once. A parse never returns a partial map: malformed output
// throws.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/definition/linter_definition.h"
#include "torvy/cli/lint/results/diagnostic.h"
#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::cli::lint {

class DiscardError;

class LinterInterface {
 public:
  explicit LinterInterface(LinterCommand command) : verb_(std::move(command)) {}
  virtual ~LinterInterface();

  virtual LintResultsMap Parse(const ActionResult& result) const = 0;

  // ThrowExitCodeError()
  //
  // Called when the run's exit code was judged a failure. Throws
  // ExternalException "{name} exited with exit_code={code}"; an override
  // may return, and the output is then parsed.
  virtual void ThrowExitCodeError(ActionResult& result) const;

  // FormatIssueUrl()
  //
  // The definition's issue_url_format with `code` in its "{}"; the pattern
  // unchanged when it has none.
  virtual std::string FormatIssueUrl(std::string_view code) const;

  // Called after the command line is built; nothing by default.
  virtual void AdjustCommand(std::vector<std::string>& args,
                             const base::AbsolutePath& run_path,
                             ActionContext& context) const;

  const LinterCommand& GetCommand() const { return verb_; }

 protected:
  // The name, formatter flag, `duration` and no prompt that most
  // factories share.
  ResultsBase MakeResultsBase(int64_t duration) const;

 private:
  LinterCommand verb_;
};

// Parsers whose findings are diagnostics.
class DiagnosticsLinter : public LinterInterface {
 public:
  using LinterInterface::LinterInterface;

  // Fills empty issue URLs and the security flag, then makes one factory
  // per target: every diagnostic goes to a single target; with several,
  // they are grouped by trigger path (one without throws
  // std::runtime_error). An in-place formatter without findings gets
  // whole-file results instead.
  LintResultsMap Parse(const ActionResult& result) const override;

  virtual std::vector<Diagnostic> ParseDiagnostics(
      const ActionResult& result) const = 0;
};

// Parsers of a tool that prints one JSON document.
class JsonLinter : public DiagnosticsLinter {
 public:
  using DiagnosticsLinter::DiagnosticsLinter;

  std::vector<Diagnostic> ParseDiagnostics(
      const ActionResult& result) const override;

  virtual std::vector<Diagnostic> ParseJsonResult(
      const nlohmann::json& document, const ActionResult& result) const = 0;

  // The output as one JSON document; the library's parse error for
  // anything else, empty text included.
  virtual nlohmann::json ReadJson(const ActionResult& result) const;
};

// Parsers of a tool that prints one JSON document per line; other lines
// are skipped, and output without one goes to RefuseUnreadReport().
class JsonLinesLinter : public DiagnosticsLinter {
 public:
  using DiagnosticsLinter::DiagnosticsLinter;

  std::vector<Diagnostic> ParseDiagnostics(
      const ActionResult& result) const override;

  virtual std::vector<Diagnostic> ParseJsonLines(
      const std::vector<nlohmann::json>& lines,
      const ActionResult& result) const = 0;
};

// ActionDirectory()
//
// The directory of the run's action, "." without one.
base::RelativePath ActionDirectory(const ActionResult& result);

// FileGroupName()
//
// The action's file group name, "N/A" without an action.
std::string FileGroupName(const ActionResult& result);

// CheckJsonDepth()
//
// Throws ExternalException when brackets outside strings nest deeper than
// any report does; everything else is left to the JSON parser.
void CheckJsonDepth(std::string_view text);

// ParseToolJson()
//
// `text` as one JSON document, comments refused: the depth check, then the
// library's parse error for anything else, empty text included.
nlohmann::json ParseToolJson(std::string_view text);

// ReadJsonLines()
//
// Every line of `output` that is one whole JSON document, parsed, in
// order; other lines are skipped. The depth check's error for a line that
// nests too deep.
std::vector<nlohmann::json> ReadJsonLines(std::string_view output);

// JsonInteger()
//
// A number as a 64-bit integer, a fraction truncated; std::out_of_range
// for a fraction beyond that range, the library's type error for anything
// but a number.
int64_t JsonInteger(const nlohmann::json& value);

// LocaleLower()
//
// `word` lower-cased character by character with the global locale, the
// way the severity words of several tools are compared.
std::string LocaleLower(std::string word);

// JsonUnsigned()
//
// A reported count or position: an integer as its unsigned value (a
// negative one wraps), a fraction truncated; the library's type error for
// anything but a number.
uint64_t JsonUnsigned(const nlohmann::json& value);

// ReadWholeFile()
//
// The file's bytes; ErrnoException when it cannot be opened or read.
std::string ReadWholeFile(const base::AbsolutePath& path);

// Whether `path` is one of the run's targets.
bool NamesTarget(const ActionResult& result, const DiagnosticPath& path);

// IsMissingOtherFile()
//
// Whether `error`, thrown on reading the file of a finding at `path` in
// the run's tree, says that the file does not exist, neither there nor in
// the workspace, and is none of the run's targets: a target gone since the
// run discards the run's results, a path the tool made up or saw vanish
// costs only its own findings.
bool IsMissingOtherFile(const ActionResult& result, const DiagnosticPath& path,
                        const DiscardError& error);

// RefuseLineFeedNames()
//
// For parsers that read a file name from each line of `report`: a target
// whose name holds a line feed would be split there and its findings lost.
// Unless the report is blank, a run of several targets throws
// BatchFailureException, so that each is linted alone, and a run of such
// a target alone throws ExternalException naming it, a failure of that
// file.
void RefuseLineFeedNames(const ActionResult& result, std::string_view report);

// RefuseUnreadReport()
//
// For parsers that skip what they cannot read, when they read nothing at
// all. A run whose exit code is one of `command`'s success codes other
// than 0 said it found something, so such a report is a failure of the
// tool (a broken configuration, text in another format), not a clean
// file: a run of several targets throws BatchFailureException, so that
// each is linted alone, and a run of one throws ExternalException. The
// output of a parser program is judged alike, by the tool's code; that of
// an in-place formatter is left alone, its findings are its files.
void RefuseUnreadReport(const ActionResult& result,
                        const LinterCommand& command);

// MarkFileMissing()
//
// Turns `diagnostic`, whose file does not exist, into a note of the whole
// run that names the file, without position, ranges or fixes: the other
// findings of its report stay, and this one is still told.
void MarkFileMissing(Diagnostic& diagnostic);

}  // namespace torvy::cli::lint
