// The lowest layer: the documents built into the program.
#include <elf.h>
#include <link.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/download/download.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/cli/actions/data/torvy_cli_actions_data.h"
#include "torvy/cli/config/actions.h"
#include "torvy/cli/config/data/torvy_cli_config_data.h"
#include "torvy/cli/config/lint.h"
#include "torvy/cli/config/loader/config_manager.h"
#include "torvy/cli/config/notifications.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/config/runtimes.h"
#include "torvy/cli/config/tools.h"
#include "torvy/cli/lint/data/torvy_cli_lint_data.h"

namespace torvy::cli::config {

// Does nothing when the layer has no URL of its own; otherwise it fills only the gaps, so a
// definition's own URL is kept. The early return also avoids creating an empty lint section
// through mutable_lint.
void PropagatePluginUrl(proto::v1::TorvyConfig& config) {
  if (config.plugin_url().empty()) {
    return;
  }
  for (auto& definition : *config.mutable_lint()->mutable_definitions()) {
    if (definition.plugin_url().empty()) {
      definition.set_plugin_url(config.plugin_url());
    }
  }
}

namespace {

// Parses four embedded documents into one message. The main document comes first, and the lint,
// action and notification documents are merged into their sections of it: MergeFrom appends
// repeated entries and overwrites single values that are set.
proto::v1::TorvyConfig ParseBuiltInDefaults() {
  proto::v1::TorvyConfig defaults;
  {
    base::YamlParser parser;
    base::YamlValidator validator;
    base::Download::AddHandler(parser, validator);
    Runtimes::AddDefaultHandler(parser, validator);
    Lint::AddHandler(parser, validator);
    Actions::AddHandler(parser, validator);
    Tools::AddHandler(parser, validator);
    base::MergeFromYamlString(
        defaults, "default_torvy.yaml", data::kDefaultTorvyYaml,
        {.parser = &parser, .validator = &validator, .keep_positions = true});
  }
  {
    // Each document gets a fresh parser and validator, so handlers registered for one do not act
    // on another.
    base::YamlParser parser;
    base::YamlValidator validator;
    base::Download::AddHandler(parser, validator);
    spdlog::trace("Validating default_lint.yaml...");
    lint::proto::v1::LintConfig lint_config;
    base::MergeFromYamlString(
        lint_config, "default_lint.yaml", lint::data::kDefaultLintYaml,
        {.parser = &parser, .validator = &validator, .keep_positions = true});
    spdlog::trace("Validated default_lint.yaml");
    defaults.mutable_lint()->MergeFrom(lint_config);
  }
  {
    base::YamlParser parser;
    base::YamlValidator validator;
    Actions::AddHandler(parser, validator);
    proto::v1::ActionConfig action_config;
    base::MergeFromYamlString(
        action_config, "default_actions.yaml",
        actions::data::kDefaultActionsYaml,
        {.parser = &parser, .validator = &validator, .keep_positions = true});
    defaults.mutable_actions()->MergeFrom(action_config);
  }
  {
    base::YamlParser parser;
    base::YamlValidator validator;
    Notifications::AddHandler(parser, validator, /*is_default=*/true);
    proto::v1::NotificationConfig notifications;
    base::MergeFromYamlString(
        notifications, "default_notification.yaml",
        actions::data::kDefaultNotificationYaml,
        {.parser = &parser, .validator = &validator, .keep_positions = true});
    defaults.mutable_notifications()->MergeFrom(notifications);
  }
  // Must follow the lint merge, or the definitions from default_lint.yaml would miss the URL.
  PropagatePluginUrl(defaults);
  return defaults;
}

// The GNU build id of the running program in hex, empty without one.
std::string ProgramBuildId() {
  std::string id;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto& out = *static_cast<std::string*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          // Build ids live in note segments; the other segments are skipped.
          if (segment.p_type != PT_NOTE) continue;
          const size_t align = segment.p_align == 8 ? 8 : 4;
          const auto pad = [align](size_t n) {
            // Rounds n up to a multiple of align, which must be a power of two. With align 4, 5
            // becomes (5 + 3) & ~3 = 8, while 16 stays 16.
            return (n + align - 1) & ~(align - 1);
          };
          // Program headers hold addresses relative to the load base, so the base is added to
          // reach the note in memory.
          const char* note =
              reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
          const char* const end = note + segment.p_memsz;
          while (static_cast<size_t>(end - note) >= sizeof(ElfW(Nhdr))) {
            const auto* header = reinterpret_cast<const ElfW(Nhdr)*>(note);
            const char* name = note + sizeof(ElfW(Nhdr));
            // The description starts after the padded header and name. For a build id that is 12 +
            // 4 = 16 bytes past the start of the note.
            const char* desc =
                note + pad(sizeof(ElfW(Nhdr)) + header->n_namesz);
            const char* next = desc + pad(header->n_descsz);
            // A note whose sizes run past the segment ends the walk of this segment before its
            // contents are read.
            if (next > end) break;
            // The name length of 4 counts the terminating null, and memcmp compares that byte as
            // well.
            if (header->n_type == NT_GNU_BUILD_ID && header->n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
              static constexpr char kDigits[] = "0123456789abcdef";
              for (size_t j = 0; j < header->n_descsz; ++j) {
                // Unsigned, so that a byte above 127 does not turn into a negative index. 0x3f
                // gives "3" and then "f".
                const auto byte = static_cast<unsigned char>(desc[j]);
                out += kDigits[byte >> 4];
                out += kDigits[byte & 15];
              }
              // A nonzero return stops dl_iterate_phdr.
              return 1;
            }
            note = next;
          }
        }
        // The program comes first; its libraries are not asked.
        return 1;
      },
      &id);
  return id;
}

