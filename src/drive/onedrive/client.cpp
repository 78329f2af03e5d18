#include "drive/onedrive/client.h"

namespace dravo::drive::onedrive {

// The Graph client is not part of this build yet: every policy fails to build a client, so the
// callers answer their "cannot initialise" failure instead of pretending the folder exists.
std::unique_ptr<Client> NewClient(const PolicyFields& policy, std::string& err) {
  err = "OneDrive 客户端暂不可用";
  return nullptr;
}

}  // namespace dravo::drive::onedrive
