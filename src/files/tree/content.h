#pragma once

#include "models/storage.h"

namespace dravo::files::tree {

// Gives the new row `to` the content of `from` (an instant upload, a saved share): its extension,
// category, hash and the hash's name, content type, size, labels and type.
void CopyContentFields(models::Files& to, const models::Files& from);

}  // namespace dravo::files::tree
