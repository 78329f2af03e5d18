// The document server's save callback: a document edited there and ready to be saved (status 2)
// or force-saved (status 6) is fetched from the document server and written over the personal or
// library file it came from. A callback is trusted only through its token, signed with
// `office.token`: the token's claims are the callback, and the user they name must own the
// personal file or hold the right "savefileedit" on the library. The document is fetched only
// from the configured document server, within a time and a size limit, streamed to a temporary
// file; it then replaces the content as an editor save does (content_save.h).
#include "controller/apis/office.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/content_save.h"
#include "controller/apis/delivery/common.h"
#include "controller/apis/files.h"
#include "controller/apis/library/libauth.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/jwt/jwt.h"
#include "drive/onedrive/client.h"
#include "drive/request/request.h"
#include "drive/s3/escape.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/tempfile.h"
#include "utils/util.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

namespace {

std::string KeyMac(const std::string& secret, const std::string& libid, const std::string& fileid,
                   const std::string& version) {
  std::string data = "office-document-key";
  for (const std::string* part : {&libid, &fileid, &version}) {
    data += '\0';
    data += *part;
  }
  return drive::jwt::Base64UrlEncode(drive::jwt::HmacSha256(secret, data)).substr(0, 32);
}

// The whole download of an edited document, connection included.
constexpr std::chrono::seconds kFetchTimeout{300};
// No edited document is taken beyond this size, whatever room the drive has.
constexpr int64_t kMaxDocumentBytes = int64_t{512} << 20;

// The document server's callback has its own reply form beside the common envelope:
// {"error":0} the callback is taken, {"error":1} it is refused, {"error":-1,"msg":m} a save
// failed. Every reply in that form goes through Reply.
struct CallbackReply {
  int error = 0;
  std::string msg{};  // with error -1 only
  int http = 200;
};
const CallbackReply kTaken{0};
const CallbackReply kRefused{1};

void Reply(router::Context& c, const CallbackReply& r) {
  if (r.error == -1) {
    c.JSON(r.http, {{"error", -1}, {"msg", r.msg}});
  } else {
    c.JSON(r.http, {{"error", r.error}});
  }
}

// A failure the callback answers in its own form, {"error":-1,"msg":msg}; its detail is logged
// once, as the engine logs HttpError's. Other HttpErrors reach the common envelope.
struct CallbackFailure : HttpError {
  using HttpError::HttpError;
};

// host:port of an address in lower case, the port made explicit; "" when it holds anything but
// the characters of a host name, an IP address and a port (a user part, say), so that what is
// compared is what the client will connect to.
std::string Authority(const std::string& url) {
  drive::s3::UrlParts u;
  if (!drive::s3::SplitUrl(url, u) || u.host.empty()) return "";
  std::string host = u.host;
  for (auto& ch : host) {
    const auto b = static_cast<unsigned char>(ch);
    if (!std::isalnum(b) && ch != '.' && ch != '-' && ch != ':' && ch != '[' && ch != ']') return "";
    ch = static_cast<char>(std::tolower(b));
  }
  const bool has_port = host.front() == '[' ? host.find("]:") != std::string::npos : host.find(':') != std::string::npos;
  if (!has_port) host += u.scheme == "https" ? ":443" : ":80";
  return host;
}

// Whether `url` lies on the document server of the configuration (`office.view_url`).
bool FromDocumentServer(const std::string& url, const std::string& view_url) {
  const std::string want = Authority(view_url);
  return !want.empty() && Authority(url) == want;
}

enum class Fetch { Ok, Failed, TooLarge, WriteFailed };

struct TooLarge : std::runtime_error {
  TooLarge() : std::runtime_error("document too large") {}
};

// Streams the answer of GET `url` into the new file `path` (0644), at most `cap` bytes; `size`
// gets the byte count. Redirects are not followed: the document server answers the document.
Fetch FetchDocument(const std::string& url, const std::string& path, int64_t cap, int64_t& size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    DLOG_ERROR("保存文件失败: create " + path + ": " + std::strerror(errno));
    return Fetch::WriteFailed;
  }
  size = 0;
  Fetch result = Fetch::Ok;
  auto client = drive::request::NewClient(
      {drive::request::WithTimeout(kFetchTimeout), drive::request::WithFollowRedirects(false)});
  auto resp = client->Request("GET", url);
  if (resp.Err()) {
    DLOG_ERROR(std::string("下载文档失败: ") + resp.Err()->what());
    result = Fetch::Failed;
  } else if (resp.StatusCode() != 200) {
    DLOG_ERROR("下载文档失败: HTTP " + std::to_string(resp.StatusCode()));
    result = Fetch::Failed;
  } else if (resp.ContentLength() > cap) {
    result = Fetch::TooLarge;
  } else {
    try {
      resp.WriteTo([&](const char* p, std::size_t n) {
        size += static_cast<int64_t>(n);
        if (size > cap) throw TooLarge();
        while (n > 0) {
          const ssize_t w = ::write(fd, p, n);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
          p += w;
          n -= static_cast<std::size_t>(w);
        }
      });
    } catch (const TooLarge&) {
      result = Fetch::TooLarge;
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("下载文档失败: ") + e.what());
      result = Fetch::Failed;
    }
  }
  if ((::fsync(fd) != 0 || ::close(fd) != 0) && result == Fetch::Ok) {
    DLOG_ERROR("保存文件失败: close " + path + ": " + std::strerror(errno));
    result = Fetch::WriteFailed;
  }
  return result;
}

