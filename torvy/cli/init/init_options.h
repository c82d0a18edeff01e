// The options record of `init`, shared by its option callbacks and its
// final callback.
#pragma once

#include <string>

namespace torvy::cli::init {

struct InitOptions {
  // Adds the release digests to the seed configuration.
  bool lock = false;
  // Overwrites an existing configuration; also lets a directory outside git
  // through.
  bool force = false;
  bool yes_to_all = false;
  bool no_to_all = false;
  // Keeps the configuration out of git through the git exclude file.
  bool single_player_mode = false;
  // Set up by the editor: single-player, without questions or a scan.
  bool vscode = false;
  bool allow_existing = false;
  // The whole command line, for the telemetry of the new context.
  std::string command_line;
  bool only_detected_formatters = false;
  bool only_detected_linters = false;
};

}  // namespace torvy::cli::init
