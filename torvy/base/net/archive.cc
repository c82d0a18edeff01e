/*
 * Downloads an archive into its destination directory, checks its SHA-256 digest if one is given,
 * and unpacks it there with libarchive. ExtractArchive repeats whole attempts;
 * AttemptDownloadAndExtract makes one, passing entries from a libarchive reader to a disk writer.
 * Entries are judged in three places: by their own names and type, by the writer's options, and by
 * a walk over the finished tree. A failed attempt throws and leaves what it has written so far in
 * the destination for the next one.
 */
#include "torvy/base/net/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/net/sha256.h"

namespace torvy::net {
namespace fs = std::filesystem;
namespace {

constexpr int kAttempts = 3;
constexpr size_t kBlockSize = 10240;

// libarchive returns null when it has recorded no message, and a std::string must not be built
// from null.
std::string ErrorText(::archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// Readers and writers share the type ::archive but need different free functions, hence two
// deleters. Freeing also closes a handle that is still open, so an exception in the middle of an
// entry leaks neither.
struct ReadDeleter {
  void operator()(::archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(::archive* a) const { archive_write_free(a); }
};

// What is left of `path` after `strip` leading components; every "/"
// counts, so "a//b" has three components and "./a" two. Empty when nothing
// is left.
std::string StripComponents(std::string_view path, uint32_t strip) {
  // With strip 1, "top/bin/tool" stops at i = 4 and yields "bin/tool"; "README" runs out before a
  // slash is passed and yields nothing, as does "top/".
  size_t i = 0;
  for (uint32_t passed = 0; passed < strip; ++i) {
    if (i >= path.size()) return {};
    if (path[i] == '/') ++passed;
  }
  while (i < path.size() && path[i] == '/') ++i;
  return std::string(path.substr(i));
}

bool HasDotDot(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

[[noreturn]] void Refuse(std::string_view name, std::string_view why) {
  base::ThrowUserException("Refusing archive entry '{}': {}", name, why);
}

// The check of each link entry is lexical, and links extracted later can
// change what an earlier one resolves to ("p -> .", "up -> p/..",
// "f -> up/x"). So every link is checked again against the finished tree;
// escaping ones are removed before the archive is refused.
void CheckLinksStayInside(const fs::path& destination) {
  // Links are collected during the walk and removed after it, so that the iterator does not run
  // over a changing tree. It does not follow directory links, so a link to "." cannot make it
  // loop.
  std::vector<fs::path> escaping;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(destination)) {
    if (!entry.is_symlink()) continue;
    std::error_code error;
    // A link's text counts from the real directory it lies in, hence the canonical parent. If the
    // target is absolute, `parent / target` is the target alone.
    const fs::path parent = fs::canonical(entry.path().parent_path(), error);
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || !base::IsInsideDirectory(parent / target, destination)) {
      escaping.push_back(entry.path());
    }
  }
  if (escaping.empty()) return;
  for (const fs::path& link : escaping) {
    std::error_code ignored;
    fs::remove(link, ignored);
  }
  Refuse(escaping.front().lexically_relative(destination).native(),
         "link leaves the destination");
}

// The entry's path name, multibyte first, else UTF-8.
const char* EntryPath(archive_entry* entry) {
  // Cleared first, so that an EILSEQ left by an earlier call is not taken for a failed conversion
  // of this name.
  errno = 0;
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr && errno == EILSEQ) {
    name = archive_entry_pathname_utf8(entry);
  }
  return name;
}

}  // namespace

// `a` must be the handle the call was made on, as the text is read from it. libarchive's codes
// fall with severity: ARCHIVE_WARN (-20) is logged, while ARCHIVE_FAILED (-25) and ARCHIVE_FATAL
// (-30) throw.
void SuccessOrThrow(::archive* a, int rc) {
  if (rc == ARCHIVE_OK) return;
  if (rc < ARCHIVE_WARN) throw base::UserException(ErrorText(a));
  spdlog::warn("{}", ErrorText(a));
}

void AttemptDownloadAndExtract(Downloader& downloader,
                               const fs::path& destination_in,
                               uint32_t strip_components,
                               std::chrono::milliseconds timeout,
                               const std::optional<std::string>& sha256) {
  // Normalised, so the writer's ".." check sees only the entries' own.
  const fs::path destination = fs::absolute(destination_in).lexically_normal();
  const fs::path archive_file = destination / kArchiveFileName;
  downloader.DownloadFile(archive_file, timeout);
  if (sha256) {
    const std::string actual = Sha256FileHex(archive_file);
    if (!Sha256Matches(*sha256, actual)) {
      base::ThrowUserException(
          "Checksum mismatch for {}: expected sha256 {}, got {}",
          downloader.url(), *sha256, actual);
    }
  }

  std::unique_ptr<::archive, ReadDeleter> reader(archive_read_new());
  if (!reader) throw std::runtime_error("Error creating libarchive");
  archive_read_support_format_all(reader.get());
  archive_read_support_format_raw(reader.get());
  archive_read_support_filter_all(reader.get());
  std::unique_ptr<::archive, WriteDeleter> writer(archive_write_disk_new());
  if (!writer) throw std::runtime_error("Error creating libarchive");
  // No owners, exact modes or times are restored. The symlink check keeps a
  // link planted by one entry from redirecting a later one.
  archive_write_disk_set_options(
      writer.get(),
      ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(writer.get());

  SuccessOrThrow(reader.get(),
                 archive_read_open_filename(reader.get(), archive_file.c_str(),
                                            kBlockSize));
  while (true) {
    archive_entry* entry = nullptr;
    const int header = archive_read_next_header(reader.get(), &entry);
    // ARCHIVE_EOF is not an error, so it has to be handled before the comparison with ARCHIVE_OK,
    // which would log it as a warning.
    if (header == ARCHIVE_EOF) break;
    if (header < ARCHIVE_WARN)
      throw base::UserException(ErrorText(reader.get()));
    if (header != ARCHIVE_OK) spdlog::warn("{}", ErrorText(reader.get()));

    const char* raw_name = EntryPath(entry);
    if (raw_name == nullptr) {
      base::ThrowUserException("Unable to extract corrupt archive: {}",
                               archive_file.string());
    }
    const std::string name = raw_name;
    if (name.starts_with('/')) {
      spdlog::debug("Skipping archive entry with an absolute path: {}", name);
      continue;
    }
    const std::string relative = StripComponents(name, strip_components);
    if (relative.empty()) continue;

    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFCHR || type == AE_IFBLK) Refuse(name, "device file");
    if (const char* target = archive_entry_symlink(entry);
        target != nullptr && type == AE_IFLNK) {
      const fs::path link_target(target);
      // Tested first, since joining an absolute target would drop the parent and leave no ".." to
      // find.
      if (link_target.has_root_path()) Refuse(name, "link to an absolute path");
      // A symlink counts from its own directory and is not stripped: "a/l" -> "../../x" becomes
      // "../x" and is refused, "a/l" -> "../x" becomes "x" and passes.
      const fs::path resolved =
          (fs::path(relative).parent_path() / link_target).lexically_normal();
      if (HasDotDot(resolved)) Refuse(name, "link leaves the destination");
    }
    if (const char* target = archive_entry_hardlink(entry)) {
      // Link targets name other entries, so they are stripped like them.
      const std::string stripped = StripComponents(target, strip_components);
      // The root is looked for in the raw target, because stripping drops leading slashes:
      // "/etc/x" with strip 1 becomes "etc/x".
      if (fs::path(target).has_root_path() || HasDotDot(stripped) ||
          stripped.empty()) {
        Refuse(name, "link leaves the destination");
      }
      archive_entry_set_hardlink(entry, (destination / stripped).c_str());
    }
    // Set-id and sticky bits are never restored from downloads.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    // The writer gets a full path, as it would otherwise resolve names against the working
    // directory. That is also why its options cannot include
    // ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS.
    archive_entry_set_pathname(entry, (destination / relative).c_str());

    // A ".." in the entry's own name is caught here, by the writer's SECURE_NODOTDOT option; the
    // checks above look for it only in link targets.
    SuccessOrThrow(writer.get(), archive_write_header(writer.get(), entry));
    while (true) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int read =
          archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read < ARCHIVE_OK) {
        // The reader holds the reason; the writer has none of its own.
        SuccessOrThrow(reader.get(), read);
        break;
      }
      const auto written = static_cast<int>(
          archive_write_data_block(writer.get(), block, size, offset));
      if (written < ARCHIVE_OK) {
        SuccessOrThrow(writer.get(), written);
        break;
      }
    }
    SuccessOrThrow(writer.get(), archive_write_finish_entry(writer.get()));
  }
  // Closing lets libarchive finish work it has put off, such as directory permissions, so the tree
  // is checked only after this.
  archive_write_close(writer.get());
  writer.reset();
  archive_read_close(reader.get());
  reader.reset();
  CheckLinksStayInside(destination);

  std::error_code error;
  // remove() returns false without an error when the file is already gone. A real failure is only
  // logged, as the archive has been unpacked by now.
  if (!fs::remove(archive_file, error) && error) {
    spdlog::info("Failed to remove torvy_download at {} with error {}",
                 destination.string(), error.message());
  }
}

void ExtractArchive(Downloader& downloader, const fs::path& destination,
                    uint32_t strip_components,
                    std::chrono::milliseconds timeout,
                    const std::optional<std::string>& sha256) {
  for (int attempt = 1;; ++attempt) {
    try {
      AttemptDownloadAndExtract(downloader, destination, strip_components,
                                timeout, sha256);
      return;
    } catch (const StalledServerException&) {
      throw;  // another attempt would stall as long again
    } catch (const std::exception& e) {
      // A bare `throw` keeps the exception's own type for the caller. Refused entries and digest
      // mismatches are repeated like other failures, with a new download each time.
      if (attempt == kAttempts) throw;
      spdlog::debug("Download and extraction of {} failed (attempt {}): {}",
                    downloader.url(), attempt, e.what());
    }
  }
}

}  // namespace torvy::net
