// The share page's road: the passcode check hands out a share access token, the page data tells
// what is shared, and four file routes list, download, preview and show thumbnails of shared
// entries. Content goes out only through bound signed links: a preview link cannot be turned into
// a download, and a preview that hands out the whole file is a download for paid shares and for
// the download limit. Downloads are counted by one conditional update, so the last free download
// of a share goes to one request only.
#include "controller/apis/share_public.h"
#include "files/access/drive.h"

#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "controller/apis/delivery/common.h"
#include "controller/apis/delivery/delivery.h"
#include "controller/user/throttle.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/cache/cache.h"
#include "drive/jwt/jwt.h"
#include "files/tree/tree.h"
#include "log/audit.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/bind.h"
#include "router/context.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

namespace {

constexpr std::int64_t kTokenLifetime = 86400;
constexpr std::int64_t kLinkLifetime = 900;
// The link of a share with a download limit: counted once, it is fetched once, soon.
constexpr std::int64_t kCountedLinkLifetime = 30;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The body of both page routes; every key is a text.
struct CkPassRequest {
  std::string passcode, shareid, browsertoken, fileid, type;
};

void from_json(const json& j, CkPassRequest& r) {
  if (!j.is_object()) throw json::type_error::create(302, "body is not a JSON object", &j);
  const std::pair<const char*, std::string*> keys[] = {{"passcode", &r.passcode},
                                                       {"shareid", &r.shareid},
                                                       {"browsertoken", &r.browsertoken},
                                                       {"fileid", &r.fileid},
                                                       {"type", &r.type}};
  for (const auto& [key, out] : keys) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) throw json::type_error::create(302, std::string(key) + " is not a text", &*it);
    *out = it->get<std::string>();
  }
}

// Wrong passcodes of a share at one client address: locked for 10 minutes from the 10th.
user::Throttle& Throttle() {
  static user::Throttle t({10, std::chrono::minutes(10), std::chrono::minutes(10), std::chrono::minutes(10)});
  return t;
}

// A share from every address together: the budget that many addresses share.
user::Throttle& ShareBudget() {
  static user::Throttle t({100, std::chrono::minutes(10), std::chrono::minutes(10), std::chrono::minutes(10)});
  return t;
}

// A new pass token: 32 lower-case hexadecimal characters from the secure random source.
std::string NewPassToken() {
  unsigned char bytes[16];
  if (!utils::SecureRandomBytes(bytes, sizeof bytes)) return "";
  return utils::HexLower(bytes, sizeof bytes);
}

std::optional<models::Share> ReadShare(const std::string& shareid) {
  try {
    return database::GetDB().Get<models::Share>("select * from dravo_share where share_id=?", shareid);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("获取分享文件失败: ") + e.what());
    return std::nullopt;
  }
}

bool Expired(const models::Share& s) { return models::ShareEnded(s, Now()); }
bool InLibrary(const models::Share& s) { return s.libid != 0; }
ft::Table TableOf(const models::Share& s) { return InLibrary(s) ? ft::Table::LibFiles : ft::Table::Files; }
const char* TableName(const models::Share& s) { return InLibrary(s) ? "dravo_libfiles" : "dravo_files"; }

bool Contained(const models::Share& s, const std::string& file_id) {
  return ft::Contains(database::GetDB(), TableOf(s), file_id, s.file_id);
}

// A paid sale stays paid while the seller's withdrawal (3) and its settlement (4) go on.
bool SaleExists(const std::string& column, const database::Value& who, std::int64_t sid) {
  try {
    return database::GetDB()
        .QueryOne("select id from dravo_sharepay where sid=? and status in (2,3,4) and " + column + "=?", sid, who)
        .has_value();
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("获取付费记录失败: ") + e.what());
    return false;
  }
}

// The visitor owns the share or has bought it: signed in by the owner's token or a buyer's, or,
// without a valid sign-in, a sale under the browser token.
bool HasPaid(router::Context& c, const models::Share& s, const std::string& browsertoken) {
  if (const auto uid = SignedInVisitor(c)) return *uid == s.uid || SaleExists("uid", *uid, s.id);
  return !browsertoken.empty() && SaleExists("browserid", browsertoken, s.id);
}

