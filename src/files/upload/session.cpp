/*
 * Chooses how a file reaches OneDrive: a small one through the server, otherwise by a session that
 * the browser uploads into and whose state is recorded for the finish callback.
 */
#include "files/upload/session.h"

#include "drive/s3/escape.h"
#include "files/upload/common.h"
#include "log/logger.h"

namespace dravo::files::upload {

OneDriveStart StartOneDriveUpload(const SessionOpener& open, UploadState state, const std::string& fileid,
                                  const std::string& savepath, const std::string& region,
                                  const std::string& base_url, bool session_always) {
  const std::int64_t size = ParseSize(state.filesize);
  if (size < 0) throw UploadError("参数错误");
  OneDriveStart out;
  // The limit is inclusive: 4194304 bytes go through the server, 4194305 take a session.
  if (size <= kOneDriveDirectLimit && !session_always) {
    out.through_server = true;
    return out;
  }
  try {
    out.authurl = open(savepath);
  } catch (const std::exception& e) {
    DLOG_ERROR("OneDrive upload session for " + savepath + ": " + e.what());
    throw UploadError("生成上传错误");
  }
  out.callback = base_url + "/api/callback/onedrive/finish/" + fileid;
  state.savepath = savepath;
  state.mult.reset();
  // Saved only once the session is open, so a failed opening leaves no record behind.
  state.Save(fileid);
  if (!region.empty()) {
    drive::s3::UrlParts upload, host;
    if (!drive::s3::SplitUrl(out.authurl, upload) || !drive::s3::SplitUrl(region, host)) {
      DLOG_ERROR("OneDrive upload address or region is no address: " + region);
      throw UploadError("解析url错误");
    }
    // Only scheme and host are replaced; the rest of the session's address is kept.
    upload.scheme = host.scheme;
    upload.host = host.host;
    out.authurl = upload.String();
  }
  return out;
}

}  // namespace dravo::files::upload
