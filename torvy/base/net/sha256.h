// SHA-256 digests of downloaded files, to check them against the digests
// that download definitions give.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace torvy::net {

// Sha256FileHex()
//
// The SHA-256 digest of the file at `path` as 64 lower-case hexadecimal
// digits. Throws ErrnoException when the file cannot be read.
std::string Sha256FileHex(const std::filesystem::path& path);

// Sha256Matches()
//
// Whether `expected` (hexadecimal, any case) names the digest `actual`.
bool Sha256Matches(std::string_view expected, std::string_view actual);

}  // namespace torvy::net
