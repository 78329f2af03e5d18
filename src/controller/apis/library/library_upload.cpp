// Uploads into team libraries: the start, the form chunks and the completion. They are the upload
// roads of files/upload/tree.h over the library's tree; this file adds the library's rights and the
// library's own checks. The raw chunk route is PutFileChunk (its "libid" names the library).
#include <fstream>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/delivery/delivery.h"
#include "controller/apis/library/library.h"
#include "controller/apis/library/library_common.h"
#include "files/upload/chunks.h"
#include "files/upload/common.h"
#include "files/upload/protocol.h"
#include "files/upload/tree.h"
#include "router/context.h"
#include "router/request.h"
#include "settings/config.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
using nlohmann::json;
using utils::HttpError;

// Describes a library as the target of an upload: its scope, storage and staging owner. It checks
// no rights, so callers must do that first.
files::upload::UploadTree LibraryUploadTree(int64_t uid, const models::Library& lib) {
  files::upload::UploadTree t;
  t.s = library::Scope(uid, lib);
  if (t.s.Local()) {
    t.store.type = "local";
    t.store.path = lib.path;
  } else {
    t.store = library::StoreOrFail(lib);
  }
  t.userid = std::to_string(uid);
  t.libid = std::to_string(lib.id);
  // The staging owner is made from both user and library, so every step must build it from the
  // same pair to find the chunks again.
  t.staging_owner = files::upload::LibraryOwner(t.userid, t.libid);
  t.own_content = true;
  return t;
}

// Used by the chunk and completion steps, which each pass their own action. The right is therefore
// checked anew on every request, and a grant withdrawn during an upload stops it.
files::upload::UploadTree LibraryUploadTreeOf(const router::Context& c, const std::string& libid, LibAction action) {
  const auto u = library::CallerOrFail(c);
  const int64_t id = library::LibId(libid);
  library::RequireRight(u, action, id);
  return LibraryUploadTree(u.id, library::LibraryOrFail(id));
}

// Starts an upload: required fields, the right on the library, the name and the type are checked
// before StartUploadInto is called.
void LibraryCreateFiles(router::Context& c) {
  const json m = BindTextMap(c);
  const std::string name = Text(m, "name"), libid = Text(m, "libid"), pfid = Text(m, "p_file_id");
  if (name.empty() || libid.empty() || pfid.empty()) throw HttpError("参数错误");
  const auto u = library::CallerOrFail(c);
  const int64_t id = library::LibId(libid);
  library::RequireRight(u, LibAction::kCreateFiles, id);
  if (!ft::AcceptableName(name)) throw HttpError("不能包含特殊字符");
  ft::CheckEntryName(name);
  const auto lib = library::LibraryOrFail(id);
  if (Text(m, "type") != "file") throw HttpError("其他类型暂不支持");
  files::upload::StartUploadInto(c, LibraryUploadTree(u.id, lib), m, name, pfid);
}

void LibraryUploadChunk(router::Context& c) {
  // The form has to be read before the rights can be checked, because the library's id is one of
  // its fields.
  files::upload::FormChunk form(c, settings::GetConfig().tmppath);
  const std::string hash = form.fields["hash"], libid = form.fields["libid"], pfid = form.fields["p_file_id"];
  // The file name enters the staging place only as its MD5, whatever characters it holds.
  const std::string namehash = utils::Md5(form.fields["filename"]);
  // These values come from the client and determine where the chunk is staged, so they are checked
  // before StagingOf uses them.
  if (hash.empty() || libid.empty() || !files::upload::ValidChunkName(form.name) || !files::upload::ValidStagingParts(pfid, hash, namehash))
    throw HttpError("参数错误");
  files::upload::SaveFormChunkIn(c,
                      files::upload::StagingOf(LibraryUploadTreeOf(c, libid, LibAction::kUploadFiles), pfid, hash, namehash, 200),
                      form, form.name);
}

// Completes an upload once the fields, the right and the name have passed. The name is checked
// again because this request brings its own.
void LibraryComplateUpload(router::Context& c) {
  const json m = BindObject(c, "参数错误");
  // All five fields share one flag, so a single test after reading them refuses the request if one
  // is unusable.
  bool ok = true;
  const std::string hash = files::upload::RequiredText(m, "hash", &ok), filename = files::upload::RequiredText(m, "filename", &ok),
                    filesize = files::upload::RequiredText(m, "filesize", &ok), pfid = files::upload::RequiredText(m, "p_file_id", &ok),
                    libid = files::upload::RequiredText(m, "libid", &ok);
  if (!ok) throw HttpError("参数错误");
  const auto t = LibraryUploadTreeOf(c, libid, LibAction::kCompleteUpload);
  if (!ft::AcceptableName(filename)) throw HttpError("不能包含特殊字符");
  ft::CheckEntryName(filename);
  if (!files::upload::ValidStagingParts(pfid, hash, "")) throw HttpError("参数错误");
  files::upload::UploadRules rules;
  // Passes the thumbnail starter in as a callback, so the general upload code gets it from this
  // caller.
  rules.thumbnail = delivery::StartLocalFileThumb;
  files::upload::CompleteUploadInto(c, t, m, hash, filename, filesize, pfid, rules);
}

}  // namespace dravo::controller::apis
