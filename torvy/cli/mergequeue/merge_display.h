// The screens of the merge commands: names, colours and symbols of queue
// and merge item states, relative times, timeline rows, the queue overview,
// a pull request's submissions and the merge instance's overview. Nothing
// here calls the backend; the commands hand over its answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/tui/element.h"

namespace torvy::services::edge::proto::v1 {
class GetQueueResponse;
class QueueItemsPage;
}  // namespace torvy::services::edge::proto::v1

namespace torvy::services::mergequeue::proto::v1 {
class TimelineEntry;
}  // namespace torvy::services::mergequeue::proto::v1

namespace torvy::services::merge::proto::v1 {
class MergeInstance;
class MergeItem;
class TimelineEntry;
}  // namespace torvy::services::merge::proto::v1

namespace torvy::cli::tui {
class Table;
}  // namespace torvy::cli::tui

namespace torvy::cli::mergequeue {

// Where and how a screen is written.
struct Screen {
  std::FILE* stream = stdout;
  // 1 styled; 0 plain; any other value leaves out the styled pieces.
  int color = 1;
  // Columns that tables are laid out for.
  int width = 120;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The repository as the screens name it in links and messages.
struct RepoIdentity {
  std::string host;
  std::string owner;
  std::string name;
};

// How a state is shown: its name, cell colour and one-character symbol.
struct StateLook {
  std::string name;
  tui::Color color;
  std::string_view symbol;
};

// Looks of queue-API item states and merge-API item states; values outside
// the enumerations show as "Unknown" in blue.
StateLook QueueItemStateLook(int state);
StateLook MergeItemStateLook(int state);

// MergeItemStateName()
//
// "Tests Passed" for MERGE_ITEM_STATE_TESTS_PASSED; "Unknown" for a value
// without a name. MergeInstanceStateName() names instance states alike.
std::string MergeItemStateName(int state);
std::string MergeInstanceStateName(int state);

// FormatRelativeTime()
//
// "3 minutes ago" for elapsed milliseconds of the queue API.
std::string FormatRelativeTime(uint64_t elapsed_ms);

// FormatMergeRelativeTime()
//
// The same for elapsed microseconds of the merge API, which may be
// negative for a time after the local clock ("-30 seconds ago").
std::string FormatMergeRelativeTime(int64_t elapsed_us);

// The web application's address (TORVY_APP_URL, else the maker's own) and
// the documentation site's (TORVY_DOCS_URL, else the maker's own).
std::string WebAppUrl();
std::string DocsUrl();

// One timeline entry as a row of time, state and message. `latest` keeps the
// state's own colour and symbol for an entry that is not in a final state.
void AddQueueTimelineRow(
    const Screen& screen, tui::Table& table,
    const services::mergequeue::proto::v1::TimelineEntry& entry, bool latest);
void AddMergeTimelineRow(const Screen& screen, tui::Table& table,
                         const services::merge::proto::v1::TimelineEntry& entry,
                         bool latest);

// PrintQueueOverview()
//
// The queue API's overview: header with branch and state, then the last
// three merged items, the queued and the waiting items.
void PrintQueueOverview(
    const Screen& screen,
    const services::edge::proto::v1::GetQueueResponse& response);

// PrintSubmissions()
//
// A pull request's current submission on the queue API (header, link,
// timeline) and its previous submissions; nothing for an empty page.
void PrintSubmissions(const Screen& screen,
                      const services::edge::proto::v1::QueueItemsPage& page,
                      const RepoIdentity& repo);

// PrintMergeItem()
//
// A pull request's merge item on the merge API: header and link when it
// has a pull request, then its timeline, newest first.
void PrintMergeItem(const Screen& screen,
                    const services::merge::proto::v1::MergeItem& item,
                    const RepoIdentity& repo, const std::string& branch);

// PrintMergeStatus()
//
// The merge API's overview of an instance and its groups of items.
void PrintMergeStatus(
    const Screen& screen,
    const services::merge::proto::v1::MergeInstance& instance,
    const std::vector<std::vector<services::merge::proto::v1::MergeItem>>&
        groups);

}  // namespace torvy::cli::mergequeue
