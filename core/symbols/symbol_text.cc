// Character-level text rules (contract in symbol_text.h): every loop is
// bounded by its input, so malformed or truncated UTF-8 is never over-read.
#include "core/symbols/symbol_text.h"

#include <cstdint>

namespace quillon::symbols {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point at text[i] (valid UTF-8 assumed, but never reads
// past the end); *len gets its byte length.
uint32_t CodePointAt(std::string_view text, size_t i, size_t* len) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > text.size()) n = text.size() - i;
  uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  *len = n;
  return cp;
}

// str.isspace(): the characters Python strips.
bool IsUnicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view CutChars(std::string_view text, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && IsContinuation(static_cast<unsigned char>(text[i]))) ++i;
    ++count;
  }
  return text.substr(0, i);
}

size_t CountChars(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    if (!IsContinuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

std::string_view RStripSpace(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && IsContinuation(static_cast<unsigned char>(text[start]))) --start;
    size_t len = 0;
    if (!IsUnicodeSpace(CodePointAt(text, start, &len))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view StripSpace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    if (!IsUnicodeSpace(CodePointAt(text, i, &len))) break;
    i += len;
  }
  return RStripSpace(text.substr(i));
}

std::string_view Before(std::string_view text, char c) {
  const size_t at = text.find(c);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

UpperCase IsUpperCaseName(std::string_view name) {
  bool other = false;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') return UpperCase::kNo;
    if (static_cast<unsigned char>(c) >= 0x80) other = true;
  }
  return other ? UpperCase::kUndecided : UpperCase::kYes;
}

}  // namespace quillon::symbols