bool LimitReached(const models::Share& s) { return s.downlimit > 0 && s.hasdown >= s.downlimit; }

// Counts one download when the limit allows it, in one statement; false when the limit is
// reached. A failing statement counts nothing and lets only shares without a limit through.
bool CountDownload(const models::Share& s) {
  try {
    return database::GetDB()
               .Exec("update dravo_share set hasdown=hasdown+1 where id=? and (downlimit<=0 or hasdown<downlimit)",
                     s.id)
               .affected > 0;
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("更新下载次数失败: ") + e.what());
    return s.downlimit <= 0;
  }
}

// What a file route checks besides the share's existence, validity and link kind.
struct Steps {
  bool preview = false;  // the share must allow previews
  bool limit = false;    // the download limit is checked
  bool paid = false;     // a paid share must have been bought
  int token_status = -1;  // the status of a refused passcode link
};

// The share of a file route after the checks of `steps`, in order.
models::Share Admit(router::Context& c, const Steps& steps) {
  auto s = ReadShare(c.Param("shareid"));
  if (!s) throw HttpError("获取分享文件失败");
  if (Expired(*s)) throw HttpError("分享已过期");
  if (s->linkshare == 0) throw HttpError("分享文件错误");
  if (steps.preview && s->canpreview != 1) throw HttpError("该分享不允许预览");
  if (steps.limit && LimitReached(*s)) throw HttpError("超过下载次数");
  if (s->linkshare == 1 && !sharetoken::Admits(c.Query("authtoken"), c.Query("passcode"), s->id))
    throw HttpError(200, steps.token_status, "没有权限");
  if (steps.paid && PaidShare(*s) && !HasPaid(c, *s, c.Query("authtoken")))
    throw HttpError(200, 2, "您没有购买该资源");
  return *s;
}

std::optional<models::Files> ReadItem(const models::Share& s, const std::string& file_id, const std::string& columns) {
  try {
    return database::GetDB().Get<models::Files>(
        "select " + columns + " from " + TableName(s) + " where file_id=?", file_id);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("获取文件失败: ") + e.what());
    return std::nullopt;
  }
}

// The storage of a shared item for the thumbnail service.
delivery::drivecommon::DriveInfo StoreOf(const models::Share& s, const models::Files& item) {
  if (!InLibrary(s)) {
    auto drive = files::access::LoadDrive(item.uid, item.drive_id);
    if (!drive) throw HttpError("获取存储空间失败");
    return delivery::drivecommon::ToDriveInfo(*drive);
  }
  auto lib = database::GetDB().Get<models::Library>("select id,path,ployid,type from dravo_library where id=?",
                                                    item.libid);
  if (!lib) throw HttpError("获取资料库失败");
  auto store = delivery::LibraryStore(*lib);
  if (!store) throw HttpError("获取策略失败");
  return *store;
}

// Asks the thumbnail service for a rendition of `item` and sends it.
void SendThumb(router::Context& c, const models::Share& s, const models::Files& item, int size, const char* leixing) {
  delivery::drivecommon::DriveInfo store;
  database::OrFail(InLibrary(s) ? "获取资料库失败" : "获取存储空间失败", [&] { store = StoreOf(s, item); });
  delivery::ThumbJob job;
  job.fields.Type = InLibrary(s) ? "libfile" : "file";
  job.fields.Size = {size, size};
  job.fields.Info = delivery::drivecommon::ToFileInfo(item);
  job.fields.Leixing = leixing;
  job.id = item.id;
  job.uid = item.uid;
  job.path = item.path;
  drive::response::ContentResponse answer;
  try {
    answer = delivery::Getthumb(drive::request::Context().WithBaseURL(delivery::SiteBase(c)), job, store);
  } catch (const std::exception& e) {
    throw HttpError("failed", std::string("share rendition of ") + item.file_id + ": " + e.what());
  }
  delivery::SendRendition(c, answer);
}

