// What the user reads when a call to the backend fails.
#pragma once

#include <string>

namespace grpc {
class Status;
}  // namespace grpc

namespace torvy::cli::clients {

// The service-status page and community chat named by unexpected errors:
// TORVY_STATUS_PAGE_URL and TORVY_COMMUNITY_URL when set and not empty,
// else the maker's own.
std::string StatusPageUrl();
std::string CommunityUrl();

// PrintRpcError()
//
// False, printing nothing, for OK. Otherwise prints the status as text for
// the user on standard output and returns true: the caller then fails.
bool PrintRpcError(const grpc::Status& status);

// The text PrintRpcError() prints, with colour 0 for plain text.
std::string FormatRpcError(const grpc::Status& status, int color);

}  // namespace torvy::cli::clients
