#include "torvy/base/strings/convert.h"

#include <google/protobuf/map.h>
#include <google/protobuf/struct.pb.h>

#include <stdexcept>
#include <type_traits>

namespace torvy::base {

namespace {

void SetScalar(google::protobuf::Value& out, bool value) {
  out.set_bool_value(value);
}
void SetScalar(google::protobuf::Value& out, double value) {
  out.set_number_value(value);
}
void SetScalar(google::protobuf::Value& out, const std::string& value) {
  out.set_string_value(value);
}

template <typename T>
void SetList(google::protobuf::Value& out, const std::vector<T>& items) {
  google::protobuf::ListValue* list = out.mutable_list_value();
  for (const T& item : items) SetScalar(*list->add_values(), item);
}

}  // namespace

void ToProtoStruct(
    google::protobuf::Map<std::string, google::protobuf::Value>& fields,
    const PropertyMap& properties) {
  for (const auto& [key, property] : properties) {
    if (property.valueless_by_exception()) {
      throw std::runtime_error("Unknown type for value");
    }
    google::protobuf::Value value;
    std::visit(
        [&value](const auto& held) {
          using T = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<T, std::vector<bool>>) {
            // vector<bool> yields proxies; copy each element out.
            google::protobuf::ListValue* list = value.mutable_list_value();
            for (bool item : held) list->add_values()->set_bool_value(item);
          } else if constexpr (std::is_same_v<T, std::vector<double>> ||
                               std::is_same_v<T, std::vector<std::string>>) {
            SetList(value, held);
          } else {
            SetScalar(value, held);
          }
        },
        property);
    fields[key] = std::move(value);
  }
}

}  // namespace torvy::base
