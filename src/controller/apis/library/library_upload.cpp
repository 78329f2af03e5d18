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

namespace ft = filetree;
namespace up = upload;
using nlohmann::json;
using router::HttpError;

up::UploadTree LibraryUploadTree(int64_t uid, const models::Library& lib) {
  up::UploadTree t;
  t.s = library::Scope(uid, lib);
  if (t.s.Local()) {
    t.store.type = "local";
    t.store.path = lib.path;
  } else {
    t.store = library::StoreOrFail(lib);
  }
  t.userid = std::to_string(uid);
  t.libid = std::to_string(lib.id);
  t.staging_owner = up::LibraryOwner(t.userid, t.libid);
  t.own_content = true;
  return t;
}

up::UploadTree LibraryUploadTreeOf(const router::Context& c, const std::string& libid, LibAction action) {
  const auto u = library::CallerOrFail(c);
  const int64_t id = library::LibId(libid);
  library::RequireRight(u, action, id);
  return LibraryUploadTree(u.id, library::LibraryOrFail(id));
}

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
  up::StartUploadInto(c, LibraryUploadTree(u.id, lib), m, name, pfid);
}

void LibraryUploadChunk(router::Context& c) {
  up::FormChunk form(c, util::GetConfig().tmppath);
  const std::string hash = form.fields["hash"], libid = form.fields["libid"], pfid = form.fields["p_file_id"];
  const std::string namehash = utils::Md5(form.fields["filename"]);
  if (hash.empty() || libid.empty() || !up::ValidChunkName(form.name) || !up::ValidStagingParts(pfid, hash, namehash))
    throw HttpError("参数错误");
  up::SaveFormChunkIn(c,
                      up::StagingOf(LibraryUploadTreeOf(c, libid, LibAction::kUploadFiles), pfid, hash, namehash, 200),
                      form, form.name);
}

void LibraryComplateUpload(router::Context& c) {
  const json m = BindObject(c, "参数错误");
  bool ok = true;
  const std::string hash = up::RequiredText(m, "hash", &ok), filename = up::RequiredText(m, "filename", &ok),
                    filesize = up::RequiredText(m, "filesize", &ok), pfid = up::RequiredText(m, "p_file_id", &ok),
                    libid = up::RequiredText(m, "libid", &ok);
  if (!ok) throw HttpError("参数错误");
  const auto t = LibraryUploadTreeOf(c, libid, LibAction::kCompleteUpload);
  if (!ft::AcceptableName(filename)) throw HttpError("不能包含特殊字符");
  ft::CheckEntryName(filename);
  if (!up::ValidStagingParts(pfid, hash, "")) throw HttpError("参数错误");
  up::UploadRules rules;
  rules.thumbnail = delivery::StartLocalFileThumb;
  up::CompleteUploadInto(c, t, m, hash, filename, filesize, pfid, rules);
}

}  // namespace dravo::controller::apis
