#include "torvy/base/net/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "absl/strings/ascii.h"
#include "fmt/format.h"
#include "torvy/base/files/file.h"

namespace torvy::net {

std::string Sha256FileHex(const std::filesystem::path& path) {
  base::File file = base::File::Open(path, O_RDONLY, "rb");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context ||
      EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("Failed to start a SHA-256 digest");
  }
  char buffer[65536];
  while (size_t n = file.Read(buffer, sizeof(buffer))) {
    EVP_DigestUpdate(context.get(), buffer, n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex;
}

bool Sha256Matches(std::string_view expected, std::string_view actual) {
  return std::equal(
      expected.begin(), expected.end(), actual.begin(), actual.end(),
      [](char a, char b) {
        return absl::ascii_tolower(static_cast<unsigned char>(a)) ==
               absl::ascii_tolower(static_cast<unsigned char>(b));
      });
}

}  // namespace torvy::net
