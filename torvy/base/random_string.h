// Short random names for report files, backups and identifiers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvy::base {

// Capital and small letters, then digits.
inline constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Capital letters without I and O, then digits: easy to read out and type.
inline constexpr std::string_view kUnambiguousAlphanumeric =
    "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789";

// RandomString()
//
// Returns `length` characters drawn independently and uniformly from
// `alphabet` with the system's random device. A length of 0 gives an empty
// string; otherwise the alphabet must have 1 to 256 characters.
std::string RandomString(std::string_view alphabet, size_t length);

}  // namespace torvy::base
