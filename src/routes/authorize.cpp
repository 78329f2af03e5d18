#include "routes/authorize.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/bapis/common_req.h"
#include "controller/user/rules.h"
#include "controller/user/throttle.h"
#include "database/database.h"
#include "drive/jwt/jwt.h"
#include "files/tree/tree.h"
#include "log/audit.h"
#include "log/logger.h"
#include "settings/config.h"
#include "utils/utils.h"

namespace dravo::routes {

namespace {

constexpr std::array<std::string_view, 9> kReadonly = {
    "api/file/list", "api/file/get",  "api/file/getshare", "api/file/getpubliclink",   "api/file/down",
    "api/file/thumb", "api/file/view", "api/file/getusedcapacity", "api/file/getauth"};

constexpr std::array<std::string_view, 17> kNodelete = {
    "api/file/list",          "api/file/get",          "api/file/create",         "api/file/getshare",
    "api/file/getpubliclink", "api/file/setfavorite",  "api/file/addnewfile",     "api/file/rename",
    "api/file/down",          "api/file/thumb",        "api/file/getpublicgroup", "api/file/getpublicuserlist",
    "api/file/setshare",      "api/file/view",         "api/file/saveeditor",     "api/file/getusedcapacity",
    "api/file/getauth"};

// Routes of the files group that act on the owner's whole drive or account rather than on
// entries, and the listings that read the whole drive (search, favourites, shares): never open
// to a project token.
constexpr std::array<std::string_view, 14> kOwnerOnly = {
    "api/file/addwebdav",      "api/file/delwebdav",      "api/file/changewebdavpass", "api/file/getwebdavlist",
    "api/file/cleartrash",     "api/file/changedriveinfo", "api/file/prepay",           "api/file/repayorder",
    "api/file/cancelpayorder", "api/file/checkcdkey",      "api/file/search",           "api/file/favlist",
    "api/file/sharelist",      "api/file/appsharelist"};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ParsePositive(const std::string& s, std::int64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && out >= 1;
}

// The project folder a delegated token names: the query first, else the JSON body's member
// (the body is kept for the handler to bind again).
std::optional<std::string> ProjectFolder(router::Context& ctx) {
  if (auto q = ctx.QueryValue("projectfileid"); q && !q->empty()) return q;
  auto bytes = ctx.BodyBytes();
  if (!bytes) return std::nullopt;
  nlohmann::json body;
  if (!router::ParseBoundedJSON(*bytes, body) || !body.is_object()) return std::nullopt;
  auto it = body.find("projectfileid");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A partner's request refused before its handler; `why` is logged, never sent.
[[noreturn]] void PartnerRefuse(router::Context& ctx, const std::string& msg, const char* why) {
  ctx.SetHeader("WWW-Authenticate", "JWT realm=DRAVO");
  throw utils::HttpError(401, 401, msg, why);
}

// Wrong partner keys and signatures from one address: locked 30 s after 20, doubling up to 15 min.
controller::user::Throttle& PartnerGuesses() {
  static controller::user::Throttle t(
      {20, std::chrono::seconds(30), std::chrono::minutes(15), std::chrono::minutes(30)}, "partner");
  return t;
}

// How far the partner's "date" may lie from the server's clock: a signature opens the partner
// routes only this long around the moment it names.
constexpr std::int64_t kSignWindow = 300;

// The keys under which requests name entries of the tree, and share links (whose entry counts).
constexpr std::array<std::string_view, 8> kEntryKeys = {"fileid",  "fileids",    "file_id",  "file_ids",
                                                        "p_file_id", "pfileid", "to_file_id", "tofileid"};
constexpr std::array<std::string_view, 2> kShareKeys = {"shareid", "shareids"};

void AddTexts(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (item.is_string()) out.push_back(item.get<std::string>());
  }
}

// Every value the request carries under one of `keys`: query, JSON body and route parameters.
std::vector<std::string> NamedValues(router::Context& ctx, const nlohmann::json* body, const auto& keys) {
  std::vector<std::string> out;
  for (auto key : keys) {
    if (auto q = ctx.QueryValue(key)) out.push_back(*q);
    if (std::string p = ctx.Param(key); !p.empty()) out.push_back(p);
    if (body && body->is_object())
      if (auto it = body->find(std::string(key)); it != body->end()) AddTexts(*it, out);
  }
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return out;
}

// A project token acts as the folder's owner, but only inside the project: the project must be a
// live folder of the owner, and every entry the request names (and the entry of every share link
// it names) must lie in that folder's subtree. Anything else is refused with HTTP 403.
void ConfineToProject(router::Context& ctx, std::int64_t owner, const std::string& project) {
  namespace ft = files::tree;
  auto& db = database::GetDB();
  const utils::HttpError refused(403, 403, "您没有权限");
  if (!ft::FindEntry(db, ft::Table::Files, project, owner, 1, "type='folder'")) throw refused;
  nlohmann::json body;
  bool has_body = false;
  if (auto bytes = ctx.BodyBytes(); bytes && !bytes->empty()) has_body = router::ParseBoundedJSON(*bytes, body);
  const nlohmann::json* b = has_body ? &body : nullptr;
  std::vector<std::string> entries = NamedValues(ctx, b, kEntryKeys);
  // The listing that names no folder lists the drive's top, and one by category the whole drive;
  // so does the folder tree that names none.
  const std::string key = RequestKey(ctx.Path());
  const bool no_folder = NamedValues(ctx, b, std::array<std::string_view, 1>{"p_file_id"}).empty();
  if (key == "api/file/list" && (no_folder || !NamedValues(ctx, b, std::array<std::string_view, 1>{"category"}).empty()))
    entries.push_back("root");
  if (key == "api/file/getfolderlist" && no_folder) entries.push_back("root");
  for (const auto& shareid : NamedValues(ctx, b, kShareKeys)) {
    auto row = db.QueryOne("select file_id from dravo_share where uid=? and share_id=?", owner, shareid);
    if (row) entries.push_back(row->Text("file_id"));
  }
  for (const auto& id : entries)
    if (!ft::Contains(db, ft::Table::Files, id, project)) throw refused;
}

}  // namespace

std::string RequestKey(std::string_view path) {
  std::string lower = Lower(path);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = lower.find('/', start);
    parts.push_back(lower.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() <= 2) return parts.size() > 1 ? parts[1] : "";
  if (parts.size() == 3) return parts[2].empty() ? parts[1] : parts[1] + "/" + parts[2];
  std::string key = parts[1] + "/" + parts[2];
  if (!parts[3].empty()) key += "/" + parts[3];
  return key;
}

bool UserAuthorizator(const std::string& userid, router::Context& ctx) {
  std::int64_t uid = 0;
  if (!ParsePositive(userid, uid)) return false;
  std::string fzid = ctx.GetString("fzid");
  if (fzid.empty() || fzid == userid) return true;
  auto folder = ProjectFolder(ctx);
  if (!folder) return false;
  std::string auth;
  try {
    auto row = database::GetDB().QueryOne("select auth from dravo_auth_folder where uid=? and fileid=?",
                                                      uid, *folder);
    if (!row) return false;
    auth = row->Text("auth");
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("project grant lookup: ") + e.what());
    return false;
  }
  std::string key = RequestKey(ctx.Path());
  // A project grant is about files: the owner's account, devices, chats and settings stay the
  // owner's, and so do the drive-wide changes no entry names.
  if (key.rfind("api/file/", 0) != 0) return false;
  if (std::find(kOwnerOnly.begin(), kOwnerOnly.end(), key) != kOwnerOnly.end()) return false;
  if (auth == "readonly" && std::find(kReadonly.begin(), kReadonly.end(), key) == kReadonly.end()) return false;
  if (auth == "nodelete" && std::find(kNodelete.begin(), kNodelete.end(), key) == kNodelete.end()) return false;
  std::int64_t owner = 0;
  if (!ParsePositive(fzid, owner)) return false;
  try {
    ConfineToProject(ctx, owner, *folder);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("project confinement: ") + e.what());
    return false;
  }
  ctx.Set("userID", fzid);
  return true;
}

