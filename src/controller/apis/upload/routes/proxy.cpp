// Uploads handed whole to the server in one multipart form, which the server writes to the
// drive's store itself: the small-file road of OneDrive drives and whole objects on OSS. The file
// part is spooled to a temporary file under `tmppath` (the form's fields may follow it) and
// streamed from there to the store; it is never held in memory. The drive's capacity is checked
// against the real size as the upload start checks the declared one.
#include "controller/apis/upload/routes/routes.h"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/library/library_common.h"
#include "controller/apis/tuchuang/hosting.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/onedrive/client.h"
#include "drive/request/context.h"
#include "drive/response/response.h"
#include "drive/s3/transport.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "files/tree/onedrive.h"
#include "files/tree/tree.h"
#include "files/upload/common.h"
#include "files/upload/multipart.h"
#include "files/upload/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/context.h"
#include "router/multipart.h"
#include "settings/config.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis::upload {

namespace ft = files::tree;
using database::DatabaseError;
using utils::HttpError;

namespace {

// The most one proxied upload may carry (the largest single object the stores take).
constexpr int64_t kProxyLimit = int64_t{5} << 30;
// Text fields of the form are short.
constexpr size_t kFieldLimit = 4096;

// The form as read: its text fields and the spooled file.
struct ProxiedForm {
  std::map<std::string, std::string> fields;
  bool has_file = false;
  std::string spool;  // removed with the form
  int64_t size = 0;   // bytes of the file part
  bool too_large = false;

  ProxiedForm() = default;
  ProxiedForm(const ProxiedForm&) = delete;
  ProxiedForm& operator=(const ProxiedForm&) = delete;
  ~ProxiedForm() {
    if (!spool.empty()) ::unlink(spool.c_str());
  }
  std::string Field(const char* name) const {
    auto it = fields.find(name);
    return it == fields.end() ? "" : it->second;
  }
};

// Reads the form; the file part goes to a temporary file, cut off beyond the declared size when
// "filesize" came before it (else beyond kProxyLimit). Refuses "请上传文件" without a file part.
void ReadForm(router::Context& c, ProxiedForm& form) {
  const std::string tmp = settings::FreshConfig()->tmppath;
  utils::MkdirWithCreatePath(tmp);
  std::string err;
  const bool ok = router::ReadMultipart(
      c,
      [&](const router::FormPart& part, std::istream& in) {
        if (part.name == "file" && !form.has_file) {
          form.has_file = true;
          form.spool = tmp + "/.proxy-" + utils::GetRandomString(16);
          int64_t cap = kProxyLimit;
          if (auto it = form.fields.find("filesize"); it != form.fields.end()) {
            const int64_t declared = files::upload::ParseSize(it->second);
            if (declared >= 0 && declared < cap) cap = declared;
          }
          std::ofstream out(form.spool, std::ios::binary | std::ios::trunc);
          std::vector<char> buf(1 << 20);
          while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
            form.size += in.gcount();
            if (form.size > cap) {
              form.too_large = true;
              return;
            }
            out.write(buf.data(), in.gcount());
          }
          out.close();
          if (!out) form.too_large = true;
        } else if (part.filename.empty()) {
          std::string v;
          char buf[4096];
          while ((in.read(buf, sizeof buf) || in.gcount() > 0) && v.size() < kFieldLimit) v.append(buf, in.gcount());
          form.fields[part.name] = v;
        }
      },
      &err);
  if (!ok) DLOG_ERROR("读取上传表单失败: " + err);
  if (!form.has_file) throw HttpError("请上传文件");
  if (!ok || form.too_large) throw HttpError("参数错误");
}


// What both routes check before the store is touched: the fields, the name, the size the file
// really has, the caller's drive, its capacity, and the parent folder.
struct Checked {
  models::Drive drive;
  ft::TreeScope scope;
  ft::Target parent;
  std::string name, pfid;
  int64_t size = 0;
};

Checked Check(int64_t uid, const ProxiedForm& form, bool need_hash) {
  Checked k;
  k.name = form.Field("filename");
  k.pfid = form.Field("pfileid");
  const std::string filesize = form.Field("filesize"), driveid = form.Field("driveid");
  if (k.name.empty() || filesize.empty() || k.pfid.empty() || driveid.empty() ||
      (need_hash && form.Field("filehash").empty()))
    throw HttpError("参数错误");
  if (!utils::ValidateFileName(k.name)) throw HttpError("参数错误");
  ft::CheckEntryName(k.name);
  // The row records the declared size: it must be the size of what came.
  k.size = files::upload::ParseSize(filesize);
  if (k.size < 0 || k.size != form.size) throw HttpError("参数错误");
  k.drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  k.scope = ft::TreeScope::Personal(uid, k.drive);
  auto& db = database::GetDB();
  database::OrFail("获取存储空间失败", [&] {
    const int64_t used = models::GetHasUseed(db, std::to_string(uid), std::to_string(k.drive.id));
    if (k.drive.capacity + k.drive.addition - used < k.size) throw HttpError(utils::Refusal::kNoRoom, "存储空间容量不足");
  });
  const auto parent = database::OrFail("参数错误", [&] { return ft::LiveFolder(db, k.scope, k.pfid); });
  // A parent that is not one of the caller's folders of this drive is refused.
  if (!parent) throw HttpError("参数错误");
  k.parent = *parent;
  return k;
}

models::Files NewRow(const Checked& k, const ProxiedForm& form, const std::string& object) {
  models::Files f = ft::NewFileRow(ft::NewFileId(), k.pfid, k.parent, k.name);
  f.content_type = form.Field("filetype");
  f.size = k.size;
  f.object = object;
  return f;
}

