// nlohmann/json.hpp (the copy without string literals when there is one),
// plus declarations that its parser and serializer are instantiated once,
// in torvy/base/json_instances.cc: reading or writing JSON otherwise costs
// every file that does it 1 to 3 s of compiling the same code again.
// Reached before the package's header through torvy_options' include path.
#pragma once

#include_next <nlohmann/json.hpp>

#define TORVY_JSON_EXTERN extern
#include "torvy/base/json_instances.inc"
#undef TORVY_JSON_EXTERN
