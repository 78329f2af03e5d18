#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "router/context.h"

namespace dravo::router {

struct FormPart {
  std::string name;      // the form field
  std::string filename;  // the client's file name; empty for a plain field
  std::string content_type;
};

// Reads a multipart/form-data body part by part, straight from the connection; `each` gets every
// part with a stream of its content (read it, or leave it to be skipped). Returns false, with the
// reason in `error`, when the request is not multipart or the body is malformed.
bool ReadMultipart(Context& ctx, const std::function<void(const FormPart&, std::istream&)>& each,
                   std::string* error = nullptr);

}  // namespace dravo::router