// The temporary file is removed unless the save renamed it into place.
using utils::TempFile;

// One save: the entry, its tree and its store, its limit and how its failures are worded.
struct SaveTarget {
  ft::TreeScope scope;
  ContentStore store;
  models::Files entry;
  // The most bytes the entry may hold after the save (a personal drive's free capacity and the
  // entry's own size); libraries have no capacity.
  std::optional<int64_t> allowance;
  // How a failed save is answered: the callback's own form (personal) or the envelope (library).
  bool callback_failures;
  const char* onedrive_too_large;
};

// Fetches the edited document into a temporary file and puts it in place of the target's
// content (content_save.h); answers the callback.
void SaveDocument(router::Context& c, const SaveTarget& t, const std::string& url) {
  try {
    int64_t cap = kMaxDocumentBytes;
    if (t.allowance) cap = std::min(cap, *t.allowance);
    const bool onedrive = t.store.kind == files::stores::drivecommon::StoreKind::OneDrive;
    if (onedrive) cap = std::min(cap, drive::onedrive::kSimpleUploadLimit - 1);

    TempFile tmp{SaveTempPath(t.scope, t.entry)};
    NewContent content;
    content.file = tmp.path;
    switch (FetchDocument(url, tmp.path, cap, content.size)) {
      case Fetch::Ok:
        break;
      case Fetch::Failed:
        Reply(c, kRefused);
        return;
      case Fetch::WriteFailed:
        throw HttpError("保存文件失败");
      case Fetch::TooLarge:
        if (onedrive && cap == drive::onedrive::kSimpleUploadLimit - 1) throw HttpError(t.onedrive_too_large);
        if (t.allowance && cap == *t.allowance) throw HttpError(utils::Refusal::kNoRoom, "存储空间容量不足");
        DLOG_ERROR("下载文档失败: larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
        Reply(c, kRefused);
        return;
    }
    utils::Error err;
    content.hash = utils::FileSha1(tmp.path, &err);
    if (content.hash.empty()) {
      DLOG_ERROR("读取文档失败: " + err.value_or(""));
      Reply(c, kRefused);
      return;
    }
    SaveEntryContent(t.scope, t.store, t.entry, content, {t.onedrive_too_large});
  } catch (const HttpError& e) {
    if (t.callback_failures) {
      utils::LogFailure(e);
      Reply(c, {-1, e.msg});
      return;
    }
    if (e.http == 200 && e.status == -1) throw;
    throw HttpError(e.msg, e.detail);
  }
  Reply(c, kTaken);
}

// The personal save: the entry must be a file of the user's, on one of the user's drives.
void SavePersonal(router::Context& c, const std::string& userid, const std::string& fileid, const std::string& url) {
  const int64_t uid = ParseId(userid);
  const auto f = database::OrFail("获取文件信息失败", [&] {
    return files::tree::FindEntry(database::GetDB(), files::tree::Table::Files, fileid, uid, std::nullopt, "type='file'");
  });
  if (!f || uid == 0) throw HttpError("获取文件信息失败");
  std::optional<models::Drive> d;
  try {
    d = LoadDrive(uid, f->drive_id);
  } catch (const DatabaseError& e) {
    throw CallbackFailure("获取存储空间失败", e.what());
  }
  if (!d) throw CallbackFailure("获取存储空间失败");
  const auto& drive = *d;
  SaveTarget t{ft::TreeScope::Personal(uid, drive), ContentStore::OfDrive(drive), *f, std::nullopt, true,
               "大于4M文件暂无法编辑"};
  // The document may not take the drive past its capacity, as an upload may not.
  try {
    t.allowance = CapacityAllowance(uid, drive, *f);
  } catch (const DatabaseError& e) {
    throw CallbackFailure("保存文件失败", e.what());
  }
  SaveDocument(c, t, url);
}

// The library save: the user must hold the right to save edits in the library.
void SaveLibrary(router::Context& c, const std::string& userid, const std::string& libid, const std::string& fileid,
                 const std::string& url) {
  const auto user = getusernadgroupids(userid);
  if (!user) throw HttpError(403, 403, "您没有权限");
  const int64_t lid = ParseId(libid);
  if (!getlibauth(*user, LibAction::kSaveEdit, lid)) {
    Reply(c, kRefused);
    return;
  }
  auto& db = database::GetDB();
  std::optional<models::Library> lib;
  try {
    lib = db.Get<models::Library>("select id,uid,name,path,ployid,type from dravo_library where id=?", lid);
  } catch (const DatabaseError& e) {
    throw CallbackFailure("资料库错误", e.what());
  }
  if (!lib) throw CallbackFailure("资料库错误");
  SaveTarget t{ft::TreeScope::Library(user->id, *lib), {}, {}, std::nullopt, false, "大于4M文件无法编辑"};
  std::optional<models::Files> f;
  try {
    f = ft::GetEntry(db, t.scope, fileid);
  } catch (const DatabaseError& e) {
    throw CallbackFailure("获取文件信息失败", e.what());
  }
  if (!f || f->type != "file") throw CallbackFailure("获取文件信息失败");
  t.entry = *f;
  if (t.scope.Local()) {
    t.store.kind = files::stores::drivecommon::StoreKind::Local;
    // A library without a folder has nowhere to keep local content.
    if (t.scope.root.empty()) throw HttpError("保存文件失败", "library " + libid + " has no folder");
  } else {
    const auto info = database::OrFail("获取策略失败", [&] { return delivery::LibraryStore(*lib); });
    if (!info) throw HttpError("获取策略失败");
    // An OSS policy is known by its name, every other store by the library's kind.
    const auto policy_kind = files::stores::drivecommon::ParseStoreKind(info->type);
    t.store.kind = policy_kind == files::stores::drivecommon::StoreKind::Oss ? policy_kind
                                                                       : files::stores::drivecommon::ParseStoreKind(lib->type);
    t.store.ployid = lib->ployid;
    t.store.info = *info;
    t.scope.kind = t.store.kind;
    // Library objects are never taken over from other rows (reuse_drive 0): a save writes a new
    // object and points the row at it, so that rows sharing the old object keep their content.
  }
  SaveDocument(c, t, url);
}

}  // namespace

