#include "core/json_any.hpp"

#include <utility>

namespace mk::json {

namespace {

std::string canonical(const nlohmann::json& value) {
  // nlohmann::json keeps objects in a std::map (ascending keys, last value wins) and numbers in
  // their integer or float kind, so its compact dump is the canonical text.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

AnyValue AnyValue::from_json(const nlohmann::json& value) { return AnyValue(canonical(value)); }

ReadResult<AnyValue> AnyValue::parse(std::string_view text) { return read_value<AnyValue>(text); }

nlohmann::json AnyValue::to_json() const { return nlohmann::json::parse(text_); }

std::size_t AnyValue::array_size() const {
  if (!is_array()) return 0;
  return to_json().size();
}

void Codec<AnyValue>::read(Reader& r, AnyValue& out) { out = AnyValue(canonical(r.read_raw())); }

nlohmann::ordered_json Codec<AnyValue>::write(const AnyValue& v) {
  return nlohmann::ordered_json::parse(v.text());
}

}  // namespace mk::json
