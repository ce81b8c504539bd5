/*
 * Parses a whole JSON document without exceptions, and refuses a leading byte order mark. A
 * one-pass bracket count runs first, so text nested past the limit is refused before the library
 * builds anything. JsonTruthy maps a parsed value to Python's truth rules.
 */
#include "core/base/json_document.h"

namespace quillon {

bool JsonNestingWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character never ends the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<JsonValue> ParseJsonDocument(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!JsonNestingWithin(bytes)) return std::nullopt;
  // With exceptions off, bad or trailing input yields a discarded value, tested next, instead of a
  // throw.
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
      // -0.0 compares equal to 0, so it is false, as in Python.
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
