/*
 * Reads JSON text through a resumable byte-by-byte state machine, JsonStreamReader, that checks
 * the grammar and reports each container, member name and scalar to a handler as soon as it is
 * known, so piece boundaries never matter. Strings and numbers gather in one buffer capped by the
 * text limit, and nesting is tracked by a stack of array/object flags. JsonValueBuilder is a sink
 * for those events that builds one JsonValue while charging a weight budget, and drops it once the
 * budget is exceeded. Utf8Pieces stands apart: it holds back a trailing partial UTF-8 sequence so
 * each piece it hands out decodes on its own. Feed is called for every piece, then Finish at the
 * end of the text.
 */
#include "core/base/json_stream.h"

namespace quillon {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A superset of the number bytes: a run such as "1-2" is gathered whole and then refused by the
// library in EndNumber.
bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Starting in kValue means the first non-blank byte must begin a value, so a byte order mark's
// 0xEF falls to StartValue's default case and fails.
JsonStreamReader::JsonStreamReader(JsonStreamHandler* handler, size_t depth_limit,
                                   size_t text_limit)
    : handler_(handler),
      depth_limit_(depth_limit),
      text_limit_(text_limit),
      state_(State::kValue) {}

// Returns false so callers can write `return Fail();`, and frees the buffer at once; every later
// Feed stops at the kFailed check.
bool JsonStreamReader::Fail() {
  state_ = State::kFailed;
  text_.clear();
  text_.shrink_to_fit();
  return false;
}

void JsonStreamReader::AppendText(std::string_view bytes) {
  if (text_cut_) return;
  // The min keeps the subtraction from wrapping. With a limit of 4, "abc" held and "de" arriving,
  // room is 1: "d" is kept and the rest of the string is dropped until the next string resets
  // text_cut_.
  const size_t room = text_limit_ - std::min(text_limit_, text_.size());
  if (bytes.size() > room) {
    text_.append(bytes.substr(0, room));
    text_cut_ = true;
    return;
  }
  text_.append(bytes);
}

// Standard UTF-8 encoding, for example U+00E9 gives 0xC3 0xA9. Surrogate pairs yield at most
// 0x10FFFF, so four bytes always suffice.
void JsonStreamReader::AppendCodePoint(uint32_t cp) {
  char out[4];
  size_t n = 0;
  if (cp < 0x80) {
    out[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    out[n++] = static_cast<char>(0xC0 | (cp >> 6));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[n++] = static_cast<char>(0xE0 | (cp >> 12));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out[n++] = static_cast<char>(0xF0 | (cp >> 18));
    out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  AppendText(std::string_view(out, n));
}

bool JsonStreamReader::EndValue() {
  // An empty stack means the top-level value just ended, and only white space may follow.
  state_ = stack_.empty() ? State::kDone : State::kAfterValue;
  return true;
}

bool JsonStreamReader::StartValue(char c) {
  switch (c) {
    case '{':
    case '[':
      // The check comes before the push: with a limit of 512, the 513th open container fails.
      if (stack_.size() >= depth_limit_) return Fail();
      stack_.push_back(c == '[');
      if (!handler_->Open(c == '[')) return Fail();
      state_ = c == '[' ? State::kArrayFirst : State::kObjectFirst;
      return true;
    case '"':
      // Each string starts with its own fresh buffer and cut flag.
      text_.clear();
      text_cut_ = false;
      string_is_name_ = false;
      state_ = State::kString;
      return true;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        text_.assign(1, c);
        state_ = State::kNumber;
        return true;
      }
      return Fail();
  }
  // The first byte of the literal has already been matched by the switch.
  literal_pos_ = 1;
  state_ = State::kLiteral;
  return true;
}

bool JsonStreamReader::EndString() {
  if (want_low_) return Fail();
  // The moved-from buffer is cleared so the next string or number starts from a known empty state.
  std::string text = std::move(text_);
  text_.clear();
  const bool cut = text_cut_;
  text_cut_ = false;
  if (string_is_name_) {
    if (!handler_->Key(std::move(text), cut)) return Fail();
    state_ = State::kColon;
    return true;
  }
  if (!handler_->Scalar(JsonValue(std::move(text)), cut)) return Fail();
  return EndValue();
}

// A number ends at its first non-number byte or at Finish. For "12]", "12" is parsed here, and the
// ']' is then read again in kAfterValue.
bool JsonStreamReader::EndNumber() {
  // The number's own grammar and range are the library's.
  JsonValue value = JsonValue::parse(text_, nullptr, /*allow_exceptions=*/false);
  text_.clear();
  if (value.is_discarded() || !value.is_number()) return Fail();
  if (!handler_->Scalar(std::move(value), false)) return Fail();
  return EndValue();
}

bool JsonStreamReader::StringByte(unsigned char c) {
  // A pending continuation byte must lie in the range set by its lead byte. After the first one,
  // the range widens back to 0x80..0xBF.
  if (utf8_left_ > 0) {
    if (c < utf8_low_ || c > utf8_high_) return Fail();
    const char byte = static_cast<char>(c);
    AppendText(std::string_view(&byte, 1));
    --utf8_left_;
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    return true;
  }
  if (escape_ == 1) {
    if (want_low_ && c != 'u') return Fail();
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = static_cast<char>(c);
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        escape_ = 2;
        hex_ = 0;
        return true;
      default:
        return Fail();
    }
    escape_ = 0;
    AppendText(std::string_view(&plain, 1));
    return true;
  }
  if (escape_ >= 2) {
    const int v = HexValue(c);
    if (v < 0) return Fail();
    hex_ = hex_ * 16 + static_cast<uint32_t>(v);
    if (++escape_ < 6) return true;
    escape_ = 0;
    if (want_low_) {
      if (hex_ < 0xDC00 || hex_ > 0xDFFF) return Fail();
      want_low_ = false;
      AppendCodePoint(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (hex_ - 0xDC00));
    } else if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
      high_surrogate_ = hex_;
      want_low_ = true;
    } else if (escaped_bytes_ && hex_ >= 0xDC80 && hex_ <= 0xDCFF) {
      const char byte = static_cast<char>(hex_ - 0xDC00);
      AppendText(std::string_view(&byte, 1));
    } else if (hex_ >= 0xDC00 && hex_ <= 0xDFFF) {
      return Fail();
    } else {
      AppendCodePoint(hex_);
    }
    return true;
  }
  // After a high surrogate, any raw byte other than a backslash fails.
  if (want_low_) {
    if (c != '\\') return Fail();
    escape_ = 1;
    return true;
  }
  if (c == '"') return EndString();
  if (c == '\\') {
    escape_ = 1;
    return true;
  }
  // Control bytes must be escaped inside strings.
  if (c < 0x20) return Fail();
  if (c >= 0x80) {
    // The lead byte sets how many continuation bytes follow. E0 and F0 narrow the range to refuse
    // overlong forms, ED refuses encoded surrogates, and F4 refuses code points past U+10FFFF. C0,
    // C1, F5..FF and stray continuation bytes all fail.
    if (c >= 0xC2 && c <= 0xDF) {
      utf8_left_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      utf8_left_ = 2;
      if (c == 0xE0) utf8_low_ = 0xA0;
      if (c == 0xED) utf8_high_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8_left_ = 3;
      if (c == 0xF0) utf8_low_ = 0x90;
      if (c == 0xF4) utf8_high_ = 0x8F;
    } else {
      return Fail();
    }
  }
  const char byte = static_cast<char>(c);
  AppendText(std::string_view(&byte, 1));
  return true;
}

