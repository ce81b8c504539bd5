// Safety contract: see identity_choice.h.
#include "core/bridge/identity_choice.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/bridge/private_store.h"

namespace quillon::bridge {
namespace {

std::string RequestPath(const std::string& data_folder) {
  return data_folder + "/" + std::string(kNewIdentityRequestFile);
}

}  // namespace

Status RequestNewIdentity(const std::string& data_folder) {
  return WritePrivateFile(data_folder, kNewIdentityRequestFile, "");
}

bool NewIdentityRequested(const std::string& data_folder) {
  struct stat st;
  return lstat(RequestPath(data_folder).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status EndNewIdentityRequest(const std::string& data_folder) {
  const std::string path = RequestPath(data_folder);
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return Status::OK();
  const int error_number = errno;
  return Status::IoError(
      "[Errno " + std::to_string(error_number) + "] " + strerror(error_number) + ": '" + path + "'",
      error_number);
}

IdentityStep ChooseIdentity(bool new_identity_requested, const StoredAgent& stored) {
  if (new_identity_requested) return IdentityStep::kRegister;
  return stored.present && stored.has_account_id && stored.has_signing_secret
             ? IdentityStep::kLoadStored
             : IdentityStep::kRegister;
}

}  // namespace quillon::bridge
