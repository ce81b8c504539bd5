#include "core/redact_url.h"

namespace quillon {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSchemeChar(char c) {
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority that starts at `from` ends: at the path, query or
// fragment, or at a character that cannot be part of a URL in a message.
size_t AuthorityEnd(std::string_view text, size_t from) {
  static constexpr std::string_view kStops = "/?#'\"<>`()[] \t\n\r\v\f";
  const size_t end = text.find_first_of(kStops, from);
  return end == std::string_view::npos ? text.size() : end;
}

// True when a URL scheme ends right before `pos` (the "://").
bool SchemeBefore(std::string_view text, size_t pos) {
  size_t start = pos;
  while (start > 0 && IsSchemeChar(text[start - 1])) --start;
  while (start < pos && !IsAlpha(text[start])) ++start;
  return start < pos;
}

}  // namespace

std::string RedactUrlUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    const size_t begin = pos + 3;
    const size_t end = AuthorityEnd(text, begin);
    const size_t at = text.substr(begin, end - begin).rfind('@');
    if (at != std::string_view::npos && SchemeBefore(text, pos)) {
      out.append(text.substr(copied, begin - copied));
      out.append(kRedactedUserInfo);
      copied = begin + at;  // keeps the "@host..." part
    }
    pos = end > begin ? end : begin;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace quillon
