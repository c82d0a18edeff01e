// Text assembled in a fixed array without allocating, locking or calling
// the C library: for signal handlers and for a child that shares its
// parent's memory between its start and exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Code run where a sanitizer's runtime cannot follow (a signal handler, a
// child sharing its parent's memory) leaves its checks out.
#define TORVY_NO_SANITIZE \
  __attribute__((no_sanitize("address", "thread", "undefined")))

namespace torvy::base {

// FixedText
//
// Up to `Size - 1` characters, always followed by a NUL; what does not fit
// is cut off and `truncated` says so.
template <size_t Size>
struct FixedText {
  static_assert(Size > 0);
  char data[Size];
  size_t length = 0;
  bool truncated = false;

  // Only the terminator is written: no call to fill the array.
  TORVY_NO_SANITIZE FixedText() { data[0] = '\0'; }

  TORVY_NO_SANITIZE void Append(const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (length + 1 >= Size) {
        truncated = true;
        break;
      }
      data[length++] = text[i];
    }
    data[length] = '\0';
  }
  TORVY_NO_SANITIZE void Append(std::string_view text) {
    Append(text.data(), text.size());
  }
  // A NUL-terminated text, measured here rather than by strlen().
  TORVY_NO_SANITIZE void AppendCString(const char* text) {
    size_t size = 0;
    while (text[size] != '\0') ++size;
    Append(text, size);
  }
  // `value` in `base` (2 to 16), lower-case digits, no prefix.
  TORVY_NO_SANITIZE void AppendNumber(uint64_t value, unsigned base = 10) {
    // Written from the end: the digits come lowest first.
    char digits[64];
    size_t at = sizeof(digits);
    do {
      digits[--at] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    Append(digits + at, sizeof(digits) - at);
  }
};

}  // namespace torvy::base
