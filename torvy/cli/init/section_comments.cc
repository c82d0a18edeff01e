#include "torvy/cli/init/section_comments.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "torvy/base/yaml/edit.h"

namespace torvy::cli::init {

std::optional<std::string> AddSectionComments(const std::string& text) {
  struct Section {
    const char* key;
    const char* comment;
    const char* link;
    bool same_line;
  };
  static constexpr Section kSections[] = {
      {"lint", "This is the section where you manage your linters.",
       kCheckConfigDocs, true},
      {"runtimes",
       "Many linters and tools depend on runtimes - configure them here.",
       kRuntimesDocs, true},
      {"plugins", "Torvy provides extensibility via plugins.", kPluginsDocs,
       false},
  };
  std::string result = text;
  for (const Section& section : kSections) {
    std::optional<std::string> commented = base::AddCommentToKey(
        result, {section.key},
        fmt::format("{} ({})", section.comment, section.link),
        section.same_line);
    if (commented) result = std::move(*commented);
  }
  return result;
}

}  // namespace torvy::cli::init
