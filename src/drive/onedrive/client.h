#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dravo::router {
class Context;
}

// The OneDrive/SharePoint client of a storage policy.
namespace dravo::drive::onedrive {

// The columns of a storage policy (`dravo_ploy`) that a client is built from.
struct PolicyFields {
  int64_t id = 0;
  std::string endpoint;         // sign-in address; its host picks the sign-in endpoints
  std::string domain;           // base address of the Graph interface
  std::string oddriver;         // drive resource ("me/drive" when empty)
  std::string accesskeyid;      // stored refresh token
  std::string accesskeysecret;  // client secret
  std::string bucket;           // application (client) id
  std::string odredirect;       // redirect address
  std::string path;             // root path of the policy's files
};

class Client {
 public:
  virtual ~Client() = default;
  // Makes sure the folder `name` exists under `parent` ("root" is the drive's root), creating the
  // missing folders of `parent` first. nullopt on success, else the error's text.
  virtual std::optional<std::string> CreateFolder(router::Context& ctx, const std::string& parent,
                                                  const std::string& name) = 0;
};

// Builds a client from the policy without any network call; nullptr with the error's text in
// `err` when it cannot be built.
std::unique_ptr<Client> NewClient(const PolicyFields& policy, std::string& err);

}  // namespace dravo::drive::onedrive
