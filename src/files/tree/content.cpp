/*
 * Copies what describes a file's content between rows; the name, ids, path and `object` are left
 * for the caller to set.
 */
#include "files/tree/content.h"

namespace dravo::files::tree {

void CopyContentFields(models::Files& to, const models::Files& from) {
  to.file_extension = from.file_extension;
  to.category = from.category;
  to.content_hash = from.content_hash;
  to.content_hash_name = from.content_hash_name;
  to.content_type = from.content_type;
  to.size = from.size;
  to.labels = from.labels;
  to.type = from.type;
}

}  // namespace dravo::files::tree
