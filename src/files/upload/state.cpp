/*
 * Carries an upload's state between requests as JSON text in the drive cache. Whether the "mult"
 * key is present is all that tells the two shapes apart, so Save and Load must change together.
 */
#include "files/upload/state.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "drive/cache/cache.h"
#include "files/upload/common.h"
#include "router/request.h"

namespace dravo::files::upload {
namespace {

using nlohmann::json;
using router::Text;

}  // namespace

void UploadState::Save(const std::string& fileid) const {
  json j = {{"userid", userid}, {"driveid", driveid}, {"kind", kind}, {"pfileid", pfileid}};
  if (!libid.empty()) j["libid"] = libid;
  if (mult) {
    j["mult"] = {{"bucket", mult->bucket}, {"key", mult->key}, {"uploadid", mult->upload_id}};
  } else {
    j["filename"] = filename;
    j["filesize"] = filesize;
    j["savepath"] = savepath;
  }
  // The lifetime counts from this call, so a completion that saves the state again after a failed
  // row write starts it afresh.
  drive::cache::Put(Key(fileid), j.dump(), std::chrono::seconds(kUploadLifetimeSeconds));
}

std::optional<UploadState> UploadState::Load(const std::string& fileid) {
  auto raw = drive::cache::Find(Key(fileid));
  if (!raw) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which the object check below
  // turns into nullopt.
  json j = json::parse(*raw, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  UploadState s;
  s.userid = Text(j, "userid");
  s.driveid = Text(j, "driveid");
  s.libid = Text(j, "libid");
  s.kind = Text(j, "kind");
  s.pfileid = Text(j, "pfileid");
  if (auto m = j.find("mult"); m != j.end()) {
    if (!m->is_object()) return std::nullopt;
    drive::s3::MultipartUpload up{Text(*m, "bucket"), Text(*m, "key"), Text(*m, "uploadid")};
    // An empty bucket is let through here.
    if (up.key.empty() || up.upload_id.empty()) return std::nullopt;
    s.mult = std::move(up);
  } else {
    s.filename = Text(j, "filename");
    s.filesize = Text(j, "filesize");
    s.savepath = Text(j, "savepath");
  }
  return s;
}

bool UploadState::Remove(const std::string& fileid) { return drive::cache::Delete(Key(fileid)); }

std::optional<UploadState> UploadState::Take(const std::string& fileid) {
  auto s = Load(fileid);
  // Load comes first because removal destroys the text; an unreadable entry is therefore not
  // removed.
  if (!s || !Remove(fileid)) return std::nullopt;
  return s;
}

}  // namespace dravo::files::upload
