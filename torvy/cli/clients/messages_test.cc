// Wire form of the check, repository and usage messages: the backend reads
// them by field number, so a renumbered field is a silent data loss.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "torvy/services/proto/check/v1/check_service.pb.h"
#include "torvy/services/proto/edge/v1/common.pb.h"
#include "torvy/services/proto/repo/v1/repo_service.pb.h"

namespace torvy::services {
namespace {

namespace check = check::proto::v1;
namespace repo = repo::proto::v1;

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // unsigned char matters: where char is signed, a byte such as 0x9a would be negative and c >> 4
  // would index before kDigits. As written it gives 9 and 10, hence "9a".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Message cannot be deduced from a lambda, so callers name it. The message starts out fresh, so
// the result holds nothing but what fill sets.
template <typename Message>
std::string Wire(const std::function<void(Message&)>& fill) {
  Message message;
  fill(message);
  return Hex(message.SerializeAsString());
}

// Reading a row: 1800 is key 0x18, field 3 with wire type 0 (varint), then the value 0. A
// length-delimited field has wire type 2 and its byte count after the key.
TEST(MessagesTest, FieldNumbersOnTheWire) {
  // Each row sets one field; the key byte is (number << 3) | wire type.
  const struct {
    const char* name;
    std::string wire;
    std::string expected;
  } cases[] = {
      {"update: absent check run id",
       Wire<check::UpdateGitHubPrCheckRequest>([](auto&) {}), ""},
      {"update: check run id 0 is sent",
       Wire<check::UpdateGitHubPrCheckRequest>(
           [](auto& m) { m.set_check_run_id(0); }),
       "1800"},
      {"update: head sha", Wire<check::UpdateGitHubPrCheckRequest>([](auto& m) {
         // 0x4a is field 9, length-delimited, 4 bytes long; inside it 0x12 is field 2 with 2
         // bytes, 61 62 for "ab".
         m.mutable_pr_head_sha()->set_full("ab");
       }),
       "4a04"
       "12026162"},
      {"update: status, conclusion, output, details",
       Wire<check::UpdateGitHubPrCheckRequest>([](auto& m) {
         m.set_status(check::CHECK_RUN_PR_STATUS_COMPLETED);
         m.set_conclusion(check::CHECK_RUN_CONCLUSION_TIMED_OUT);
         m.mutable_output()->set_title("t");
         m.set_details_url("u");
       }),
       "2803"
       "3008"
       "3a03"
       "120174"
       "4201"
       "75"},
      {"output: annotations are field 4",
       Wire<check::CheckRunUpdateOutput>(
           [](auto& m) { m.add_annotations()->set_path("p"); }),
       "2203"
       "0a0170"},
      {"annotation: optional columns and title",
       Wire<check::Annotation>([](auto& m) {
         // Zero and the empty title still reach the wire (2000 and 4200) because these fields
         // track presence; without it they would be dropped and column 0 would look like no
         // column.
         m.set_start_column(0);
         m.set_annotation_level(check::ANNOTATION_LEVEL_FAILURE);
         m.set_title("");
       }),
       "2000"
       "3003"
       "4200"},
      {"issue: language 9, content 8, class 16",
       Wire<check::CheckIssue>([](auto& m) {
         // Set in another order than the expected bytes: the serializer writes by field number, so
         // content (8) precedes language (9).
         m.set_language("l");
         m.set_content("c");
         // Field 16 is the first whose key needs two bytes: 16 << 3 is 128, as a varint 80 01,
         // followed by the value 2.
         m.set_issue_class(check::ISSUE_CLASS_EXISTING);
       }),
       "420163"
       "4a016c"
       "800102"},
      {"raw output: has_check_runs 6, s3_url 5",
       Wire<check::GetLatestRawCheckOutputResponse>([](auto& m) {
         m.set_has_check_runs(true);
         m.set_s3_url("s");
       }),
       "2a0173"
       "3001"},
      {"check run status: LINTING is 5",
       Wire<check::GetCheckRunStatusResponse>(
           [](auto& m) { m.set_status(check::CHECK_RUN_STATUS_LINTING); }),
       "0805"},
      {"upsert upload: remote urls 9",
       Wire<check::UpsertCheckRunUploadRequest>(
           [](auto& m) { m.add_remote_urls("r"); }),
       "4a0172"},
      {"check run: summary 12", Wire<check::CheckRun>([](auto& m) {
         m.mutable_check_run_summary()->set_existing_issues_total(1);
       }),
       "62021001"},
      {"finalize: skip_if packed, finalize 2",
       Wire<check::FinalizeGitHubPrCheckRequest>([](auto& m) {
         // A repeated enum is packed: the key of field 1, a byte count of 1, then the value 3.
         // mutable_finalize() alone makes the empty message present, sent as 1200.
         m.add_skip_if(check::CHECK_RUN_PR_STATUS_COMPLETED);
         m.mutable_finalize();
       }),
       "0a0103"
       "1200"},
      {"lookup: refresh 2, repo 3, organization 4, unconnected 5",
       Wire<repo::LookupRepoRequest>([](auto& m) {
         m.set_refresh(true);
         m.mutable_repo()->set_host("h");
         m.mutable_organization_id();
         m.set_include_unconnected(false);
       }),
       "1001"
       "1a030a0168"
       "2200"
       "2800"},
      {"create repo: remote urls 4",
       Wire<repo::CreateRepoRequest>([](auto& m) { m.add_remote_urls("r"); }),
       "220172"},
      {"backend repo: installed 8, provider url 19",
       Wire<repo::Repo>([](auto& m) {
         m.set_is_torvy_installed(true);
         // (19 << 3) | 2 is 154, over 127, hence the two key bytes 9a 01; then length 1 and 70 for
         // "p".
         m.set_provider_url("p");
         m.set_is_check_enabled(false);
       }),
       "4001"
       "6800"
       "9a010170"},
      {"usage event: autofix counts 13 and 14, security 12",
       Wire<edge::proto::v1::TrackCheckUsageEventRequest>([](auto& m) {
         m.mutable_repo()->set_name("n");
         // The event's three counts take two bytes each, hence its length of 6.
         m.mutable_event()->set_autofixed_linter_issue_count(1);
         m.mutable_event()->set_autofixed_formatter_issue_count(2);
         m.mutable_event()->set_security_issue_count(3);
       }),
       "0a031a016e"
       "1206"
       "6003"
       "6801"
       "7002"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the remaining rows run after a mismatch.
    EXPECT_EQ(c.wire, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace torvy::services
