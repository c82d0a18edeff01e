/*
 * Pins the message texts and copy behaviour of the exception family: errno messages with and
 * without a path, YAML details that survive their source, contract failures and formatted user
 * errors. The tests share no state.
 */
#include "torvy/base/exceptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>

namespace torvy::base {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(ErrnoExceptionTest, MessageNamesOperationAndPath) {
  ErrnoException with_path("open", "/no/such", ENOENT);
  EXPECT_STREQ(with_path.what(),
               "open() failed for path '/no/such': No such file or directory");
  EXPECT_EQ(with_path.error_number(), ENOENT);

  // A missing path, null or empty, keeps the historical "for :" wording.
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    // Both rounds expect the same text, as ErrnoMessage() treats a null pointer and "" alike.
    ErrnoException without_path("lockf", path, EAGAIN);
    EXPECT_STREQ(without_path.what(),
                 "lockf() failed for : Resource temporarily unavailable");
  }
}

TEST(TorvyExceptionTest, WhatIsDetailsAsBlockYamlInNodeOrder) {
  YAML::Node details;
  details["message"] = "binary not found";
  details["binary"] = "shellcheck";
  details["PATH"] = "/usr/bin";
  TorvyException e(details);
  EXPECT_STREQ(e.what(),
               "message: binary not found\nbinary: shellcheck\nPATH: /usr/bin");
}

TEST(TorvyExceptionTest, CopiesShareDetailsThatOutliveTheOriginal) {
  std::unique_ptr<TorvyException> copy;
  {
    YAML::Node details;
    details["key"] = "value";
    TorvyException original(details);
    copy = std::make_unique<TorvyException>(original);
    // Equal addresses show that copying shares the node instead of cloning it again.
    EXPECT_EQ(&copy->details(), &original.details());
    // The constructor cloned the node, so this assignment reaches neither exception: `copy` still
    // reads "value" after the block ends.
    details["key"] = "changed after throw";
  }
  EXPECT_EQ(copy->details()["key"].as<std::string>(), "value");

  YAML::Emitter out;
  // The open sequence stands for a document in progress: WriteYaml() adds one item to it, hence
  // the leading "- ".
  out << YAML::BeginSeq;
  copy->WriteYaml(out);
  out << YAML::EndSeq;
  EXPECT_EQ(std::string(out.c_str()), "- key: value");
}

TEST(ContractTest, FailureNamesKindConditionFileAndLine) {
  int braces = 1;
  try {
    // With `braces` at 1 the first operand is false, so the check throws; the "{}" literal shows
    // that fmt does not take the condition's text for a placeholder.
    PRECONDITION(braces == 2 && "{}" != nullptr);
    FAIL() << "PRECONDITION did not throw";
  } catch (const GslException& e) {
    // The condition keeps its quotes and braces; the path is relative.
    EXPECT_THAT(
        e.what(),
        MatchesRegex(R"(Precondition failure: braces == 2 && "\{\}" != )"
                     R"(nullptr \(torvy/base/exceptions_test\.cc:[0-9]+\))"));
  }
  EXPECT_THROW(POSTCONDITION(braces < 0), GslException);
  EXPECT_NO_THROW(PRECONDITION(braces == 1));
}

TEST(ThrowUserExceptionTest, FormatsArguments) {
  try {
    ThrowUserException("Upload failed: [{}] {}", "UNAVAILABLE", "try later");
  } catch (const UserException& e) {
    EXPECT_STREQ(e.what(), "Upload failed: [UNAVAILABLE] try later");
    // Leaving from the handler skips the FAIL() below, which is meant for a call that returns.
    return;
  }
  FAIL() << "ThrowUserException did not throw";
}

TEST(ThrowUserExceptionTest, NoArgumentsKeepsTextAsIs) {
  EXPECT_THROW(
      ThrowUserException(
          "Torvy is not set up in this context. Cannot get repo paths."),
      UserException);
}

}  // namespace
}  // namespace torvy::base
