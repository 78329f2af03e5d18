#pragma once

// The gRPC client of a remote download node: the channel, the call credentials and the text of a
// failed call. The node commands and supervisors (controller/apis/aria2/nodes) call through it.
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "drive/aria2list/auth.h"
#include "drive/service/proto.grpc.pb.h"

namespace dravo::drive::aria2list {

// A plaintext channel of its own (no connection shared with other channels) to the node's
// `address` ":" `port` (a decimal port 1-65535). Nothing is dialled yet. Null, with `err`, when the
// target cannot be made.
std::shared_ptr<grpc::Channel> Dial(const std::string& address, const std::string& port, std::string& err);

// Puts the credentials' metadata on a call.
void Authorize(grpc::ClientContext& ctx, const Authentication& auth);

// The text of a failed call: the status message, or the code's name when the message is empty.
std::string StatusText(const grpc::Status& s);

}  // namespace dravo::drive::aria2list
