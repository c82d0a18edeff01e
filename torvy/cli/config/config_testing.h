// Helpers shared by the configuration tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/config/actions.h"
#include "torvy/cli/config/composite.h"
#include "torvy/cli/config/lint.h"
#include "torvy/cli/config/notifications.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/config/runtimes.h"
#include "torvy/cli/config/tools.h"
#include "torvy/test_support/scoped_env.h"

namespace torvy::cli::config::testing {

// The first line of every report of mistakes in the repository's file.
inline constexpr char kHeader[] =
    "Errors occurred while parsing .torvy/torvy.yaml:\n";
// A plugin file the tests load beside the repository's.
inline constexpr char kPluginFile[] = "plugins/p/plugin.yaml";

// Reads a document named `name` with every section's hooks, as the loader
// does; the recorded positions name that file.
inline proto::v1::TorvyConfig ParseAs(const std::string& name,
                                      const std::string& yaml,
                                      bool is_default = false) {
  base::YamlParser parser;
  base::YamlValidator validator;
  Lint::AddHandler(parser, validator);
  Actions::AddHandler(parser, validator);
  if (is_default) {
    Runtimes::AddDefaultHandler(parser, validator);
  } else {
    Runtimes::AddOverrideHandler(parser, validator);
  }
  Notifications::AddHandler(parser, validator, is_default);
  Tools::AddHandler(parser, validator);
  proto::v1::TorvyConfig config;
  base::MergeFromYamlString(
      config, name, yaml,
      {.parser = &parser, .validator = &validator, .keep_positions = true});
  return config;
}

// Reads a repository document with every section's hooks, as the loader does.
inline proto::v1::TorvyConfig Parse(const std::string& yaml,
                                    bool is_default = false) {
  return ParseAs(".torvy/torvy.yaml", yaml, is_default);
}

// Merges `layer` over `composite` as the loader does and returns the result.
inline proto::v1::TorvyConfig MergeLayer(
    proto::v1::TorvyConfig composite, proto::v1::TorvyConfig layer,
    bool from_plugin,
    std::shared_ptr<const proto::v1::UserConfig> user_config = nullptr) {
  MergeIntoMaskFromConfig(layer, composite, user_config, from_plugin);
  return layer;
}

// The text of the YamlParseException that `run` throws, or "" when it
// throws nothing.
template <typename F>
std::string ParseErrorOf(F&& run) {
  try {
    run();
  } catch (const base::YamlParseException& e) {
    return e.what();
  }
  return "";
}

inline std::string ParseError(const std::string& yaml,
                              bool is_default = false) {
  return ParseErrorOf([&] { Parse(yaml, is_default); });
}

// Kept here for the configuration tests that name it so.
using ::torvy::test_support::ScopedEnv;

}  // namespace torvy::cli::config::testing
