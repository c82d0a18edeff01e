// Formatting of an open document by the repository's formatters in the
// daemon, as one edit replacing the whole document, cached per text.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "torvy/cli/lsp/records.h"

namespace torvy::cli::lsp {

class FileState;
class ServerContext;

// Formats `buffer` as the file at relative `path`; returns the formatted
// text. Throws when the daemon fails.
using BufferFormatter = std::function<std::string(const std::string& path,
                                                  const std::string& buffer)>;

// FormatBuffer()
//
// The edit that formats `file`'s text, or nothing when the text is already
// formatted or no formatting is offered. The answer for each text is kept
// in `file.format_cache`, so `format` runs once per distinct text. The text
// sent is trimmed of surrounding white space, and the document's final
// newline is put back on a non-empty answer that lacks one; an empty answer for
// a text that is not blank is reported to error tracking and offers nothing.
// Failures of `format` propagate and cache nothing.
std::optional<TextEdit> FormatBuffer(FileState& file,
                                     const BufferFormatter& format);

// The same through the daemon's lint service.
std::optional<TextEdit> FormatBuffer(FileState& file, ServerContext& server);

}  // namespace torvy::cli::lsp
