// The one instantiation of nlohmann::json's parser and serializer, which the
// overlay of <nlohmann/json.hpp> declares extern for every other file.
#include <nlohmann/json.hpp>

#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11
#define TORVY_JSON_EXTERN
#include "torvy/base/json_instances.inc"
#undef TORVY_JSON_EXTERN
#endif
