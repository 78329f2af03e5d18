#pragma once

#include <map>
#include <string>

namespace dravo::drive::aria2list {

// The call credentials of a download node: its token, sent under the metadata key "token" on every
// call (the opening of the Ping stream included). Nodes speak plaintext gRPC, so the credentials
// do not ask for transport security.
struct Authentication {
  std::string Token;

  std::map<std::string, std::string> GetRequestMetadata() const { return {{"token", Token}}; }
  bool RequireTransportSecurity() const { return false; }
};

}  // namespace dravo::drive::aria2list
