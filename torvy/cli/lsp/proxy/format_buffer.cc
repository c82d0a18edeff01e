/*
 * Computes the whole-document edit for a file, going to the formatter when the cache has no entry
 * for the exact current text. The cache stores the outcome in its raw form: an edit, even one that
 * changes nothing, or an empty optional after a refused answer. The comparison with the current
 * text is made on each call, after the lookup. The overload taking the server supplies the
 * daemon's lint client as the formatter.
 */
#include "torvy/cli/lsp/proxy/format_buffer.h"

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <string_view>

#include "torvy/base/strings/strings.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lsp/file_state.h"
#include "torvy/cli/lsp/proxy/daemon_clients.h"
#include "torvy/cli/lsp/proxy/server_context.h"
#include "torvy/cli/sentry/reports.h"

namespace torvy::cli::lsp {
namespace {

// Returns a view into `text`, so the caller's buffer must outlive it. The cast matters for bytes
// above 127, such as UTF-8, because std::isspace is undefined for negative values.
std::string_view Trim(std::string_view text) {
  auto blank = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The end of `text`, counting the last line's bytes.
Position EndOf(std::string_view text) {
  if (text.empty()) return {};
  uint64_t newlines = 0;
  size_t last_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++newlines;
      last_start = i + 1;
    }
  }
  if (text.back() == '\n') return {.line = newlines, .character = 0};
  return {.line = newlines, .character = text.size() - last_start};
}

}  // namespace

std::optional<TextEdit> FormatBuffer(FileState& file,
                                     const BufferFormatter& format) {
  auto entry = file.format_cache.find(file.text);
  if (entry == file.format_cache.end()) {
    const std::string trimmed(Trim(file.text));
    // Runs before anything is stored, so an exception leaves the cache untouched and the next call
    // asks again.
    std::string formatted = format(file.path, trimmed);
    // Stays empty in the error branch and is cached like that, so the same text is not sent or
    // reported again. A blank text with an empty answer takes the other branch and gets an edit
    // that clears the document.
    std::optional<TextEdit> edit;
    if (formatted.empty() && !trimmed.empty()) {
      std::ignore = sentry::TryReportMessage(
          fmt::format("Format result is empty for nonempty file at path {}",
                      file.path),
          "lsp empty format suggestion",
          {{sentry::SentryTag::kSessionType, base::ToSnakeCase("kLsp")},
           {sentry::SentryTag::kRpc, "LintClient.FormatBuffer"}},
          {});
    } else {
      // The trimmed text lost the document's final newline, and the edit
      // replaces the whole document: give it back, or every formatted
      // document would lose it and never count as formatted.
      if (!formatted.empty() && formatted.back() != '\n' &&
          !file.text.empty() && file.text.back() == '\n') {
        formatted.push_back('\n');
      }
      edit = TextEdit{.range = {.start = {}, .end = EndOf(file.text)},
                      .newText = std::move(formatted)};
    }
    entry =
        file.format_cache.insert_or_assign(file.text, std::move(edit)).first;
  }
  const std::optional<TextEdit>& cached = entry->second;
  if (!cached || cached->newText == file.text) return std::nullopt;
  return cached;
}

std::optional<TextEdit> FormatBuffer(FileState& file, ServerContext& server) {
  return FormatBuffer(
      file, [&server](const std::string& path, const std::string& buffer) {
        // The local shared_ptr keeps the clients alive for the length of the call. On a cache hit
        // this lambda does not run.
        std::shared_ptr<DaemonClients> clients = server.GetDaemonClients();
        return clients->lint().FormatBuffer(path, buffer);
      });
}

}  // namespace torvy::cli::lsp
