/*
 * Replaces one scalar in a copy of YAML text, by byte position. The node overload turns the
 * parser's line and column into an offset, and the offset version compares the text there with the
 * old value before editing. Any mismatch gives nullopt, while the version check throws.
 */
#include "torvy/cli/upgrade/service/yaml_scalar.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <stdexcept>

namespace torvy::cli {

std::optional<std::string> RewriteScalar(const std::string& text,
                                         const YAML::Node& node,
                                         std::string_view value) {
  const YAML::Mark mark = node.Mark();
  // A node that did not come from parsed text carries a mark of -1.
  if (mark.line < 0 || mark.column < 0) return std::nullopt;
  size_t at = 0;
  for (int line = 0; line < mark.line; ++line) {
    at = text.find('\n', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  return RewriteScalarAt(text, at + static_cast<size_t>(mark.column),
                         node.Scalar(), value);
}

std::optional<std::string> RewriteScalarAt(const std::string& text,
                                           size_t offset, std::string_view old,
                                           std::string_view value) {
  size_t at = offset;
  if (at >= text.size()) return std::nullopt;
  char quote = 0;
  if (text[at] == '"' || text[at] == '\'') quote = text[at++];
  if (text.compare(at, old.size(), old) != 0) return std::nullopt;
  const size_t end = at + old.size();
  // The closing quote must follow directly, so old `1.2` does not match inside `"1.2.3"`.
  if (quote != 0 && (end >= text.size() || text[end] != quote)) {
    return std::nullopt;
  }
  std::string result = text;
  result.replace(at, old.size(), value);
  return result;
}

void CheckPlainVersion(std::string_view name, std::string_view version) {
  static const RE2 kPlain(R"([A-Za-z0-9.+_~^=<>*/-]+)");
  if (!RE2::FullMatch(version, kPlain)) {
    throw std::runtime_error(
        fmt::format("Refusing to write version '{}' of {}: not a plain version",
                    version, name));
  }
}

}  // namespace torvy::cli
