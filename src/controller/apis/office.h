#pragma once

#include <cstdint>
#include <string>

namespace dravo::controller::apis {

// The document key the editor configuration hands the document server for the entry `fileid`
// (of library `libid`, "" for a personal file) at `version` (the entry's `updatetime` when the
// editor is opened, so that a changed document gets a new key): "<version>.<MAC>", the MAC keyed
// with the server secret over the library, the entry and the version. A save callback is taken
// only for the entry its signed "key" was issued for.
std::string OfficeDocumentKey(const std::string& libid, const std::string& fileid, int64_t version);
// Whether `key` was issued (OfficeDocumentKey) for that entry, at any version.
bool OfficeKeyIssuedFor(const std::string& key, const std::string& libid, const std::string& fileid);

}  // namespace dravo::controller::apis
