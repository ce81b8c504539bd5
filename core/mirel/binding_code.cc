#include "core/mirel/binding_code.h"

#include <random>

namespace quillon::mirel {

std::string MasterBindingPayload(std::string_view signing_sec, std::string_view account_id,
                                 std::string_view signing_pub) {
  std::string payload = "mirel-master-v1:";
  payload += signing_sec;
  payload += ':';
  payload += account_id;
  payload += ':';
  payload += signing_pub;
  return payload;
}

std::string Fingerprint(std::string_view signing_pub) {
  std::size_t end = 0;
  int chars = 0;
  while (end < signing_pub.size() && chars < 32) {
    ++end;  // past the lead byte, then past its continuation bytes
    while (end < signing_pub.size() &&
           (static_cast<unsigned char>(signing_pub[end]) & 0xC0) == 0x80)
      ++end;
    ++chars;
  }
  std::string out(signing_pub.substr(0, end));
  out += "...";
  return out;
}

std::string RedactSecret(std::string_view text, std::string_view secret) {
  if (secret.size() < 4) return std::string(text);
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(secret, from);
    if (at == std::string_view::npos) break;
    out += text.substr(from, at - from);
    out += kRedacted;
    from = at + secret.size();
  }
  out += text.substr(from);
  return out;
}

std::string ChatSessionIdFrom(std::string_view friend_id, std::uint64_t random_bits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "pm:";
  id += friend_id;
  id += ":cs_";
  for (int shift = 44; shift >= 0; shift -= 4) id += kHex[(random_bits >> shift) & 0xF];
  return id;
}

std::string NewChatSessionId(std::string_view friend_id) {
  std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) | device();
  return ChatSessionIdFrom(friend_id, bits);
}

}  // namespace quillon::mirel