bool AdminAuthorizator(const std::string& userid, router::Context& ctx) {
  std::string path = Lower(ctx.Path());
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::int64_t uid = 0;
  auto [ptr, ec] = std::from_chars(userid.data(), userid.data() + userid.size(), uid);
  if (ec != std::errc() || ptr != userid.data() + userid.size()) uid = 0;
  return controller::user::CheckAuth(uid, path);
}

bool AdminKeyAuthorizator(const std::string& userid, router::Context& ctx) {
  std::int64_t uid = 0;
  auto [ptr, ec] = std::from_chars(userid.data(), userid.data() + userid.size(), uid);
  if (ec != std::errc() || ptr != userid.data() + userid.size()) uid = 0;
  return controller::user::CheckAuth(uid, RequestKey(ctx.Path()));
}

router::Handler ThirdAppMiddlewareFunc() {
  return [](router::Context& ctx) {
    std::string error;
    auto sign = drive::jwt::LookupToken(ctx, "query:sign,cookie:sign,header:Authorization", "Bearer", error);
    if (!sign) return PartnerRefuse(ctx, error, "parse token error");
    nlohmann::json body;
    controller::bapis::CommonReq req;
    // A body that does not bind is one more refusal of the partner: 401 with the realm, like
    // the others, not the 400 of a handler's binding.
    bool bound = ctx.ShouldBindJSON(body);
    if (bound) {
      try {
        req = body.get<controller::bapis::CommonReq>();
      } catch (const nlohmann::json::exception&) {
        bound = false;
      }
    }
    if (!bound) return PartnerRefuse(ctx, "参数错误", "post fields error");
    if (req.keyid.empty()) return PartnerRefuse(ctx, "缺少Keyid", "no keyid");
    if (req.date <= 0) return PartnerRefuse(ctx, "缺少date参数", "no date fields");
    auto cfg = settings::GetConfig();
    // Without both a key id and a secret there is no application: an empty secret would make
    // the signature something anyone can compute.
    if (cfg.thirdapp.keyid.empty() || cfg.thirdapp.keysecret.empty())
      return PartnerRefuse(ctx, "获取应用错误", "no partner application configured");
    // Guesses at the application's key and signature are reserved per address before they are
    // judged, like those at a password.
    controller::user::Attempt attempt;
    if (!attempt.Take(PartnerGuesses(), ctx.ClientIP()))
      return PartnerRefuse(ctx, controller::user::kThrottledMessage, "too many wrong signatures");
    if (req.keyid != cfg.thirdapp.keyid) {
      attempt.Wrong();
      log::CredentialFailure("partner", req.keyid, ctx.ClientIP());
      return PartnerRefuse(ctx, "获取应用错误", "apps keyid error");
    }
    std::string expected = utils::Sha1s(cfg.thirdapp.keyid + cfg.thirdapp.keysecret + std::to_string(req.date));
    if (!drive::jwt::ConstantTimeEqual(expected, *sign)) {
      attempt.Wrong();
      log::CredentialFailure("partner", req.keyid, ctx.ClientIP());
      return PartnerRefuse(ctx, "Sign错误", "sign error");
    }
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (req.date < now - kSignWindow || req.date > now + kSignWindow)
      return PartnerRefuse(ctx, "Sign错误", "sign date outside the window");
    ctx.Set("thirdapp", cfg.thirdapp);
    ctx.Set("postreq", req);
  };
}

}  // namespace dravo::routes
