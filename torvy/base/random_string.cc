#include "torvy/base/random_string.h"

#include <sys/random.h>

#include <cerrno>

#include "torvy/base/exceptions.h"

namespace torvy::base {

std::string RandomString(std::string_view alphabet, size_t length) {
  if (length == 0) {
    return {};
  }
  PRECONDITION(!alphabet.empty() && alphabet.size() <= 256);
  // getrandom(2): the source of /dev/urandom in one system call, with no
  // state shared between threads or processes. Bytes at or above the
  // largest multiple of the alphabet's size are dropped, so every character
  // is equally likely.
  const size_t limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(length);
  unsigned char bytes[64];
  while (out.size() < length) {
    const ssize_t count = ::getrandom(bytes, sizeof(bytes), 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw ErrnoException("getrandom", "", errno);
    }
    for (ssize_t i = 0; i < count && out.size() < length; ++i) {
      if (bytes[i] < limit) out.push_back(alphabet[bytes[i] % alphabet.size()]);
    }
  }
  return out;
}

}  // namespace torvy::base
