#pragma once

#include "models/storage.h"

namespace dravo::controller::apis::filetree {

// Gives the new row `to` the content of `from` (an instant upload, a saved share): its extension,
// category, hash and the hash's name, content type, size, labels and type.
void CopyContentFields(models::Files& to, const models::Files& from);

}  // namespace dravo::controller::apis::filetree
