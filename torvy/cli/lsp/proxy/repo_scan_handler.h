// A lint of the whole repository on the editor's request, reported through
// "$torvy/repoScanStart", "$torvy/initStats", "$torvy/repoScanProgress" and
// "$torvy/repoScanEnd".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace torvy::cli::lsp {

class LanguageServerState;
class ServerContext;

// One file type of "$torvy/initStats".
struct FileTypeCount {
  std::string fileType;
  uint64_t fileCount = 0;

  friend bool operator==(const FileTypeCount&, const FileTypeCount&) = default;
};

struct InitStats {
  std::vector<FileTypeCount> fileStats;
  uint64_t totalFiles = 0;
};

// MakeInitStats()
//
// From linter -> file type -> file count: each file type once with its
// largest count, types with no files left out; the total is the count of
// "ALL" when it is not 0, else the sum of the counts kept or bettered.
InitStats MakeInitStats(
    const absl::flat_hash_map<std::string, std::map<std::string, uint64_t>>&
        counts);

class RepoScanHandler {
 public:
  RepoScanHandler(std::shared_ptr<ServerContext> server,
                  std::shared_ptr<LanguageServerState> state);

  // DoRepoScan()
  //
  // Counts the files in one lint session of the daemon, lints everything in
  // a second one, and reports through the context's outbound channel.
  // Throws when the daemon fails a call; the stream's own end is not
  // checked.
  void DoRepoScan();

 private:
  std::shared_ptr<ServerContext> server_;
  std::shared_ptr<LanguageServerState> state_;
  bool started_ = false;
};

}  // namespace torvy::cli::lsp