// The signed link of a shared item (its use bound into the signature); one that is used once
// and soon when the share has a download limit.
std::string ItemLink(router::Context& c, const models::Share& s, const std::string& tail) {
  try {
    const std::string link = std::string(InLibrary(s) ? "/getlibfile/" : "/getfile/") + tail;
    if (s.downlimit > 0) return delivery::SignedOnceLink(c, link, kCountedLinkLifetime);
    return delivery::SignedLink(c, link, kLinkLifetime, true);
  } catch (const std::exception& e) {
    // A store that cannot keep a counted link's entry is the server's failure (503).
    if (utils::ServerFailure(e)) throw;
    throw HttpError("获取文件失败", std::string("share link: ") + e.what());
  }
}

// Every file below `folder` (depth first, a sub-folder's files before the siblings that follow
// it), with its path relative to the folder.
void WalkFiles(const models::Share& s, const models::Files& folder, const std::string& parent, int depth,
               json& out) {
  if (depth > 256) throw DatabaseError("folder nesting too deep");
  const bool lib = InLibrary(s);
  const auto children = database::GetDB().Select<models::Files>(
      std::string("select file_id,name,path,type from ") + TableName(s) + " where p_file_id=? and status=1 and " +
          (lib ? "libid=?" : "uid=?"),
      parent, lib ? folder.libid : folder.uid);
  for (const auto& child : children) {
    if (child.type == "folder") {
      WalkFiles(s, folder, child.file_id, depth + 1, out);
      continue;
    }
    out.push_back({{"shareid", s.share_id},
                   {"fileid", child.file_id},
                   {"name", child.name},
                   {"path", ft::ReplacePrefix(child.path, folder.path, "")}});
  }
}

}  // namespace

