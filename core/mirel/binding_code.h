// The owner-binding code and the chat-session ids the panel hands out.
//
// The binding payload carries the agent's signing secret (the owner's app
// needs it to bind itself as master), so every error text that could quote
// it passes through RedactSecret before it is answered or logged.
//
// Safety contract: pure text functions, plus the system's random source for
// new session ids; nothing here logs or stores what it is given.
#ifndef QUILLON_CORE_MIREL_BINDING_CODE_H_
#define QUILLON_CORE_MIREL_BINDING_CODE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::mirel {

// "mirel-master-v1:<secret>:<account id>:<public key>".
std::string MasterBindingPayload(std::string_view signing_sec, std::string_view account_id,
                                 std::string_view signing_pub);

// The first 32 characters (code points) of the public key and "...".
std::string Fingerprint(std::string_view signing_pub);

inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with every occurrence of `secret` replaced by "[redacted]"; a
// secret shorter than 4 bytes is left alone (it would blank ordinary words).
std::string RedactSecret(std::string_view text, std::string_view secret);

// "pm:<friend>:cs_" and the low 48 bits of `random_bits` as 12 lower-case
// hexadecimal digits.
std::string ChatSessionIdFrom(std::string_view friend_id, std::uint64_t random_bits);

// A chat-session id with 48 fresh random bits.
std::string NewChatSessionId(std::string_view friend_id);

}  // namespace quillon::mirel

#endif  // QUILLON_CORE_MIREL_BINDING_CODE_H_
