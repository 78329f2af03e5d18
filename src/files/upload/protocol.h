#pragma once

#include "files/upload/common.h"
#include "utils/error.h"

namespace dravo::files::upload {

// Runs `f`, turning the upload core's refusals into the envelope: HTTP `http` (200; the raw chunk
// routes answer 203), status -1 and the core's message; a write refused for space answers 507.
template <class F>
auto Protocol(F&& f, int http = 200) -> decltype(f()) {
  try {
    return f();
  } catch (const UploadError& e) {
    // A full disk is the server's failure (507 "存储空间不足"), whatever the route answers otherwise.
    if (auto failure = utils::ServerFailure(e)) throw *failure;
    throw utils::HttpError(http, -1, e.what());
  }
}

}  // namespace dravo::files::upload