std::string OfficeDocumentKey(const std::string& libid, const std::string& fileid, int64_t version) {
  const std::string v = std::to_string(version);
  return v + "." + KeyMac(settings::FreshConfig()->passwordkey, libid, fileid, v);
}

bool OfficeKeyIssuedFor(const std::string& key, const std::string& libid, const std::string& fileid) {
  const auto dot = key.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 19) return false;
  const std::string version = key.substr(0, dot);
  if (!std::all_of(version.begin(), version.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return false;
  const std::string secret = settings::FreshConfig()->passwordkey;
  if (secret.empty()) return false;
  return drive::jwt::ConstantTimeEqual(key.substr(dot + 1), KeyMac(secret, libid, fileid, version));
}

void OnlyofficeSave(router::Context& c) {
  const std::string fileid = c.Query("fileid");
  const std::string libid = c.Query("libid");
  json body;
  std::string why;
  if (!c.ShouldBindJSON(body, &why) || !body.is_object()) {
    DLOG_ERROR("文档回调数据错误: " + (why.empty() ? std::string("not a JSON object") : why));
    Reply(c, {1, "", 400});
    return;
  }
  // Only a callback signed with the shared secret is taken; without a secret none is.
  const auto cfg = settings::FreshConfig();
  const std::string& secret = cfg->office.token;
  auto token = body.find("token");
  if (secret.empty()) {
    DLOG_ERROR("文档回调被拒绝: office.token is not set");
    Reply(c, kRefused);
    return;
  }
  if (token == body.end() || !token->is_string()) {
    DLOG_ERROR("文档回调被拒绝: no token");
    Reply(c, kRefused);
    return;
  }
  auto claims = drive::jwt::VerifyHmacToken(token->get<std::string>(), secret, std::time(nullptr), why);
  if (!claims) {
    DLOG_ERROR("文档回调被拒绝: " + why);
    Reply(c, kRefused);
    return;
  }
  const json& cb = *claims;
  auto status = cb.find("status");
  if (status == cb.end() || !status->is_number_integer()) {
    Reply(c, kRefused);
    return;
  }
  const auto st = status->get<int64_t>();
  if (st != 2 && st != 6) {
    Reply(c, kTaken);
    return;
  }
  std::string userid, url;
  if (auto actions = cb.find("actions");
      actions != cb.end() && actions->is_array() && !actions->empty() && actions->front().is_object()) {
    const json& first = actions->front();
    if (auto u = first.find("userid"); u != first.end() && u->is_string()) userid = u->get<std::string>();
  }
  if (auto u = cb.find("url"); u != cb.end() && u->is_string()) url = u->get<std::string>();
  if (userid.empty() || url.empty() || fileid.empty()) {
    Reply(c, kRefused);
    return;
  }
  // The signed callback names its document by key: it saves only into the entry that key was
  // issued for, so a body replayed with another "fileid" or "libid" saves nothing.
  auto key = cb.find("key");
  if (key == cb.end() || !key->is_string() || !OfficeKeyIssuedFor(key->get<std::string>(), libid, fileid)) {
    DLOG_ERROR("文档回调被拒绝: the document key was not issued for file " + fileid);
    Reply(c, kRefused);
    return;
  }
  if (!FromDocumentServer(url, cfg->office.view_url)) {
    DLOG_ERROR("文档回调被拒绝: the document address is not on the document server: " + url);
    Reply(c, kRefused);
    return;
  }
  try {
    if (libid.empty()) {
      SavePersonal(c, userid, fileid, url);
    } else {
      SaveLibrary(c, userid, libid, fileid, url);
    }
  } catch (const CallbackFailure& e) {
    utils::LogFailure(e);
    Reply(c, {-1, e.msg});
  }
}

}  // namespace dravo::controller::apis
