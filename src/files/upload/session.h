#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "files/upload/state.h"

// The start of an upload into a OneDrive drive: small files go through the server, larger ones
// straight from the browser into a Graph upload session, finished by the finish callback.
namespace dravo::files::upload {

// Files up to this size are sent whole through the server.
inline constexpr std::int64_t kOneDriveDirectLimit = 4194304;

// Opens an upload session for the item at `savepath` (conflict behaviour "fail") and returns its
// upload address; throws with the reason when it cannot. Callers pass the OneDrive client's call.
using SessionOpener = std::function<std::string(const std::string& savepath)>;

struct OneDriveStart {
  bool through_server = false;  // "小于4M本地上传": no session, nothing recorded
  std::string callback;         // the finish address handed to the browser
  std::string authurl;          // the session's upload address
};

// Decides how the file of `state.filesize` bytes travels and, for a session, opens it, records
// `state` (direct shape, savepath = `savepath`) under `fileid` and builds the finish address from
// `base_url` (the site's base address). With a non-empty `region` the upload address takes the
// scheme and host of that address. UploadError: "参数错误" for a size that is not a whole
// non-negative decimal number, "生成上传错误" when the session cannot be opened, "设置缓存错误"
// when the state cannot be stored, "解析url错误" when the upload address or `region` is no address.
// With `session_always` a small file takes a session too (the upload replaces an item, which the
// server's own upload never does).
OneDriveStart StartOneDriveUpload(const SessionOpener& open, UploadState state, const std::string& fileid,
                                  const std::string& savepath, const std::string& region,
                                  const std::string& base_url, bool session_always = false);

}  // namespace dravo::files::upload
