/*
 * Makes the channel to a download node, puts the token on each call's context and turns a failed
 * status into text.
 */
#include "drive/aria2list/channel.h"

namespace dravo::drive::aria2list {

std::shared_ptr<grpc::Channel> Dial(const std::string& address, const std::string& port, std::string& err) {
  // The digit and length tests come before std::stoi, which therefore cannot throw: "70000" gets
  // as far as the range test and fails there, "123456" fails on length.
  if (address.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
      port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    err = "invalid target \"" + address + ":" + port + "\"";
    return nullptr;
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto chan = grpc::CreateCustomChannel(address + ":" + port, grpc::InsecureChannelCredentials(), args);
  if (!chan) err = "cannot create channel";
  return chan;
}

void Authorize(grpc::ClientContext& ctx, const Authentication& auth) {
  // Metadata has to be added before the call is started with this context.
  for (const auto& [k, v] : auth.GetRequestMetadata()) ctx.AddMetadata(k, v);
}

std::string StatusText(const grpc::Status& s) {
  if (!s.error_message().empty()) return s.error_message();
  // Codes not named here are given by number, such as "grpc status 5".
  switch (s.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "context deadline exceeded";
    case grpc::StatusCode::UNAVAILABLE: return "unavailable";
    case grpc::StatusCode::CANCELLED: return "canceled";
    case grpc::StatusCode::UNAUTHENTICATED: return "unauthenticated";
    default: return "grpc status " + std::to_string(static_cast<int>(s.error_code()));
  }
}

}  // namespace dravo::drive::aria2list
