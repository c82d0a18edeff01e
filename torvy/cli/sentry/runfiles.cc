#include "torvy/cli/sentry/runfiles.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace torvy::cli::sentry {
namespace {

constexpr std::string_view kVariable = "RUNFILES_DIR";

// Set before any constructor of this program runs; plain pointers, since
// the order against other initialisers of this file is not fixed.
const std::string* g_runfiles_dir = nullptr;
const std::string* g_torvy_runfiles_dir = nullptr;

void LocateRunfiles(int argc, char** argv, char** envp) {
  std::optional<std::string> directory =
      internal::FindRunfilesDir(argc, argv, envp);
  if (!directory) {
    std::fputs(
        "Unable to determine runfiles directory: argc is zero and the "
        "environment variable RUNFILES_DIR is not set.\n",
        stderr);
    std::_Exit(1);
  }
  g_runfiles_dir = new std::string(*directory);
  g_torvy_runfiles_dir = new std::string(*directory + "/torvy");
  ::setenv(std::string(kVariable).c_str(), directory->c_str(), 1);
}

// The platform calls it with the arguments and the environment, before main.
[[gnu::used, gnu::section(".init_array")]] void (*const kLocateRunfiles)(
    int, char**, char**) = &LocateRunfiles;

}  // namespace

const std::string& RunfilesDir() {
  static const std::string kNone;
  return g_runfiles_dir != nullptr ? *g_runfiles_dir : kNone;
}

const std::string& TorvyRunfilesDir() {
  static const std::string kNone;
  return g_torvy_runfiles_dir != nullptr ? *g_torvy_runfiles_dir : kNone;
}

namespace internal {

std::optional<std::string> FindRunfilesDir(int argc, char** argv, char** envp) {
  for (char** entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals != std::string_view::npos &&
        text.substr(0, equals) == kVariable) {
      return std::string(text.substr(equals + 1));
    }
  }
  if (argc == 0 || argv == nullptr || argv[0] == nullptr) return std::nullopt;
  const std::string_view program(argv[0]);
  const size_t slash = program.rfind('/');
  std::string directory = slash == std::string_view::npos
                              ? "."
                              : std::string(program.substr(0, slash));
  if (directory.empty()) directory = "/";
  const std::string name(
      slash == std::string_view::npos ? program : program.substr(slash + 1));
  // A directory that cannot be resolved is kept as given.
  char resolved[PATH_MAX];
  if (::realpath(directory.c_str(), resolved) != nullptr) {
    directory = resolved;
  }
  if (directory != "/") directory += '/';
  return directory + name + ".runfiles";
}

}  // namespace internal

}  // namespace torvy::cli::sentry
