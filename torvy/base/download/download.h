// Download definitions: the `downloads` entries of the configuration, and
// their resolution into one URL and one installation directory for this
// program's platform at one version, and the fetch into that directory.
//
//   Download download = MakeDownload(config_message);
//   VersionedDownload resolved(cache_dir, download, "1.2.3");
//   resolved.url();  // the candidate URL with its tokens filled in
//   resolved.dir();  // cache_dir/<name>/1.2.3-<32 hex digits>
//
// Every installation goes through a DirectoryMarker, which makes it
// exclusive across threads and processes and marks it complete:
//
//   DirectoryMarker marker(resolved.destination());
//   if (marker.HoldsLock()) {
//     resolved.Download(std::chrono::minutes(10));
//     marker.WriteMarker();
//   }
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvy::proto::v1 {
class DownloadConfig;
}  // namespace torvy::proto::v1

namespace torvy::base {

struct YamlParser;
struct YamlValidator;

// The numbers of torvy.proto.v1.OperatingSystem and torvy.proto.v1.Cpu.
enum class OperatingSystem : int32_t {
  kUnspecified = 0,
  kLinux = 1,
  kMacos = 2,
  kWindows = 3,
};
enum class Cpu : int32_t {
  kUnspecified = 0,
  kX86_64 = 1,
  kArm64 = 2,
};

// The platform this program is built for.
inline constexpr OperatingSystem kHostOperatingSystem = OperatingSystem::kLinux;
inline constexpr Cpu kHostCpu = Cpu::kX86_64;

// No candidate of a download serves the platform and version asked for.
class MissingDownloadException : public std::runtime_error {
 public:
  MissingDownloadException(std::string name, const std::string& version);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// CheckPathComponent()
//
// Throws UserException "{kind} '{text}' is not a valid path component" unless
// `text` can stand as one directory name: not empty, not "." or "..", no
// "/", "\" or NUL, no leading "-". Names and versions become cache paths.
void CheckPathComponent(std::string_view kind, std::string_view text);

// One candidate of a download.
struct DownloadEntry {
  // Platform to the text the URL tokens "os" and "cpu" stand for; an empty
  // map serves every platform.
  std::map<OperatingSystem, std::string> os;
  std::map<Cpu, std::string> cpu;
  std::string url;  // a template
  // A version, or a range with an operator; empty serves every version.
  std::string version;
  uint32_t strip_components = 0;
  std::string sha256;
  std::string gpg;

  friend bool operator==(const DownloadEntry&, const DownloadEntry&) = default;
};

// One download definition.
struct Download {
  // Registers the YAML hooks of the `os` and `cpu` fields of
  // torvy.proto.v1.Download. Both registries must outlive every parse.
  static void AddHandler(YamlParser& parser, YamlValidator& validator);

  std::string name;
  std::string version;
  bool executable = false;
  bool rename_single_file = false;
  // In order of preference.
  std::vector<DownloadEntry> downloads;
  // Variables of the URL template, evaluated in key order.
  std::map<std::string, std::string> args;

  friend bool operator==(const Download&, const Download&) = default;
};

// MakeDownload()
//
// Converts a parsed definition. Throws std::runtime_error "'{}' is not a
// valid enum value for this type" for a platform key that names no
// operating system or processor.
Download MakeDownload(const proto::v1::DownloadConfig& config);

// ServesVersion()
//
// Whether a candidate of `download`, for any platform, serves `version`.
bool ServesVersion(const Download& download, const std::string& version);

// A download definition resolved at one version for this platform.
class VersionedDownload {
 public:
  using Digest = std::array<uint8_t, 16>;

  // Resolves the URL and the directory under `root`. Throws GslException
  // for an empty version, UserException for a name or version that cannot
  // be a path component or a URL value that would change the URL's
  // structure, MissingDownloadException when no candidate serves this
  // platform, UnknownTokensException for a token nothing answers.
  VersionedDownload(std::filesystem::path root, base::Download download,
                    std::string version);

  // TryGetDownloadUrl()
  //
  // Selects the first candidate serving `os`, `cpu` and `version`, and
  // returns its URL filled in; no value when the template resolves to
  // nothing. Evaluates the arguments into the variables first. Throws as the
  // constructor does.
  std::optional<std::string> TryGetDownloadUrl(OperatingSystem os, Cpu cpu,
                                               const std::string& version);

  const std::string& name() const { return download_.name; }
  const base::Download& download() const { return download_; }
  const std::string& version() const { return version_; }
  const std::string& url() const { return url_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Where Download() puts the files: dir() unless set otherwise (a tool
  // that downloads installs into its own directory).
  const std::filesystem::path& destination() const { return destination_; }
  void set_destination(std::filesystem::path destination) {
    destination_ = std::move(destination);
  }

  // Download()
  //
  // Fetches url() into destination(), which must exist and be empty (as a
  // DirectoryMarker holding the lock leaves it); `timeout` bounds each
  // transfer. An executable is saved as the download's name with mode 0755;
  // an archive is unpacked, then its lone file renamed or its main file made
  // executable. A given sha256 is checked before anything is unpacked or
  // made executable. Throws base::UserException for a digest mismatch or a
  // second file under rename_single_file, and whatever the downloader,
  // the extraction or the file system throw. Takes no lock.
  void Download(std::chrono::milliseconds timeout) const;
  const Digest& digest() const { return digest_; }
  // The 32 lower-case hexadecimal digits of digest().
  std::string DigestHex() const;
  const DownloadEntry& selected() const { return selected_; }
  bool executable() const { return download_.executable; }
  bool rename_single_file() const { return download_.rename_single_file; }
  uint32_t strip_components() const { return selected_.strip_components; }
  // The variables of the last resolution, "semver" among them.
  const absl::flat_hash_map<std::string, std::string>& vars() const {
    return vars_;
  }

 private:
  base::Download download_;
  Digest digest_{};
  std::filesystem::path dir_;
  std::filesystem::path destination_;
  DownloadEntry selected_;
  std::string version_;
  std::string url_;
  absl::flat_hash_map<std::string, std::string> vars_;
};

// DeleteInstalledDirectory()
//
// Removes the installation at download.destination() and its marker under
// the directory's lock. Throws std::filesystem::filesystem_error.
void DeleteInstalledDirectory(const VersionedDownload& download);

}  // namespace torvy::base
