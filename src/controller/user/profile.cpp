/*
 * Lets a signed-in user change payout details, password and picture, and hands out image captchas.
 * The first two take two requests: SendAuthEmailCode mails a code to the account's stored address,
 * then SetBankFields or ChangeAuthPassword checks it, makes the change and only then removes it.
 * Both steps load the account through ReadActive, which refuses disabled users. UploadAvatar works
 * without a code and keeps the picture on disk and its path in the user's row in step.
 */
#include "controller/user/profile.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "controller/user/captcha.h"
#include "controller/user/common.h"
#include "controller/user/directory.h"
#include "controller/user/emailcode.h"
#include "controller/user/password.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/twofa/twofa.h"
#include "log/logger.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;

struct Account {
  int64_t id = 0;
  std::string email, username;
};

// Throws rather than returning an empty account, so callers use the result without a test. A
// session may outlive the account's active status, which is why it is read again on each request.
Account ReadActive(int64_t uid) {
  auto row = database::OrFail("信息错误", [&] {
    return database::GetDB().QueryOne("select id,email,mobile,username from dravo_users where id=? and status=1", uid);
  });
  if (row) return {row->Int("id"), row->Text("email"), row->Text("username")};
  throw HttpError("信息错误", "用户不存在或禁用 " + std::to_string(uid));
}

// The image kind of a picture by its first bytes, as the extension we store it under; "" for
// anything that is not a PNG, JPEG, GIF or WebP picture.
std::string ImageExtension(std::string_view b) {
  // Each test checks the length first, so a short upload falls through to "". In a WebP file,
  // bytes 4 to 7 hold the size and differ between pictures; only "RIFF" at 0 and "WEBP" at 8 are
  // compared, which takes 12 bytes.
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ".png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ".jpg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return ".gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ".webp";
  return {};
}

}  // namespace

void SendAuthEmailCode(router::Context& c) {
  nlohmann::json body;
  body = BindTextMap(c, "参数错误", BodyFault::kBodyStatus);
  Account a = ReadActive(UserID(c));
  const std::string kind = Text(body, "leixing");
  std::string subject;
  if (kind == "setbank") {
    if (!settings::GetConfig().fee_sharing) throw HttpError("暂无权限");
    subject = "设置提现账户邮箱验证";
  } else if (kind == "changepass") {
    subject = "修改密码";
  } else {
    throw HttpError("请选择验证码类型");
  }
  // The address comes from the account's row, not from the request, so the code reaches the
  // mailbox that the later check is made against.
  emailcode::Send(a.email, kind, subject);
  c.Envelope(1, "验证码发送成功，有效期10分钟");
}

void SetBankFields(router::Context& c) {
  nlohmann::json body;
  body = BindTextMap(c, "参数错误", BodyFault::kBodyStatus);
  Account a = ReadActive(UserID(c));
  if (!emailcode::Check(a.email, Text(body, "code"))) throw HttpError("验证码错误");
  database::OrFail("设置错误", [&] {
    database::GetDB().Exec("update dravo_users set bankname=?,account=? where id=?", Text(body, "bankname"),
                           Text(body, "account"), a.id);
  });
  // The code is spent only after the update: if the write fails, the user can try again with the
  // same one.
  emailcode::Remove(a.email);
  c.Envelope(1, "设置成功");
}

void ChangeAuthPassword(router::Context& c) {
  nlohmann::json body;
  body = BindTextMap(c, "数据提交错误", BodyFault::kBodyStatus);
  const std::string code = Text(body, "code"), password = Text(body, "password");
  if (code.empty() || password.empty() || Text(body, "repassword").empty()) throw HttpError("信息不能有空");
  if (password != Text(body, "repassword")) throw HttpError("两次密码输入不一致");
  Account a = ReadActive(UserID(c));
  if (!emailcode::Check(a.email, code)) throw HttpError("验证码错误");
  if (a.username == "demo") throw HttpError("预览用户不支持修改密码");
  // Every other device signs in again with the new password; this one stays signed in.
  ChangeAccountPassword(settings::GetConfig(),
                        {.uid = a.id, .md5 = password, .signed_in = SignedIn::kThisDevice, .device = c.GetString("device")});
  emailcode::Remove(a.email);
  c.Envelope(1, "修改密码成功");
}