// The OneDrive road of drives and libraries after their own checks: the spooled part, which must
// have the declared content hash, goes to the item at `object` in one PUT ("fail": an item already
// there makes Graph refuse it); then the row, the notices (not for sync clients, which have the
// file) and the hosted image. `k.size` is what came.
void UploadToOneDrive(router::Context& c, int64_t uid, const Checked& k, drive::onedrive::Client& client,
                      const std::string& object, const ProxiedForm& form) {
  const std::string uploadtype = form.Field("uploadtype");
  // A hosted upload names one of the user's configurations, checked before anything is stored.
  std::optional<models::Tuchuang> tc;
  if (uploadtype == "tuchuang") {
    tc = database::OrFail("图床错误", [&] {
      return tuchuang::FindTuchuang(database::GetDB(), uid, ParseId(form.Field("tcid")));
    });
    if (!tc) throw HttpError("图床错误");
  }
  const std::string hash = form.Field("filehash");
  utils::Error err;
  const std::string real = utils::GetSha1(form.spool, &err);
  if (real.empty()) throw HttpError("上传文件错误", "hash of the spooled part: " + err.value_or(""));
  if (real != hash) throw HttpError("文件校验失败", "declared " + hash + ", received " + real);
  try {
    drive::response::FileRSCloser stream(form.spool);
    client.SimpleUpload(drive::request::Context(), object, stream, k.size,
                        {drive::onedrive::WithConflictBehavior("fail")});
  } catch (const std::exception& e) {
    throw HttpError("上传文件错误", e.what());
  }
  models::Files f = NewRow(k, form, object);
  f.content_hash = hash;
  f.content_hash_name = "sha1";
  files::upload::UploadRules rules;
  rules.notify = uploadtype != "sync";
  std::string tcsn;
  if (tc) {
    // The file row and its hosted row are written together or not at all.
    rules.with_entry = [&](database::Transaction& tx, const models::Files& e) {
      tcsn = database::OrFail("添加图床失败", [&] {
        return tuchuang::InsertHostedFile(tx, uid, tc->id, e.file_id, e.name, std::time(nullptr));
      });
      return nlohmann::json::object();
    };
  }
  files::upload::RecordUpload(k.scope, f, false, rules);
  files::upload::NotifyUploaded(k.scope, f, rules);
  c.JSON(200, {{"status", 1}, {"msg", "上传文件成功"}, {"fileid", f.file_id}, {"tcsn", tcsn}, {"filename", f.name}});
}

}  // namespace

void UploadOneDriveFile(router::Context& c) {
  const int64_t uid = UserID(c);
  ProxiedForm form;
  ReadForm(c, form);
  const Checked k = Check(uid, form, true);
  auto client = ft::OneDriveClient(k.drive.ployid);
  UploadToOneDrive(c, uid, k, *client, k.scope.ContentPath(k.parent.path + "/" + k.name), form);
}

void LibraryUploadOneDriveFile(router::Context& c) {
  const int64_t uid = UserID(c);
  ProxiedForm form;
  ReadForm(c, form);
  Checked k;
  k.name = form.Field("filename");
  k.pfid = form.Field("pfileid");
  const std::string filesize = form.Field("filesize"), libid = form.Field("libid");
  if (k.name.empty() || filesize.empty() || k.pfid.empty() || libid.empty() || form.Field("filehash").empty())
    throw HttpError("参数错误");
  if (!ft::AcceptableName(k.name)) throw HttpError("不能包含特殊字符");
  if (!utils::ValidateFileName(k.name)) throw HttpError("参数错误");
  ft::CheckEntryName(k.name);
  k.size = files::upload::ParseSize(filesize);
  if (k.size < 0 || k.size != form.size) throw HttpError("参数错误");
  const auto u = library::CallerOrFail(c);
  const int64_t id = library::LibId(libid);
  library::RequireRight(u, LibAction::kCreateFiles, id);
  const auto lib = library::LibraryOrFail(id);
  if (files::stores::drivecommon::ParseStoreKind(lib.type) != files::stores::drivecommon::StoreKind::OneDrive)
    throw HttpError("获取策略错误");
  // "获取策略错误" as well when the policy is not a OneDrive policy.
  auto client = ft::OneDriveClient(lib.ployid);
  k.scope = library::Scope(uid, lib);
  const auto parent = database::OrFail("获取数据失败", [&] { return ft::LiveFolder(database::GetDB(), k.scope, k.pfid); });
  // No file lands outside the library's live folders.
  if (!parent) throw HttpError("获取数据失败");
  k.parent = *parent;
  UploadToOneDrive(c, uid, k, *client, k.scope.ContentPath(k.parent.path + "/" + k.name), form);
}

void UploadOssFile(router::Context& c) {
  const int64_t uid = UserID(c);
  ProxiedForm form;
  ReadForm(c, form);
  const Checked k = Check(uid, form, false);
  const std::string key = files::upload::DatedObjectKey(k.drive.path, k.name, false, std::time(nullptr));
  // The policy's settings are taken as those of OSS whatever the drive's kind.
  auto info = files::stores::drivecommon::ToDriveInfo(k.drive);
  info.type = "oss";
  try {
    files::upload::StoreObject(info, key, drive::s3::Body::FromFile(form.spool), "上传文件错误");
  } catch (const files::upload::UploadError& e) {
    throw HttpError(e.what());
  } catch (const std::exception& e) {
    throw HttpError("上传文件错误", e.what());
  }
  models::Files f = NewRow(k, form, key);
  // A whole object on OSS sends no notice.
  files::upload::UploadRules rules;
  rules.notify = false;
  files::upload::RecordUpload(k.scope, f, false, rules);
  c.JSON(200, {{"status", 1}, {"msg", "上传文件成功"}, {"fileid", f.file_id}});
}

}  // namespace dravo::controller::apis::upload
