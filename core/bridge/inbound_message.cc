// Safety contract: see inbound_message.h. Every function is total over
// any bytes: malformed UTF-8 is walked byte by byte, never read past its end.
#include "core/bridge/inbound_message.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "core/base/strings.h"
#include "core/bridge/agent_text.h"
#include "core/bridge/inbound_rules.h"

namespace quillon::bridge {
namespace {

std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool IsSpace(uint32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 ||
         cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool IsForeign(const JsonValue& v) { return v.is_object() && v.contains(kForeignType); }

// A member of a foreign value's description ("" or false when it is missing
// or of another kind: a payload can spell one out itself).
std::string ForeignText(const JsonValue& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

bool Filled(const JsonValue& v) {
  if (!IsForeign(v)) return JsonTruthy(v);
  auto it = v.find("truthy");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The interpreter's name of the value's type.
std::string TypeName(const JsonValue& v) {
  if (IsForeign(v)) return ForeignText(v, kForeignType);
  switch (v.type()) {
    case JsonValue::value_t::null:
      return "NoneType";
    case JsonValue::value_t::boolean:
      return "bool";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
      return "int";
    case JsonValue::value_t::number_float:
      return "float";
    case JsonValue::value_t::string:
      return "str";
    case JsonValue::value_t::array:
      return "list";
    default:
      return "dict";
  }
}

// str() of the value, for the common kinds.
std::string TextForm(const JsonValue& v) {
  if (IsForeign(v)) return ForeignText(v, "text");
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

struct Lookup {
  const JsonValue& where;
  const char* key;
};

// The first filled value of the lookups; when none is filled, `fallback`,
// or without one the last key's value as found (null when absent).
JsonValue FirstFilled(std::initializer_list<Lookup> lookups, const JsonValue* fallback = nullptr) {
  JsonValue last;
  for (const Lookup& l : lookups) {
    auto it = l.where.find(l.key);
    last = it == l.where.end() ? JsonValue() : *it;
    if (Filled(last)) return last;
  }
  return fallback ? *fallback : last;
}

// A field that must be a text: its text form; the first wrong type found
// becomes the message's problem.
std::string TextField(const JsonValue& v, const char* name, InboundMessage& m) {
  if (!v.is_string() && m.problem.empty()) {
    m.problem = std::string("Argument '") + name + "' has incorrect type (expected str, got " +
                TypeName(v) + ")";
  }
  return TextForm(v);
}

// The entries of a mention list that name the agent, each once (a list of
// any length keeps at most its name and "all").
std::vector<std::string> MentionEntries(const JsonValue& v, std::string_view agent_name) {
  std::vector<std::string> out;
  auto take = [&](std::string_view entry) {
    if (!MentionNamesAgent(entry, agent_name)) return;
    const std::string folded = text::AsciiLower(entry);
    for (const std::string& kept : out) {
      if (text::AsciiLower(kept) == folded) return;
    }
    out.emplace_back(entry);
  };
  if (v.is_array()) {
    for (const JsonValue& entry : v) {
      if (entry.is_string()) take(entry.get_ref<const std::string&>());
    }
  } else if (v.is_string()) {  // a text of names: split on blanks and commas
    const std::string& text = v.get_ref<const std::string&>();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const char c = i < text.size() ? text[i] : ' ';
      if (c == ' ' || c == ',' || c == '\t' || c == '\n') {
        if (i > start) take(std::string_view(text).substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return out;
}

// `name` cut to kNameBytes at the start of a character.
void CutName(std::string& name) { name.resize(text::Utf8PrefixBytes(name, kNameBytes).size()); }

// Whether `text` is what the interpreter writes for a whole number (an
// optional minus and decimal digits): the form an "i" key is read back from.
bool IsIntegerText(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `text` is what the interpreter or JSON writes for a float ("1.5",
// "1e+16", "-0.0", "inf", "nan"): the form an "f" key is read back from.
bool IsFloatText(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text == "inf" || text == "nan") return true;
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// Decimal digits without their last four: a whole number divided by
// 10000, rounded down.
std::string DropFourDigits(const std::string& digits) {
  return digits.size() > 4 ? digits.substr(0, digits.size() - 4) : "0";
}

// The 10-second window of a positive numeric time stamp, "" for anything else.
std::string TimeWindow(const JsonValue& ts) {
  if (ts.is_boolean()) return ts.get<bool>() ? "0" : "";
  if (ts.is_number_integer() || ts.is_number_unsigned()) {
    if (ts.is_number_integer() && ts.get<long long>() <= 0) return "";
    return DropFourDigits(ts.dump());
  }
  if (ts.is_number_float()) {
    const double v = ts.get<double>();
    if (!(v > 0) || !std::isfinite(v)) return "";
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", std::floor(v));
    return DropFourDigits(buf);
  }
  if (IsForeign(ts) && ForeignText(ts, kForeignType) == "int") {  // too large for JSON's numbers
    const std::string digits = ForeignText(ts, "text");
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
      return DropFourDigits(digits);
  }
  return "";
}

}  // namespace

const std::vector<std::string>& PayloadKeys() {
  static const std::vector<std::string> keys = {
      "data",      "from",      "fromId",      "from_id",    "content",         "text",
      "msgType",   "msg_type",  "sender_name", "senderName", "chat_session_id", "chatSessionId",
      "id",        "messageId", "timestamp",   "groupId",    "group_id",        "group_name",
      "groupName", "mentions"};
  return keys;
}

Result<InboundMessage> ReadInbound(const JsonValue& payload, bool group,
                                   std::string_view agent_name) {
  static const JsonValue kNoObject = JsonValue::object();
  static const JsonValue kEmpty = "", kText = "text", kUnknown = "unknown", kZero = 0,
                         kNoList = JsonValue::array();
  InboundMessage m;
  m.group = group;
  const JsonValue& top = payload.is_object() ? payload : kNoObject;
  const JsonValue* nested = &kNoObject;
  if (auto data = top.find("data"); data != top.end() && Filled(*data)) {
    if (!data->is_object() || IsForeign(*data)) {
      return Status::InvalidArgument("Argument 'data' has incorrect type (expected dict, got " +
                                     TypeName(*data) + ")");
    }
    nested = &*data;
  }
  const JsonValue& in = *nested;
  const JsonValue top_sender = FirstFilled({{top, "from"}, {top, "fromId"}}, &kEmpty);
  const JsonValue sender = Filled(top_sender)
                               ? top_sender
                               : FirstFilled({{in, "from"}, {in, "from_id"}, {in, "fromId"}});
  const JsonValue content =
      FirstFilled({{top, "content"}, {in, "content"}, {top, "text"}}, &kEmpty);
  const JsonValue type =
      FirstFilled({{top, "msgType"}, {top, "msg_type"}, {in, "msg_type"}, {in, "msgType"}}, &kText);
  m.sender_filled = Filled(sender);
  m.sender_top_level = Filled(top_sender);
  m.sender_is_text = sender.is_string();
  const JsonValue name = FirstFilled({{in, "sender_name"}, {in, "senderName"}, {top, "senderName"}},
                                     m.sender_filled ? &sender : &kUnknown);
  m.system = type.is_string() && type.get<std::string>() == "system";
  m.sender = TextField(sender, "from_id", m);
  if (group) {
    const JsonValue gid =
        FirstFilled({{top, "groupId"}, {top, "group_id"}, {in, "group_id"}, {in, "groupId"}});
    const JsonValue gname = FirstFilled({{in, "group_name"}, {in, "groupName"}, {top, "groupName"}},
                                        Filled(gid) ? &gid : &kEmpty);
    m.group_id = TextField(gid, "group_id", m);
    m.content = TextField(content, "content", m);
    m.sender_name = TextField(name, "sender_name", m);
    m.group_name = TextField(gname, "group_name", m);
    CutName(m.group_name);
    m.mentions =
        MentionEntries(FirstFilled({{top, "mentions"}, {in, "mentions"}}, &kNoList), agent_name);
  } else {
    m.content = TextField(content, "content", m);
    m.sender_name = TextField(name, "sender_name", m);
    m.chat_session = TextField(
        FirstFilled({{top, "chat_session_id"}, {in, "chat_session_id"}, {in, "chatSessionId"}},
                    &kEmpty),
        "chat_session_id", m);
  }
  CutName(m.sender_name);
  m.content_filled = Filled(content);
  const JsonValue id =
      FirstFilled({{in, "id"}, {in, "messageId"}, {top, "id"}, {top, "messageId"}});
  if (!Filled(id)) {
    m.time_window = TimeWindow(FirstFilled({{top, "timestamp"}, {in, "timestamp"}}, &kZero));
    return m;
  }
  m.id_text = TextForm(id);
  if (m.id_text.size() > kMessageIdBytes) {
    // Not kept anywhere, and no fingerprint stands in for it: the message
    // is refused.
    m.refusal = "its message id is " + std::to_string(m.id_text.size()) +
                " bytes, more than a message id may have (" + std::to_string(kMessageIdBytes) + ")";
    m.id_text.clear();
    return m;
  }
  const std::string kind = IsForeign(id) ? ForeignText(id, kForeignType) : "";
  // The key is the id as the bridge keeps it and gives it back later (as
  // the number or text it was): an id whose text form does not read back
  // as its kind (a whole number too long for the interpreter to write out,
  // whose text is a placeholder) is refused here, before anything is taken
  // for its message.
  const bool is_int = id.is_number_integer() || id.is_number_unsigned() || kind == "int";
  const bool is_float = id.is_number_float() || kind == "float";
  if ((is_int && !IsIntegerText(m.id_text)) || (is_float && !IsFloatText(m.id_text))) {
    m.refusal = "its message id cannot be read as text";
    m.id_text.clear();
    return m;
  }
  if (id.is_string()) {
    m.id_key = "t" + m.id_text;
  } else if (id.is_boolean() || is_int) {
    m.id_key = "i" + (id.is_boolean() ? std::string("1") : m.id_text);
  } else if (is_float) {
    m.id_key = "f" + m.id_text;
  } else if (m.problem.empty()) {
    m.problem =
        "Argument 'msg_id' has incorrect type (expected str or number, got " + TypeName(id) + ")";
  }
  return m;
}

std::size_t MessageBytes(const InboundMessage& m) {
  std::size_t bytes = m.sender.size() + m.sender_name.size() + m.content.size() +
                      m.group_id.size() + m.group_name.size() + m.chat_session.size() +
                      m.id_key.size() + m.id_text.size() + m.time_window.size() + m.problem.size() +
                      m.refusal.size();
  for (const std::string& mention : m.mentions) bytes += mention.size();
  return bytes;
}

std::string DedupeKey(const InboundMessage& m) {
  if (!m.id_key.empty()) return m.id_key;
  if (m.time_window.empty()) return "";
  std::string key = m.group ? "tgrp_" + m.group_id + "_" : std::string("tpm_");
  key += m.sender;
  key += '_';
  key += Utf8Prefix(m.content, 200);
  key += '_';
  key += m.time_window;
  return key;
}

uint32_t CodePointAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto lead = static_cast<unsigned char>(s[i]);
  len = SequenceLength(lead);
  if (len == 1 || i + len > s.size()) {
    len = 1;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  uint32_t cp = lead & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

std::string AgentConversation(const InboundMessage& m) {
  if (m.group) return std::string(kGroupArchivePrefix) + m.group_id;
  if (!m.chat_session.empty()) return SessionConversationId(m.sender, m.chat_session);
  return PrivateArchiveId(m.sender, true);
}

std::string_view Utf8Prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    std::size_t len = 0;
    CodePointAt(text, i, len);
    i += len;
  }
  return text.substr(0, i);
}

std::string ValidUtf8(std::string_view bytes) {
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800,
                                        0x10000};  // the shortest form's first code point
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 0;
    const uint32_t cp = CodePointAt(bytes, i, len);
    if (len == 1) {  // ASCII, or a byte that starts no complete sequence
      out += cp < 0x80 ? std::string(1, static_cast<char>(cp)) : std::string("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    bool whole = true;
    for (std::size_t k = 1; k < len; ++k)
      whole = whole && (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (!whole) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const bool valid = cp >= kLeast[len] && (cp < 0xD800 || cp > 0xDFFF) && cp <= 0x10FFFF;
    out += valid ? bytes.substr(i, len) : std::string_view("\xEF\xBF\xBD");
    i += len;
  }
  return out;
}

std::string_view StripSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!IsSpace(CodePointAt(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    std::size_t len = 0;
    const uint32_t cp = CodePointAt(text, start, len);
    // A last byte that does not end a whole character is no white space.
    if (start + len != end || !IsSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quillon::bridge
