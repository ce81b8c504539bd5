// Which agent identity a start takes. The messaging SDK keeps every agent
// it registered in its own store, and the bridge takes the newest one
// there, so renaming identity.json alone never gave a new identity. A
// regeneration therefore leaves a request file in the bridge's private
// folder: while it is there, the lookup registers a new agent instead of
// loading a stored one, and the request ends once the new identity is
// saved. The file outlives the process, so a restart between the
// regeneration and the next start keeps the request.
//
// Safety contract: the request file is written through the private store
// (0600 in the 0700 folder, never through a link); reading it follows no
// link. Pure decisions otherwise; nothing throws.
#ifndef QUILLON_CORE_BRIDGE_IDENTITY_CHOICE_H_
#define QUILLON_CORE_BRIDGE_IDENTITY_CHOICE_H_

#include <string>
#include <string_view>

#include "core/base/status.h"

namespace quillon::bridge {

inline constexpr std::string_view kNewIdentityRequestFile = "identity.regenerate";

Status RequestNewIdentity(const std::string& data_folder);
bool NewIdentityRequested(const std::string& data_folder);
// Ends the request (nothing to do when there is none).
Status EndNewIdentityRequest(const std::string& data_folder);

// What the lookup knows of a stored agent record (the SDK's database row,
// or the agent the SDK holds): each field's truth value.
struct StoredAgent {
  bool present = false;
  bool has_account_id = false;
  bool has_signing_secret = false;
};

enum class IdentityStep {
  kLoadStored,  // take the stored agent
  kRegister,    // register a new agent
};

IdentityStep ChooseIdentity(bool new_identity_requested, const StoredAgent& stored);

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_IDENTITY_CHOICE_H_
