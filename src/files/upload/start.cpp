/*
 * Starts an upload in the way the drive's storage kind needs and builds the JSON reply for it.
 * StartHandOff picks one of four starters. The local one prepares a staging folder and records no
 * state; the others get addresses or a form from the store and save the UploadState under the file
 * id before replying, except for a small OneDrive file, which is left to the server.
 */
#include "files/upload/start.h"

#include <nlohmann/json.hpp>

#include "files/upload/chunks.h"
#include "files/upload/common.h"
#include "files/upload/multipart.h"
#include "log/logger.h"
#include "utils/utils.h"

namespace dravo::files::upload {

using files::stores::drivecommon::StoreKind;
using nlohmann::json;

namespace {

json StartLocal(const StartTarget& t, const StartSite& site) {
  const std::string tmp = site.tmp_root();
  StartStagingSweeper(site.tmp_root);
  // An error counts only if the folder is still absent, so another request creating it at the same
  // moment does no harm.
  if (auto err = utils::MkdirWithCreatePath(tmp); err && !utils::PathExist(tmp)) {
    DLOG_ERROR("创建tmp文件夹失败: " + *err);
    throw UploadError("创建tmp文件夹失败");
  }
  // The same owner, parent, hash and name lead to the same folder, so a repeated start finds the
  // chunks already received and lists them in the reply.
  const std::string dir = StagingDir(tmp, t.staging_owner, t.state.pfileid, t.hash, utils::Md5(t.name));
  std::vector<std::string> chunks;
  if (utils::PathExist(dir)) {
    chunks = ListChunks(dir, "文件读取失败");
  } else {
    try {
      EnsureStagingDir(dir);
    } catch (const UploadError&) {
      throw UploadError("添加TEMP文件夹失败");
    }
  }
  return {{"status", 2}, {"chunkList", chunks}, {"drivetype", "local"}};
}

json StartStore(const StartTarget& t, std::time_t now) {
  auto store = OpenMultipartStore(t.drive);
  // Checked before StartMultipart, so a refused size leaves no upload open on the store.
  const std::int64_t parts = PartCount(t.filesize);
  const std::string key = t.key.empty() ? DatedObjectKey(t.drive.path, t.name, false, now) : t.key;
  auto started = StartMultipart(*store, key, parts);
  UploadState st = t.state;
  st.mult = started.upload;
  st.Save(t.fileid);
  // An explicit array, because a default json value is null and an upload without parts should
  // still answer [].
  json partlist = json::array();
  for (size_t i = 0; i < started.part_urls.size(); ++i)
    partlist.push_back({{"part_number", i + 1}, {"uploaded", false}, {"upload_url", started.part_urls[i]}});
  return {{"status", 2},
          {"msg", ""},
          {"fileid", t.fileid},
          {"drivetype", store->DriveType()},
          {"partlist", partlist},
          {"uploadid", started.upload.upload_id}};
}

json StartUpyun(const StartTarget& t, std::time_t now) {
  // The one `savepath` goes into both the form and the saved state, so the record names the very
  // place the browser writes to.
  const std::string savepath = t.key.empty() ? DatedObjectKey(t.drive.path, t.name, true, now) : t.key;
  auto form = MakeUpyunForm(t.drive, savepath, now);
  UploadState st = t.state;
  st.filename = t.name;
  st.filesize = t.filesize;
  st.savepath = savepath;
  st.Save(t.fileid);
  return {{"status", 2},
          {"msg", ""},
          {"fileid", t.fileid},
          {"drivetype", "upyun"},
          {"upyunconf",
           {{"upyunsign", form.sign},
            {"upyunbaseurl", form.baseurl},
            {"bucket", form.bucket},
            {"savepath", form.savepath},
            {"date", form.date}}}};
}

json StartOneDrive(const StartTarget& t, const StartSite& site) {
  UploadState st = t.state;
  // Name and size must be set before the call: StartOneDriveUpload reads the size to choose the
  // route and saves this state itself.
  st.filename = t.name;
  st.filesize = t.filesize;
  auto r = StartOneDriveUpload(site.onedrive, st, t.fileid, site.onedrive_path, t.drive.region, site.base_url,
                               site.onedrive_session_always);
  // The file id is empty because nothing was recorded under it.
  if (r.through_server) return {{"status", 2}, {"msg", "小于4M本地上传"}, {"drivetype", "onedrive"}, {"fileid", ""}};
  return {{"status", 2},
          {"msg", "直传"},
          {"fileid", t.fileid},
          {"drivetype", "onedrive"},
          {"callback", r.callback},
          {"authurl", r.authurl}};
}

}  // namespace

std::string ReplyKind(StoreKind kind) {
  return files::stores::drivecommon::SpeaksS3(kind) ? "s3" : files::stores::drivecommon::KindWord(kind);
}

bool UploadableKind(StoreKind kind) { return kind != StoreKind::Unknown; }

json StartHandOff(const StartTarget& t, const StartSite& site, std::time_t now) {
  const StoreKind kind = files::stores::drivecommon::ParseStoreKind(t.drive.type);
  if (kind == StoreKind::Local) return StartLocal(t, site);
  if (kind == StoreKind::Upyun) return StartUpyun(t, now);
  if (kind == StoreKind::OneDrive) return StartOneDrive(t, site);
  // StartStore uses the result of OpenMultipartStore directly, so a kind accepted here must have a
  // store class there.
  if (files::stores::drivecommon::Multipart(kind)) return StartStore(t, now);
  throw UploadError("策略错误");
}

}  // namespace dravo::files::upload
