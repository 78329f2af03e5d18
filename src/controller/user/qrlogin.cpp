#include "controller/user/qrlogin.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

#include "controller/user/common.h"
#include "controller/user/session.h"
#include "drive/cache/cache.h"
#include "drive/jwt/jwt.h"
#include "drive/twofa/twofa.h"
#include "log/logger.h"
#include "router/context.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;

constexpr std::chrono::seconds kLifetime{60};
constexpr const char* kLookup = "header:Authorization,query:token,cookie:token,param:token";

// Pending entries live under a fixed prefix, and a code is a short printable word: whatever a
// browser sends as its code can name no other cache entry.
std::string EntryKey(const std::string& code) { return "qrlogin:" + code; }

bool CodeAcceptable(const std::string& code) {
  if (code.empty() || code.size() > 64) return false;
  for (unsigned char ch : code) {
    if (ch <= 0x20 || ch >= 0x7f) return false;
  }
  return true;
}

std::optional<nlohmann::json> ReadEntry(const std::string& code) {
  auto v = drive::cache::Find(EntryKey(code));
  if (!v) return std::nullopt;
  auto j = nlohmann::json::parse(*v, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

void WriteEntry(const std::string& code, const nlohmann::json& entry) {
  drive::cache::Put(EntryKey(code), entry.dump(), kLifetime);
}

std::string Field(const nlohmann::json& entry, const char* key) { return Text(entry, key); }

// The body of the three routes: a JSON object of texts, "参数错误" with HTTP 400 otherwise.
nlohmann::json ReadBody(router::Context& c) { return BindTextMap(c, "参数错误", BodyFault::kBodyStatus); }

}  // namespace

void GetLoginQrcoe(router::Context& c) {
  auto body = ReadBody(c);
  const std::string code = Text(body, "code");
  if (!CodeAcceptable(code)) throw HttpError("参数错误");
  const std::string deviceid = Text(body, "deviceid");
  // A code already pending for another device stays that device's: a second browser that saw
  // the code cannot put itself in its place before the phone confirms.
  if (auto old = ReadEntry(code); old && Field(*old, "deviceid") != deviceid) throw HttpError("参数错误");
  nlohmann::json entry = {{"devicearch", Text(body, "devicearch")},
                          {"deviceid", deviceid},
                          {"devicename", Text(body, "devicename")},
                          {"uid", ""},
                          {"fzid", ""}};
  WriteEntry(code, entry);
  std::string image = drive::twofa::QrPngDataURL("qrlogin_" + code, 200);
  if (image.empty()) throw HttpError("生成二维码失败");
  c.JSON(200, {{"status", 1}, {"data", image}});
}

void AppQrLogin(router::Context& c) {
  auto mw = drive::jwt::Standard(kLookup);
  auto who = mw.CheckToken(c);
  std::string lookup_error, kind;
  drive::jwt::LookupToken(c, kLookup, "Bearer", lookup_error, &kind);
  // The confirmation signs another browser into this account: a cookie that a page of another
  // site made this browser send proves nothing.
  if (!who.ok || (kind == "cookie" && drive::jwt::FromAnotherSite(c)) ||
      !drive::jwt::TokenStillValid(who.id, who.device)) {
    throw HttpError("登陆状态错误");
  }
  auto body = ReadBody(c);
  const std::string code = Text(body, "code");
  if (!CodeAcceptable(code)) throw HttpError("参数错误");
  auto entry = ReadEntry(code);
  if (!entry) throw HttpError("二维码过期", "二维码过期: " + code);
  (*entry)["uid"] = who.id;
  (*entry)["fzid"] = who.fzid;
  WriteEntry(code, *entry);
  c.Envelope(1, "成功");
}

void CheckLoginQrcoe(router::Context& c) {
  auto body = ReadBody(c);
  const std::string code = Text(body, "code"), deviceid = Text(body, "deviceid");
  if (code.empty() || deviceid.empty()) throw HttpError("参数错误");
  std::optional<nlohmann::json> entry;
  if (CodeAcceptable(code)) entry = ReadEntry(code);
  if (!entry) throw HttpError(200, 2, "二维码错误", "二维码错误: 无此二维码");
  if (Field(*entry, "deviceid") != deviceid) throw HttpError(200, 2, "登陆失败");
  const std::string uid = Field(*entry, "uid");
  if (uid.empty()) {
    c.JSON(200, {{"status", 1}, {"data", "1"}});
    return;
  }
  // Taken before the token is made: the entry yields one token only, even to two polls at once.
  if (!drive::cache::Spend(EntryKey(code))) throw HttpError(200, 2, "二维码错误");
  auto mw = drive::jwt::Standard(kLookup);
  auto t = mw.TokenGenerator(uid, Field(*entry, "fzid"), deviceid);
  if (!t.error.empty()) {
    DLOG_ERROR("获取Token失败: " + t.error);
    c.JSON(200, {{"code", -1}, {"message", "获取Token失败"}});
    return;
  }
  int64_t id = 0;
  try {
    id = std::stoll(uid);
  } catch (...) {
  }
  if (id > 0) BindDevice(id, deviceid, Text(body, "devicename"), Text(body, "devicearch"));
  c.JSON(200, {{"status", 1}, {"data", t.token}});
}

}  // namespace dravo::controller::user
