#include "drive/aria2list/channel.h"

namespace dravo::drive::aria2list::detail {

std::shared_ptr<grpc::Channel> Dial(const models::Aria2list& node, std::string& err) {
  if (node.address.empty() || node.port.empty() || node.port.find_first_not_of("0123456789") != std::string::npos ||
      node.port.size() > 5 || std::stoi(node.port) < 1 || std::stoi(node.port) > 65535) {
    err = "invalid target \"" + node.address + ":" + node.port + "\"";
    return nullptr;
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto chan = grpc::CreateCustomChannel(node.address + ":" + node.port, grpc::InsecureChannelCredentials(), args);
  if (!chan) err = "cannot create channel";
  return chan;
}

void Authorize(grpc::ClientContext& ctx, const Authentication& auth) {
  for (const auto& [k, v] : auth.GetRequestMetadata()) ctx.AddMetadata(k, v);
}

std::string StatusText(const grpc::Status& s) {
  if (!s.error_message().empty()) return s.error_message();
  switch (s.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "context deadline exceeded";
    case grpc::StatusCode::UNAVAILABLE: return "unavailable";
    case grpc::StatusCode::CANCELLED: return "canceled";
    case grpc::StatusCode::UNAUTHENTICATED: return "unauthenticated";
    default: return "grpc status " + std::to_string(static_cast<int>(s.error_code()));
  }
}

}  // namespace dravo::drive::aria2list::detail
