// Ignore directives written for the developer: the comment line that
// silences one diagnostic, and the code action that inserts it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "torvy/cli/lsp/code_action.h"
#include "torvy/cli/lsp/records.h"

namespace torvy::cli::lint {
struct CommentFormat;
}  // namespace torvy::cli::lint

namespace torvy::cli::lsp {

// GetIndentAtLine()
//
// The leading blanks (space, tab, vertical tab, form feed) of zero-based line
// `line` of `text`; nothing, logged, when the text has fewer lines.
std::optional<std::string_view> GetIndentAtLine(std::string_view text,
                                                uint64_t line);

// MakeIgnoreIssueEdit()
//
// Inserts, above the line where `diagnostic` starts and indented like it, a
// comment in `comment_format` holding the directive that silences it (for
// the whole file when the diagnostic concerns the whole file). Nothing
// without a comment format or when the line does not exist.
std::optional<TextEdit> MakeIgnoreIssueEdit(
    const lint::CommentFormat* comment_format, std::string_view text,
    const Diagnostic& diagnostic);

// MakeIgnoreCodeActions()
//
// The "quickfix" action applying MakeIgnoreIssueEdit() to `uri`; nothing for
// the program's own findings or when no edit can be made.
std::optional<CodeAction> MakeIgnoreCodeActions(
    const lint::CommentFormat* comment_format, std::string_view text,
    const Diagnostic& diagnostic, const std::string& uri);

}  // namespace torvy::cli::lsp
