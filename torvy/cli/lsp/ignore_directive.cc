/*
 * Turns a diagnostic into the comment line that silences it, and that line into a code action.
 * GetIndentAtLine() finds the blanks at the start of the target line, MakeIgnoreIssueEdit() puts
 * them before the rendered directive as an insertion, and MakeIgnoreCodeActions() adds a title and
 * the document's URI. A missing comment format or line surfaces as nullopt and is passed up, so no
 * action is offered without an edit.
 */
#include "torvy/cli/lsp/ignore_directive.h"

#include <fmt/format.h>

#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/landing/nocheck_parser.h"
#include "torvy/cli/lsp/log.h"

namespace torvy::cli::lsp {
namespace {

// Issue class of a file that is not formatted.
constexpr int32_t kUnformattedIssueClass = 4;

// Carriage return and newline are left out, so a blank line ending in "\r\n" has an empty
// indentation.
bool IsIndentByte(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::string_view> GetIndentAtLine(std::string_view text,
                                                uint64_t line) {
  size_t start = 0;
  for (uint64_t seen = 0; seen < line; ++seen) {
    const size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      LSP_LOG(err, "Attempting to resolve line number {} in buffer", line);
      return std::nullopt;
    }
    start = newline + 1;
  }
  size_t end = start;
  while (end < text.size() && IsIndentByte(text[end])) ++end;
  // A view into `text`, valid only as long as the caller's buffer.
  return text.substr(start, end - start);
}

std::optional<TextEdit> MakeIgnoreIssueEdit(
    const lint::CommentFormat* comment_format, std::string_view text,
    const Diagnostic& diagnostic) {
  if (comment_format == nullptr) return std::nullopt;
  // The same rendering the lint service uses when it reports a directive.
  const std::string directive = lint::NoCheckLabel(
      {.linter = diagnostic.source,
       .issue = diagnostic.code,
       .scope = diagnostic.data.wholeFile ? lint::NoCheckScope::kFile
                                          : lint::NoCheckScope::kEndOfLine});
  const uint64_t line = diagnostic.range.start.line;
  const std::optional<std::string_view> indent = GetIndentAtLine(text, line);
  if (!indent) return std::nullopt;
  // The form without a trailing delimiter is separate so that no stray blank ends the line. Both
  // end in a newline, which pushes the diagnosed line down intact.
  std::string comment =
      comment_format->trailing_delimiter.empty()
          ? fmt::format("{}{} {}\n", *indent, comment_format->leading_delimiter,
                        directive)
          : fmt::format("{}{} {} {}\n", *indent,
                        comment_format->leading_delimiter, directive,
                        comment_format->trailing_delimiter);
  // Start and end are equal, so nothing is replaced; column 0 fits because the indentation is
  // already part of the new text.
  return TextEdit{.range = {.start = {.line = line, .character = 0},
                            .end = {.line = line, .character = 0}},
                  .newText = std::move(comment)};
}

std::optional<CodeAction> MakeIgnoreCodeActions(
    const lint::CommentFormat* comment_format, std::string_view text,
    const Diagnostic& diagnostic, const std::string& uri) {
  if (diagnostic.source == "torvy") return std::nullopt;
  std::string title;
  // Affects the title alone; whether the directive covers the whole file follows from `wholeFile`
  // in MakeIgnoreIssueEdit().
  if (diagnostic.data.issueClass == kUnformattedIssueClass) {
    title = "Ignore formatting for file (Torvy)";
  } else {
    const std::string label =
        diagnostic.code.empty()
            ? diagnostic.source
            : fmt::format("{}/{}", diagnostic.source, diagnostic.code);
    title = fmt::format("Ignore '{}' (Torvy)", label);
  }
  std::optional<TextEdit> edit =
      MakeIgnoreIssueEdit(comment_format, text, diagnostic);
  if (!edit) return std::nullopt;
  return CodeAction{
      .title = std::move(title),
      .kind = "quickfix",
      .diagnostics = {diagnostic},
      .isPreferred = false,
      .edit = WorkspaceEdit{.changes = {{uri, {std::move(*edit)}}}},
      .command = std::nullopt};
}

}  // namespace torvy::cli::lsp