std::optional<std::int64_t> SignedInVisitor(router::Context& c) {
  auto mw = drive::jwt::Standard("header:Authorization,query:token,cookie:token");
  const drive::jwt::Identity who = mw.CheckToken(c);
  if (!who.ok || !drive::jwt::TokenStillValid(who.id, who.device)) return std::nullopt;
  try {
    std::size_t used = 0;
    const std::int64_t uid = std::stoll(who.id, &used);
    if (used != who.id.size() || uid < 1) return std::nullopt;
    return uid;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool PaidShare(const models::Share& s) { return s.paydownload == 1 && s.amount > 0; }

namespace sharetoken {

std::string Key(const std::string& browsertoken) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(browsertoken.data(), browsertoken.size(), md, &n, EVP_sha256(), nullptr);
  return "sharepass_" + utils::HexLower(md, n);
}

bool Admits(const std::string& browsertoken, const std::string& passtoken, std::int64_t share_id) {
  if (browsertoken.empty() || passtoken.empty()) return false;
  auto value = drive::cache::Find(Key(browsertoken));
  if (!value) return false;
  const json entry = json::parse(*value, nullptr, false);
  if (!entry.is_object()) return false;
  const auto pass = entry.find("passtoken"), sid = entry.find("sid");
  if (pass == entry.end() || sid == entry.end() || !pass->is_string() || !sid->is_string()) return false;
  return drive::jwt::ConstantTimeEqual(pass->get<std::string>(), passtoken) &&
         sid->get<std::string>() == std::to_string(share_id);
}

}  // namespace sharetoken

void CheckSharePasscode(router::Context& c) {
  const auto req = router::BindStrict<CkPassRequest>(c);
  if (req.browsertoken.empty()) throw HttpError("浏览器指纹错误");
  std::string throttle_key = req.shareid;
  throttle_key += '\0';
  throttle_key += c.ClientIP();
  user::Attempt at_address, on_share;
  if (!at_address.Take(Throttle(), throttle_key) || !on_share.Take(ShareBudget(), req.shareid))
    throw HttpError("提取码错误次数过多，请10分钟后再试");

  // A database that cannot answer fails the check as the server's failure: no wrong code is
  // told and no guess counted.
  const std::optional<database::Row> row = database::OrFail("密码错误或信息不存在", [&] {
    return database::GetDB().QueryOne(
        "select id,passcode from dravo_share where share_id=? and " + models::ShareLiveSql(), req.shareid, Now());
  });
  // The passcode is compared here, byte for byte, whatever the database's collation.
  if (!row || !drive::jwt::ConstantTimeEqual(row->Text("passcode"), req.passcode)) {
    at_address.Wrong();
    on_share.Wrong();
    log::CredentialFailure("passcode", req.shareid, c.ClientIP());
    throw HttpError("密码错误或信息不存在");
  }
  const std::string passtoken = NewPassToken();
  if (passtoken.empty()) {
    throw HttpError("生成临时密码错误", "the secure random source failed");
  }
  const json entry = {{"passtoken", passtoken}, {"sid", std::to_string(row->Int("id"))}};
  drive::cache::Put(sharetoken::Key(req.browsertoken), entry.dump(), std::chrono::seconds(kTokenLifetime));
  c.JSON(200, {{"status", 1}, {"msg", "校验成功"}, {"authtoken", passtoken}});
}

void GetFrontShareInfo(router::Context& c) {
  const auto req = router::BindStrict<CkPassRequest>(c);
  auto s = ReadShare(req.shareid);
  if (!s) throw HttpError("获取分享文件失败");
  if (Expired(*s)) throw HttpError(200, -3, "分享已过期");
  auto item = ReadItem(*s, s->file_id, "*");
  if (!item || item->status != 1) throw HttpError("获取文件失败");
  auto owner = database::OrFail(200, -2, "获取分享者名称失败", [&] {
    return database::GetDB().QueryOne("select username from dravo_users where id=?", s->uid);
  });
  if (!owner) throw HttpError(200, -2, "获取分享者名称失败");
  std::string drivetype = "local";
  if (!InLibrary(*s)) {
    std::optional<models::Drive> drive;
    database::OrFail("获取存储空间失败", [&] { drive = files::access::LoadDrive(s->uid, s->drive_id); });
    if (!drive) throw HttpError("获取存储空间失败");
    drivetype = drive->type;
  }
  json data = {{"name", item->name},
               {"starttime", s->sharetime},
               {"endtime", s->endtime},
               {"username", owner->Text("username")},
               {"size", item->size},
               {"drivetype", drivetype},
               {"libid", std::to_string(s->libid)}};
  if (s->linkshare == 1 && !sharetoken::Admits(req.browsertoken, req.passcode, s->id)) {
    c.Envelope(2, "提取码过期", data);
    return;
  }
  if (s->linkshare != 1 && s->linkshare != 2) throw HttpError("分享文件错误");
  data.update({{"type", item->type},
               {"category", item->category},
               {"file_extension", item->file_extension},
               {"file_id", item->file_id},
               {"paydownload", s->paydownload},
               {"amount", s->amount},
               {"haspay", HasPaid(c, *s, req.browsertoken)},
               {"canpreview", s->canpreview}});
  if (!req.fileid.empty() && !Contained(*s, req.fileid)) throw HttpError("获取分享文件失败");
  if (item->type == "folder") {
    const std::string folder = req.fileid.empty() ? s->file_id : req.fileid;
    json list = json::array();
    database::OrFail("获取分享文件失败", [&] {
      for (const auto& f : database::GetDB().Select<models::Files>(
               std::string("select file_id,name,size,updatetime,type,category,p_file_id,file_extension,thumbnail "
                           "from ") +
                   TableName(*s) + " where p_file_id=? and status=1" + (req.type == "folder" ? " and type='folder'" : "") +
                   " order by type desc, name asc",
               folder))
        list.push_back(f);
    });
    data["filelist"] = std::move(list);
  }
  try {
    database::GetDB().Exec("update dravo_share set hasview=hasview+1 where id=?", s->id);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("更新访问次数失败: ") + e.what());
  }
  c.Envelope(1, "获取成功", data);
}