// The parsed documents kept between runs, in the private temporary root:
// parsing them was a third of a short command's start-up. The first line
// holds the build id of the program that parsed them and the length of what
// follows, so another build, or a cut file, parses afresh.
constexpr char kDefaultsCacheName[] = "built-in-configuration.binpb";

// Returns nullopt for any file that does not fit, and the caller then parses afresh. For an id
// "ab12" and 57 bytes of payload the file must begin with "ab12 57" and a newline.
std::optional<proto::v1::TorvyConfig> ReadKeptDefaults(
    const std::filesystem::path& file, std::string_view id) {
  std::string contents;
  try {
    // A missing file ends up in the handler too, which is the normal case on a first run.
    contents = base::ReadRegularFile(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string_view view(contents);
  const size_t line_end = view.find('\n');
  // The order matters: line_end is tested against the id's length before the character after the
  // id is read, which keeps that index in range. It also demands at least one character of length
  // text.
  if (line_end == std::string_view::npos || !view.starts_with(id) ||
      line_end <= id.size() + 1 || view[id.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view length_text =
      view.substr(id.size() + 1, line_end - id.size() - 1);
  size_t length = 0;
  const auto [end, error] = std::from_chars(
      length_text.data(), length_text.data() + length_text.size(), length);
  const std::string_view payload = view.substr(line_end + 1);
  // The number must use up the whole text, so "57x" is refused, and the payload must match it
  // exactly, neither shorter nor longer.
  if (error != std::errc() || end != length_text.data() + length_text.size() ||
      payload.size() != length) {
    return std::nullopt;
  }
  proto::v1::TorvyConfig defaults;
  if (!defaults.ParseFromArray(payload.data(),
                               static_cast<int>(payload.size()))) {
    return std::nullopt;
  }
  return defaults;
}

// An empty file path means that nothing is kept: both the read and the write are then skipped.
// This happens when the program has no build id, since its copies could not be told from another
// build's, or when the private directory cannot be ensured.
proto::v1::TorvyConfig LoadBuiltInDefaults() {
  const std::string id = ProgramBuildId();
  std::filesystem::path file;
  if (!id.empty()) {
    try {
      // Only a directory of this user's alone is trusted with them.
      base::EnsurePrivateDirectory(base::GetTempRoot());
      file = base::GetTempRoot() / kDefaultsCacheName;
    } catch (const std::exception& e) {
      spdlog::debug("Not keeping the parsed defaults: {}", e.what());
    }
  }
  if (!file.empty()) {
    if (std::optional<proto::v1::TorvyConfig> kept =
            ReadKeptDefaults(file, id)) {
      return *std::move(kept);
    }
  }
  proto::v1::TorvyConfig defaults = ParseBuiltInDefaults();
  if (!file.empty()) {
    // Without a copy the next run parses again.
    try {
      const std::string payload = defaults.SerializeAsString();
      // The header carries the length of the very string that follows it, which ReadKeptDefaults
      // compares. Mode 0600 limits the file to its owner.
      base::ReplaceFileContents(
          file, id + " " + std::to_string(payload.size()) + "\n" + payload,
          0600);
    } catch (const std::exception& e) {
      spdlog::debug("Could not keep the parsed defaults in {}: {}",
                    file.native(), e.what());
    }
  }
  return defaults;
}

}  // namespace

// The static is initialized by the first call, and concurrent first calls wait for it. If parsing
// throws, the next call tries again. The object is never deleted, so it stays valid during program
// exit.
proto::v1::TorvyConfig LoadDefault(
    const std::shared_ptr<const proto::v1::UserConfig>& user_config) {
  // The documents are part of the program: a process parses them once,
  // though a command loads the configuration more than once.
  static const proto::v1::TorvyConfig* const kParsedDefaults =
      new proto::v1::TorvyConfig(LoadBuiltInDefaults());
  // Callers get their own copy, so neither the daemon merge below nor their later changes reach
  // the shared defaults.
  proto::v1::TorvyConfig defaults = *kParsedDefaults;
  if (user_config) {
    // Values set in the user's daemon section override the defaults, and unset ones leave them as
    // they are.
    defaults.mutable_daemon()->MergeFrom(user_config->daemon());
  }
  return defaults;
}

}  // namespace torvy::cli::config
