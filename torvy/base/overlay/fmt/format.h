// fmt's own <fmt/format.h>, plus the declaration its version 9 lacks: the
// formatting core behind every spdlog call with arguments is instantiated
// once, in the compiled fmt (torvy/base/spdlog_fmt.cc or the shared
// library), instead of being compiled and optimised again in each file that
// logs (a tenth of some libraries' compile time, a third of their code).
// Reached before the system's header through torvy_options' include path.
#pragma once

#include_next <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to(buffer<char>&, string_view,
                                        basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                        locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
