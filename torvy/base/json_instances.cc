// The one instantiation of nlohmann::json's parser and serializer, which the
// overlay of <nlohmann/json.hpp> declares extern for every other file.
#include <nlohmann/json.hpp>

#define TORVY_JSON_EXTERN
#include "torvy/base/json_instances.inc"
#undef TORVY_JSON_EXTERN
