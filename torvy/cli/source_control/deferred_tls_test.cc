// libgit2's random generator is seeded when the first TLS session is set up,
// not at start-up: a session must never draw from an unseeded generator, and
// a generator freed unused must never be touched.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace {

int FailingEntropy(void*, unsigned char*, size_t) {
  return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

// One client configuration and the generator libgit2 would hand it.
class DeferredTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mbedtls_ssl_config_init(&config_);
    ASSERT_EQ(mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT,
                                          MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              0);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&generator_);
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &generator_);
  }
  void TearDown() override {
    if (!generator_freed_) mbedtls_ctr_drbg_free(&generator_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_ssl_config_free(&config_);
  }

  // The result of setting up one session on the configuration.
  int SetUpSession() {
    mbedtls_ssl_context session;
    mbedtls_ssl_init(&session);
    const int result = mbedtls_ssl_setup(&session, &config_);
    mbedtls_ssl_free(&session);
    return result;
  }

  mbedtls_ssl_config config_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context generator_;
  bool generator_freed_ = false;
};

TEST_F(DeferredTlsTest, TheFirstSessionSeedsTheGenerator) {
  ASSERT_EQ(mbedtls_ctr_drbg_seed(&generator_, mbedtls_entropy_func, &entropy_,
                                  nullptr, 0),
            0);
  // Nothing has drawn entropy yet.
  EXPECT_EQ(generator_.f_entropy, nullptr);

  ASSERT_EQ(SetUpSession(), 0);
  EXPECT_EQ(generator_.f_entropy, &mbedtls_entropy_func);
  std::array<unsigned char, 32> first{};
  std::array<unsigned char, 32> second{};
  ASSERT_EQ(mbedtls_ctr_drbg_random(&generator_, first.data(), first.size()),
            0);
  ASSERT_EQ(mbedtls_ctr_drbg_random(&generator_, second.data(), second.size()),
            0);
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<unsigned char, 32>{}));
}

TEST_F(DeferredTlsTest, AFailedSeedFailsThisAndEveryLaterSession) {
  ASSERT_EQ(
      mbedtls_ctr_drbg_seed(&generator_, FailingEntropy, nullptr, nullptr, 0),
      0);
  EXPECT_EQ(SetUpSession(), MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED);
  EXPECT_EQ(SetUpSession(), MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED);
}

TEST_F(DeferredTlsTest, AGeneratorFreedUnusedIsNeverSeeded) {
  ASSERT_EQ(
      mbedtls_ctr_drbg_seed(&generator_, FailingEntropy, nullptr, nullptr, 0),
      0);
  mbedtls_ctr_drbg_free(&generator_);
  generator_freed_ = true;
  // The failing source would fail the session had it been kept.
  EXPECT_EQ(SetUpSession(), 0);
}

TEST_F(DeferredTlsTest, AnEntropyContextFreedUnusedIsNeverSetUp) {
  mbedtls_entropy_context unused;
  mbedtls_entropy_init(&unused);
  mbedtls_entropy_free(&unused);
  // Set up now, the context would write its sources over the pattern.
  std::memset(&unused, 0xa5, sizeof(unused));
  EXPECT_EQ(SetUpSession(), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&unused);
  EXPECT_EQ(std::count(bytes, bytes + sizeof(unused), 0xa5),
            static_cast<std::ptrdiff_t>(sizeof(unused)));
}

}  // namespace
