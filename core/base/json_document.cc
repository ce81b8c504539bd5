#include "core/base/json_document.h"

namespace quillon {

std::optional<JsonValue> ParseJsonDocument(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  JsonValue doc = JsonValue::parse(bytes, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

bool JsonTruthy(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return false;
    case JsonValue::value_t::boolean:
      return value.get<bool>();
    case JsonValue::value_t::number_integer:
      return value.get<long long>() != 0;
    case JsonValue::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case JsonValue::value_t::number_float:
      return value.get<double>() != 0;
    case JsonValue::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case JsonValue::value_t::array:
    case JsonValue::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

}  // namespace quillon
