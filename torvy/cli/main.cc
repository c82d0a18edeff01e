// Process entry of the torvy executable.
#include <cstdio>
#include <string_view>

#include "torvy/base/version/build_version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::string_view version = torvy::base::BuildVersionText();
      std::fwrite(version.data(), 1, version.size(), stdout);
      std::fputc('\n', stdout);
      return 0;
    }
  }
  std::fputs("usage: torvy --version\n", stderr);
  return 2;
}
