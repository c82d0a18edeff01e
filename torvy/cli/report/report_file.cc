#include "torvy/cli/report/report_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/random_string.h"
#include "torvy/base/version/release.h"

namespace torvy::cli {
namespace {

constexpr size_t kNameLength = 5;
// 34^5 names make a collision rare; a few redraws make a failure from
// collisions alone practically impossible.
constexpr int kAttempts = 16;

}  // namespace

ReportFile::ReportFile(std::filesystem::path report_path,
                       std::string_view title)
    : path(std::move(report_path)),
      stream(path, std::ios::out | std::ios::trunc),
      emitter(stream) {
  if (!stream.is_open()) {
    throw base::ErrnoException("open", path.c_str(), errno);
  }
  emitter << YAML::BeginMap;
  emitter << YAML::Key << "torvy_cli_version" << YAML::Value
          << base::CliVersion().ToString();
  emitter << YAML::Key << "title" << YAML::Value << std::string(title);
  emitter << YAML::Key << "report" << YAML::Value << YAML::BeginSeq;
}

namespace internal {

ReportFile WriteReportToDirectoryNamed(
    const std::filesystem::path& directory, std::string_view title,
    const std::function<std::string()>& next_name) {
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path path =
        directory / fmt::format("{}.yaml", next_name());
    // O_EXCL: an earlier report of the same name must not be lost, and a
    // planted link is refused too.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < kAttempts) continue;
      throw base::ErrnoException("open", path.c_str(), errno);
    }
    close(fd);
    return ReportFile(std::move(path), title);
  }
}

}  // namespace internal

ReportFile WriteReportToDirectory(const std::filesystem::path& directory,
                                  std::string_view title) {
  return internal::WriteReportToDirectoryNamed(directory, title, [] {
    return base::RandomString(base::kUnambiguousAlphanumeric, kNameLength);
  });
}

}  // namespace torvy::cli
