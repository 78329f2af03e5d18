#pragma once

// The gRPC side of the node commands and supervisors; included by this folder's sources only.
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "drive/aria2list/auth.h"
#include "drive/service/proto.grpc.pb.h"
#include "models/models.h"

namespace dravo::drive::aria2list::detail {

// A plaintext channel of its own (no connection shared with other channels) to the node's
// address ":" port. Nothing is dialled yet. Null, with `err`, when the target cannot be made.
std::shared_ptr<grpc::Channel> Dial(const models::Aria2list& node, std::string& err);

// Puts the credentials' metadata on a call.
void Authorize(grpc::ClientContext& ctx, const Authentication& auth);

// The text of a failed call: the status message, or the code's name when the message is empty.
std::string StatusText(const grpc::Status& s);

}  // namespace dravo::drive::aria2list::detail
