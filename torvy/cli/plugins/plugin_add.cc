/*
 * Adds one plugin source to the torvy config, from a local path, from a URI with a ref, or from a
 * GitHub URI whose latest release is looked up. The add runs in a fixed order: read the existing
 * config, build the source message, load the plugin as a trial, reject duplicates, then edit the
 * YAML text. Expected failures print an error and return 1 before the edit step, while a plugin
 * whose YAML does not parse ends in a user exception. File, prompt and release access go through
 * callbacks in the environment.
 */
#include "torvy/cli/plugins/plugin_add.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/range.h"
#include "torvy/base/version/release.h"
#include "torvy/base/yaml/edit.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/plugins/plugin_repo.h"

namespace torvy::cli::plugins {
namespace fs = std::filesystem;
namespace {

using config::proto::v1::PluginConfig;

// Absolute and lexically normal, without a trailing separator.
fs::path AbsoluteNormal(const fs::path& path) {
  // Normalizing "/r/p/" keeps the trailing slash, which leaves the filename empty, so the parent
  // "/r/p" is taken. A bare root has no relative part and stays as it is.
  fs::path normal = fs::absolute(path).lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

// The repository-root-relative form of two `local` texts compared alike.
bool SameLocal(const fs::path& repo_root, const std::string& a,
               const std::string& b) {
  // Purely textual: "plugins/a" and "./plugins/a/" match, but symlinks are not resolved. An
  // absolute text replaces repo_root in the join.
  return AbsoluteNormal(repo_root / a) == AbsoluteNormal(repo_root / b);
}

}  // namespace

// Takes the last path component as the id: "org/repo" and "org/repo/" both give "repo". Text
// without a slash gives an empty id, which Add handles itself.
std::string DeriveAddId(std::string_view uri) {
  if (uri.empty() || uri.find('/') == std::string_view::npos) return {};
  try {
    const fs::path path = fs::path(uri).lexically_normal();
    std::string name = path.filename().string();
    // After a trailing slash the filename is empty, so the name comes from the component before
    // it.
    if (name.empty()) name = path.parent_path().filename().string();
    return name;
  } catch (const std::exception&) {
    return std::string(uri.substr(uri.rfind('/') + 1));
  }
}

// Returns 0 once the entry is written and 1 after a printed error. The order of the source
// branches matters: a given ref wins even if the URI also names an existing path, and an existing
// path wins over a host match.
int Add(const AddEnvironment& env, const AddOptions& given) {
  AddOptions options = given;
  if (options.id.empty()) {
    options.id = DeriveAddId(options.uri);
    // The error_code overload keeps a failed lookup from throwing; it then counts as not found.
    std::error_code exists_ec;
    if (options.id.empty() && !options.uri.empty() &&
        fs::exists(env.working_dir / options.uri, exists_ec)) {
      // A bare directory name has no separator to split at.
      options.id =
          AbsoluteNormal(env.working_dir / options.uri).filename().string();
    }
  }
  auto error = [&env]<typename... Args>(fmt::format_string<Args...> format,
                                        Args&&... args) {
    base::PrintError(env.out, env.color, format, std::forward<Args>(args)...);
    return 1;
  };

  config::proto::v1::TorvyConfig existing;
  try {
    existing = env.load_config();
  } catch (...) {
    return error("plugin operations require a valid torvy config");
  }

  PluginConfig::Source source;
  source.set_id(options.id);
  // Worded in the branch that knows the details, but printed only after the edit has succeeded.
  std::string success;
  std::error_code ec;
  const std::string host = github::WebDomain();
  if (options.ref) {
    source.set_uri(options.uri);
    source.set_ref(*options.ref);
    success = fmt::format("Added plugin '{}' from {}@{}", options.id,
                          base::RedactUrlUserInfo(options.uri), *options.ref);
  } else if (!options.uri.empty() &&
             fs::exists(env.working_dir / options.uri, ec)) {
    // Stored relative to the repository root, not the working directory: with root /r, working
    // directory /r/tools and "../p", the result is "p".
    const fs::path local =
        AbsoluteNormal(env.working_dir / options.uri)
            .lexically_relative(AbsoluteNormal(env.repo_root));
    source.set_local(local.string());
    success = fmt::format("Added local plugin '{}' from {}", options.id,
                          source.local());
  } else if (options.uri.size() >= host.size() &&
             options.uri.find(host) != std::string::npos) {
    std::string uri = options.uri;
    // Text that starts with the bare host gets the full web address instead; substr keeps the
    // slash before the path.
    if (uri.starts_with(host + "/")) {
      uri = github::WebAddress() + uri.substr(host.size());
    }
    if (!env.ask_yes_no(
            "No version was specified; would you like to use the latest "
            "release?",
            false)) {
      return error(
          "Run `torvy plugins add {} [ref]` to add it at the specified ref",
          uri);
    }
    // An unset callback is treated like a lookup that found nothing.
    const std::optional<LatestPluginVersion> latest =
        env.latest ? env.latest(uri) : std::nullopt;
    if (!latest) {
      return error("Failed to determine latest release for '{}'", uri);
    }
    if (!latest->required_torvy_version.empty()) {
      const base::Version version = base::CliVersion();
      // Development builds are let through even when their version lies outside the required
      // range.
      if (!base::InRange(version.ToString(), latest->required_torvy_version) &&
          !base::IsDevelopmentBuild(version)) {
        return error("Plugin '{}' not added. Requires torvy version '{}'",
                     options.id, latest->required_torvy_version);
      }
    }
    source.set_uri(uri);
    source.set_ref(latest->version);
    success = fmt::format("Added plugin '{}' from {}@{}", options.id,
                          base::RedactUrlUserInfo(uri), latest->version);
  } else {
    return error(
        "'{}' does not point to a local path or Git repository (if the "
        "latter, you must also specify 'ref')",
        options.uri);
  }

  // Load it once: a plugin that does not load is never recorded.
  try {
    // This runs before the duplicate checks, so an add that is both broken and a duplicate reports
    // the load failure.
    PluginRepo repo(env.settings_dir, env.repo_root,
                    PluginSourceSpec::FromSource(source));
    if (env.downloader_factory) {
      repo.set_downloader_factory(env.downloader_factory);
    }
    repo.Load("", {}, true);
  } catch (const base::YamlParseException& e) {
    std::string lines;
    for (const auto& record : e.errors()) {
      lines += base::FormatMessage(record.position, "{}", record.message);
      lines += "\n";
    }
    base::ThrowUserException("Failed to update .torvy/torvy.yaml\n{}", lines);
  }

  const auto& sources = existing.plugins().sources();
  for (const auto& other : sources) {
    // Implicit sources do not reserve their id, so an explicit entry may reuse it.
    if (!other.implicit() && other.id() == source.id()) {
      return error("Plugin '{}' already exists", source.id());
    }
  }
  if (!source.uri().empty() && !source.ref().empty()) {
    for (const auto& other : sources) {
      // The original ref, when present, is what gets compared with the ref requested here, in
      // place of the ref field.
      const std::string& ref =
          other.has_original_ref() ? other.original_ref() : other.ref();
      if (!other.implicit() && other.uri() == source.uri() &&
          ref == source.ref()) {
        return error("Plugin '{}' already points at {}@{}", other.id(),
                     other.uri(), ref);
      }
    }
  }
  // Unlike the two checks above, this one also counts implicit sources.
  if (!source.local().empty()) {
    for (const auto& other : sources) {
      if (!other.local().empty() &&
          SameLocal(env.repo_root, other.local(), source.local())) {
        return error("Plugin '{}' already points at path {}", other.id(),
                     other.local());
      }
    }
  }

  // The source is emitted from its message, so no value can change the
  // structure of the file.
  const YAML::Node entry = base::ToYamlNode(source);
  const bool edited = env.edit_torvy_yaml([&entry](std::string text) {
    return base::RewriteSequenceText(std::move(text), {"plugins", "sources"},
                                     {entry});
  });
  if (!edited) {
    return error(
        "Failed to update .torvy/torvy.yaml: 'plugins' must be a block "
        "mapping and 'plugins.sources' a block list for a plugin to be added");
  }
  base::PrintSuccess(env.out, env.color, "{}", success);
  return 0;
}

}  // namespace torvy::cli::plugins