void ShareFilePreDown(router::Context& c) {
  const auto s = Admit(c, {.limit = true, .paid = true});
  const std::string asked = c.Param("fileid").empty() ? s.file_id : c.Param("fileid");
  if (!Contained(s, asked)) throw HttpError("获取分享文件失败");
  const bool lib = InLibrary(s);
  auto item = ReadItem(s, asked,
                       lib ? "file_id,libid,path,file_extension,uid,type,name,size"
                           : "file_id,drive_id,path,file_extension,uid,type,name,size,object,content_hash");
  if (!item) throw HttpError("获取文件失败");
  database::OrFail(lib ? "获取资料库失败" : "获取存储空间失败", [&] {
    if (!lib) {
      if (!files::access::LoadDrive(item->uid, item->drive_id)) throw HttpError("获取存储空间失败");
    } else if (!database::GetDB().QueryOne("select id,path from dravo_library where id=?", s.libid)) {
      throw HttpError("获取资料库失败");
    }
  });
  if (item->type != "folder") {
    c.Envelope(1, "文件", "file");
    return;
  }
  json entries = json::array();
  database::OrFail("获取失败", [&] { WalkFiles(s, *item, item->file_id, 0, entries); });
  c.Envelope(1, "文件夹", entries);
}

void ShareFileDown(router::Context& c) {
  const auto s = Admit(c, {.limit = true, .paid = true});
  const std::string target = c.Param("fileid").empty() ? s.file_id : c.Param("fileid");
  // Counted before the target is checked, as every download request is; the limit is tested
  // again in the same statement, so parallel requests cannot both take the last download.
  if (!CountDownload(s)) throw HttpError("超过下载次数");
  if (!Contained(s, target)) throw HttpError("获取分享文件失败");
  if (InLibrary(s) && !ReadItem(s, target, "file_id")) throw HttpError("获取文件失败");
  c.Redirect(302, ItemLink(c, s, delivery::PathSegment(target) + "?type=download"));
}

void ShareFileView(router::Context& c) {
  const auto s = Admit(c, {.preview = true, .token_status = 2});
  const std::string file_id = c.Param("fileid");
  if (!Contained(s, file_id)) throw HttpError("获取分享文件失败");
  auto item = ReadItem(s, file_id,
                       std::string("id,file_id,uid,name,") + (InLibrary(s) ? "libid" : "drive_id") +
                           ",content_hash,object,category,file_extension,path,size,url");
  if (!item) throw HttpError("获取文件失败");
  const bool office = c.Query("type") == "office";
  static const std::vector<std::string> shown = {"gif", "png", "jpeg", "bmp", "webp", "icon", "jpg", "svg"};
  if (!office && item->category == "images" && item->url != "unsupport" &&
      (item->size > 2097152 || !utils::InExtensionList(shown, item->name))) {
    SendThumb(c, s, *item, 1200, "view");
    return;
  }
  // What follows hands out the whole file: it is a download for paid shares and for the limit.
  if (PaidShare(s) && !HasPaid(c, s, c.Query("authtoken"))) throw HttpError(200, 2, "您没有购买该资源");
  if (!CountDownload(s)) throw HttpError("超过下载次数");
  const std::string link =
      ItemLink(c, s, delivery::PathSegment(file_id) + "/" + delivery::PathSegment(item->name));
  if (office) {
    std::string to = delivery::SiteBase(c) + "/officesharepreview?fileid=" + router::QueryEscape(file_id) +
                     "&file=" + router::QueryEscape(drive::jwt::Base64UrlEncode(link));
    if (InLibrary(s)) to += "&libid=" + std::to_string(item->libid);
    to += "&v=" + router::QueryEscape(utils::RandString(5));
    c.Redirect(302, to);
    return;
  }
  c.Redirect(302, link);
}

void ShareFileThumb(router::Context& c) {
  const auto s = Admit(c, {.token_status = 2});
  const std::string file_id = c.Param("fileid");
  if (!Contained(s, file_id)) throw HttpError("获取分享文件失败");
  auto item = ReadItem(s, file_id,
                       std::string("id,file_id,uid,name,") + (InLibrary(s) ? "libid" : "drive_id") +
                           ",content_hash,object,category,file_extension,path,size,thumbnail");
  if (!item) throw HttpError("获取文件失败");
  if (item->thumbnail == "unsupport") throw HttpError("no thumbnail");
  SendThumb(c, s, *item, 300, "thumb");
}

}  // namespace dravo::controller::apis