// The string, number and literal states consume their own bytes and loop. Every other state skips
// white space and dispatches on one structural byte.
bool JsonStreamReader::Feed(std::string_view piece) {
  size_t i = 0;
  const size_t n = piece.size();
  while (i < n) {
    switch (state_) {
      case State::kFailed:
        return false;
      case State::kString: {
        // Runs of plain bytes are taken whole.
        size_t j = i;
        // The fast path is taken only when no escape, UTF-8 sequence or surrogate pair is pending,
        // since those need byte-by-byte checks.
        if (escape_ == 0 && utf8_left_ == 0 && !want_low_) {
          while (j < n) {
            const auto c = static_cast<unsigned char>(piece[j]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++j;
          }
        }
        if (j > i) {
          AppendText(piece.substr(i, j - i));
          i = j;
          continue;
        }
        if (!StringByte(static_cast<unsigned char>(piece[i++]))) return false;
        continue;
      }
      case State::kNumber: {
        const char c = piece[i];
        if (IsNumberByte(c)) {
          // No number of any use is this long; the library would read it
          // as infinity (refused) or as one rounded double.
          if (text_.size() >= 4096) return Fail();
          text_.push_back(c);
          ++i;
          continue;
        }
        if (!EndNumber()) return false;
        continue;  // `c` is read again in the state after the number
      }
      case State::kLiteral: {
        // Matching resumes across pieces through literal_pos_, so "tr" then "ue" still reads true,
        // while "tru e" fails at the space.
        if (piece[i] != literal_[literal_pos_]) return Fail();
        ++i;
        // Reaching the string's terminating NUL means the whole literal has matched.
        if (literal_[++literal_pos_] != '\0') continue;
        JsonValue value;  // null
        if (literal_[0] == 't') value = true;
        if (literal_[0] == 'f') value = false;
        if (!handler_->Scalar(std::move(value), false)) return Fail();
        EndValue();
        continue;
      }
      default:
        break;
    }
    const char c = piece[i++];
    if (IsBlank(c)) continue;
    switch (state_) {
      case State::kValue:
        if (!StartValue(c)) return false;
        break;
      case State::kArrayFirst:
        if (c == ']') {
          stack_.pop_back();
          if (!handler_->Close()) return Fail();
          EndValue();
        } else if (!StartValue(c)) {
          return false;
        }
        break;
      case State::kObjectFirst:
      case State::kName:
        // '}' is accepted only right after '{': after a comma (kName) it fails, which refuses a
        // trailing comma.
        if (c == '}' && state_ == State::kObjectFirst) {
          stack_.pop_back();
          if (!handler_->Close()) return Fail();
          EndValue();
        } else if (c == '"') {
          text_.clear();
          text_cut_ = false;
          string_is_name_ = true;
          state_ = State::kString;
        } else {
          return Fail();
        }
        break;
      case State::kColon:
        if (c != ':') return Fail();
        state_ = State::kValue;
        break;
      case State::kAfterValue: {
        // The stack is never empty here, since EndValue moves to kDone instead of kAfterValue when
        // it is.
        const bool array = stack_.back();
        if (c == ',') {
          // After a comma in an array, a ']' reaches StartValue and fails, which refuses trailing
          // commas there too.
          state_ = array ? State::kValue : State::kName;
        } else if ((c == ']' && array) || (c == '}' && !array)) {
          stack_.pop_back();
          if (!handler_->Close()) return Fail();
          EndValue();
        } else {
          return Fail();
        }
        break;
      }
      default:  // kDone: only white space may follow the document
        return Fail();
    }
  }
  return state_ != State::kFailed;
}

bool JsonStreamReader::Finish() {
  // A number ending the text has no byte after it to end it, so "42" stays in kNumber until here.
  if (state_ == State::kNumber && !EndNumber()) return false;
  // Empty text (still kValue), unclosed containers and an unfinished string or literal all give
  // false.
  return state_ == State::kDone;
}

// over_ never resets, so the value stays dropped for the rest of the events.
void JsonValueBuilder::Drop() {
  over_ = true;
  root_ = JsonValue();
  open_.clear();
  open_.shrink_to_fit();
}

bool JsonValueBuilder::Charge(size_t bytes) {
  if (over_) return false;
  // The subtraction cannot wrap. With a limit of 100 and 80 already charged, a 32-byte charge
  // exceeds the room of 20 and drops the value.
  if (bytes > limit_ - std::min(limit_, weight_)) {
    Drop();
    return false;
  }
  weight_ += bytes;
  return true;
}

// Only the innermost open container ever gains members, so the pointers in open_ to its ancestors
// stay valid even when that container's storage grows.
void JsonValueBuilder::Place(JsonValue&& value, bool container) {
  started_ = true;
  if (!Charge(kJsonValueWeight)) return;
  JsonValue* slot = nullptr;
  if (open_.empty()) {
    root_ = std::move(value);
    slot = &root_;
  } else if (open_.back()->is_array()) {
    open_.back()->push_back(std::move(value));
    slot = &open_.back()->back();
  } else {
    // A name given twice keeps its first place and its last value, as the
    // library and Python's json do.
    slot = &(*open_.back())[key_];
    *slot = std::move(value);
  }
  if (container) open_.push_back(slot);
}

void JsonValueBuilder::Open(bool array) {
  // depth_ counts even after a drop, so complete() still sees the value's end.
  ++depth_;
  Place(array ? JsonValue::array() : JsonValue::object(), true);
}

void JsonValueBuilder::Close() {
  if (depth_ > 0) --depth_;
  // After Drop, open_ is already empty.
  if (!over_ && !open_.empty()) open_.pop_back();
}

void JsonValueBuilder::Key(std::string&& name, bool cut) {
  // A truncated name cannot be kept, so it drops the whole value.
  if (cut || !Charge(name.size())) {
    Drop();
    return;
  }
  key_ = std::move(name);
}

void JsonValueBuilder::Scalar(JsonValue&& value, bool cut) {
  if (cut) {
    started_ = true;
    Drop();
    return;
  }
  // A string is charged its bytes here and kJsonValueWeight more in Place. If Charge fails, it has
  // already dropped the value.
  if (value.is_string() && !Charge(value.get_ref<const std::string&>().size())) {
    // Set so that an over-budget top-level scalar still counts as complete.
    started_ = true;
    return;
  }
  Place(std::move(value), false);
}

void Utf8Pieces::Take(std::string_view piece, std::string* out) {
  std::string all;
  all.reserve(held_.size() + piece.size());
  all.append(held_);
  all.append(piece);
  held_.clear();
  size_t cut = all.size();
  // A lead byte among the last three whose sequence the piece does not
  // finish: it and what follows wait.
  for (size_t k = 1; k <= 3 && k <= all.size(); ++k) {
    const auto b = static_cast<unsigned char>(all[all.size() - k]);
    if (b < 0x80) break;
    // For a piece ending in 0xE2 0x82, the lead byte is at k = 2 and needs 3 bytes, so both bytes
    // are held. A full 0xE2 0x82 0xAC has k = 3, which is not less than 3, and nothing is held.
    if (b >= 0xC0) {
      const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (k < need) cut = all.size() - k;
      break;
    }
  }
  held_.assign(all, cut, std::string::npos);
  all.resize(cut);
  *out = std::move(all);
}

void Utf8Pieces::Finish(std::string* out) {
  *out = std::move(held_);
  held_.clear();
}

}  // namespace quillon
