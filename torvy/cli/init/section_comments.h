// The explanatory comments that `init` puts on the top-level sections of a
// new configuration, so that a user who opens the file learns where linters,
// runtimes and plugins are configured and where to read more.
#pragma once

#include <optional>
#include <string>

namespace torvy::cli::init {

inline constexpr char kCheckConfigDocs[] =
    "https://docs.torvy.dev/check/configuration";
inline constexpr char kRuntimesDocs[] = "https://docs.torvy.dev/runtimes";
inline constexpr char kPluginsDocs[] = "https://docs.torvy.dev/plugins";

// AddSectionComments()
//
// Comments the keys "lint" and "runtimes" (on the key's line when that stays
// within 100 characters, else above it) and "plugins" (always above it);
// a key that is missing is skipped. Always returns a text, for
// AppContext::TryEditTorvyYaml(). Comments already there are not looked for.
std::optional<std::string> AddSectionComments(const std::string& text);

}  // namespace torvy::cli::init
