#include "torvy/base/random_string.h"

#include <random>

#include "torvy/base/exceptions.h"

namespace torvy::base {

std::string RandomString(std::string_view alphabet, size_t length) {
  if (length == 0) {
    return {};
  }
  PRECONDITION(!alphabet.empty());
  // A fresh device per call: no shared state between threads, and names
  // that no seed can make repeat across processes.
  std::random_device device("/dev/urandom");
  std::uniform_int_distribution<size_t> position(0, alphabet.size() - 1);
  std::string out(length, '\0');
  for (char& c : out) {
    c = alphabet[position(device)];
  }
  return out;
}

}  // namespace torvy::base