void UploadAvatar(router::Context& c) {
  // Refusals of the upload answer HTTP 203.
  auto bytes = c.BodyBytes(kAvatarLimit);
  if (!bytes) {
    throw HttpError(203, -1, "文件错误", "头像读取失败: 无法读取或超过大小限制");
  }
  // Only pictures are kept, under the extension of what they really are.
  const std::string ext = ImageExtension(*bytes);
  if (ext.empty()) throw HttpError(203, -1, "文件错误");
  const int64_t uid = UserID(c);
  auto row = database::OrFail(203, -1, "信息错误",
                              [&] { return database::GetDB().QueryOne("select avatar from dravo_users where id=?", uid); });
  if (!row) throw HttpError(203, -1, "信息错误");
  // Read before the update overwrites it, since the old file can be deleted only once its path is
  // known.
  const std::string previous = row->Text("avatar");
  utils::Error id_err;
  const std::string id = utils::GetUUID(utils::RandInt64(1, 1023), &id_err);
  // The id keeps names apart within a day's uploads; with an empty one they would collide on the
  // same file.
  if (id.empty()) throw HttpError(203, -1, "文件错误");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0: with 124, 2 and day 5 the path becomes
  // "/avatar/2024-3/5-ID.png", without padding zeros.
  const std::string folder =
      "/avatar/" + std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1);
  const std::string rel = folder + "/" + std::to_string(tm.tm_mday) + "-" + id + ext;
  auto cfg = settings::GetConfig();
  const std::filesystem::path dir = cfg.thumbpath + folder;
  const std::filesystem::path full = cfg.thumbpath + rel;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    throw HttpError(203, -1, "创建文件夹失败", "创建头像目录失败: " + ec.message());
  }
  {
    // The enclosing block closes the file before its mode is set and before the row names it.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out) {
      throw HttpError(203, -1, "上传失败", "写入头像失败: " + full.string());
    }
  }
  // Readable by all, writable by the owner, whatever the process's umask. The error code is not
  // looked at: a mode that cannot be set does not refuse the upload.
  std::filesystem::permissions(full, std::filesystem::perms(0644), ec);
  try {
    // The row stores the path relative to thumbpath and is written after the file, so it does not
    // name a picture still to be saved. If the update fails, the new file is removed and the old
    // picture stays in use.
    database::GetDB().Exec("update dravo_users set avatar=? where id=?", rel, uid);
  } catch (const database::DatabaseError& e) {
    std::filesystem::remove(full, ec);
    throw HttpError(203, -1, "保存失败", e.what());
  }
  // The previous picture goes, but only when it is one of ours under the avatar folder.
  if (previous.rfind("/avatar/", 0) == 0) {
    // The 8 characters of "/avatar/" are cut off, so "/avatar/2024-2/7-x.png" is looked up as
    // "2024-2/7-x.png" below the avatar folder. Errors go to `ec` and are ignored, because the new
    // picture is already in place.
    auto old = utils::ResolveBeneath(cfg.thumbpath + "/avatar", previous.substr(8));
    if (old && std::filesystem::is_regular_file(*old, ec)) std::filesystem::remove(*old, ec);
  }
  c.Envelope(1, "上传成功", rel);
}

void GetCaptcha(router::Context& c) {
  const std::string id = captcha::New(4);
  std::string png;
  if (id.empty() || !captcha::DrawPNG(id, 100, 50, png)) {
    throw utils::HttpError("获取失败", "验证码图片生成失败");
  }
  // The reply carries the captcha's id and its picture as Base64, not the text the picture shows.
  c.JSON(200, {{"status", 1}, {"captchaid", id}, {"img", drive::twofa::Base64(png)}});
}

}  // namespace dravo::controller::user
