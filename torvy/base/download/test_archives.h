// Test helper: archives and compressed files built in memory, to serve from
// test servers. Header-only; for tests and benchmarks.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace torvy::base::testing {

// `directory` takes precedence over `executable`: a directory gets mode 0755 either way. TarGz()
// passes `name` as a C string, so it ends at the first NUL byte.
struct ArchiveEntry {
  std::string name;
  std::string content = {};
  bool directory = false;
  bool executable = false;
};

// A gzip-compressed tar archive of `entries`, in order.
inline std::string TarGz(const std::vector<ArchiveEntry>& entries) {
  struct Sink {
    std::string bytes;
  } sink;
  ::archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  archive_write_add_filter_gzip(writer);
  // By default the last output block is padded to the full block size; 1 keeps those extra bytes
  // off the end of the gzip stream.
  archive_write_set_bytes_in_last_block(writer, 1);
  const auto write =
      +[](::archive*, void* user, const void* data, size_t size) -> la_ssize_t {
    static_cast<Sink*>(user)->bytes.append(static_cast<const char*>(data),
                                           size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open2(writer, &sink, nullptr, write, nullptr, nullptr) !=
      ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer));
  }
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.directory || e.executable ? 0755 : 0644);
    // The tar header records the size, so it must be set before the header is written and match
    // the bytes passed afterwards.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(writer, entry);
    if (!e.content.empty()) {
      archive_write_data(writer, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the tar end marker and the gzip trailer through the callback, so `sink.bytes`
  // is complete only after this.
  archive_write_close(writer);
  archive_write_free(writer);
  return sink.bytes;
}

// `data` compressed as one gzip member.
inline std::string Gzip(const std::string& data) {
  z_stream stream{};
  // 15 asks for a 32 KiB window; adding 16 selects a gzip header and trailer instead of zlib's.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
               Z_DEFAULT_STRATEGY);
  // deflateBound() covers the worst case, which lets the single Z_FINISH call below complete
  // without an output loop.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace torvy::base::testing
