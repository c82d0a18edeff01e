#include "torvy/cli/context/failure_report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/random_string.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/context/working_area.h"

namespace torvy::cli::context {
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

ReportFile WriteReport(const config::Paths* paths, std::string_view title) {
  if (paths != nullptr) {
    return WriteReportToDirectory(ResolveLinkedDir(*paths, LinkedDir::kOut),
                                  title);
  }
  return WriteReportToDirectory(base::MakeTempDir(), title);
}

}  // namespace torvy::cli::context
