#include "controller/davauth/davauth.h"

#include <openssl/evp.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "controller/davauth/secret.h"
#include "controller/user/throttle.h"
#include "database/database.h"
#include "drive/jwt/jwt.h"
#include "files/access/drive.h"
#include "files/stores/drivecommon/kind.h"
#include "log/audit.h"
#include "log/logger.h"
#include "models/models.h"
#include "router/context.h"
#include "settings/config.h"

namespace dravo::controller::davauth {

namespace {

void Refuse(router::Context& ctx) {
  ctx.SetHeader("WWW-Authenticate", kChallenge);
  ctx.Status(401);
  ctx.Abort();
}

// The database failed under the check: the server's failure (503, or 507 for a full disk), not
// a wrong password, and no guess is counted.
void ServerDown(router::Context& ctx, const char* what, const std::exception& e) {
  DLOG_ERROR(std::string("webdav: ") + what + ": " + e.what());
  const auto failure = utils::ServerFailure(e);
  ctx.Status(failure ? failure->http : 503);
  ctx.Abort();
}

bool Base64Decode(std::string_view in, std::string& out) {
  // Standard Base64 with padding; EVP_DecodeBlock counts the padding as zero bytes.
  if (in.empty() || in.size() % 4 != 0 || in.size() > 8192) return false;
  std::vector<unsigned char> buf(in.size() / 4 * 3);
  const int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return false;
  std::size_t len = static_cast<std::size_t>(n);
  if (in.back() == '=') --len;
  if (in[in.size() - 2] == '=') --len;
  out.assign(reinterpret_cast<const char*>(buf.data()), len);
  return true;
}

}  // namespace

bool ParseBasic(const std::string& header, std::string& user, std::string& password) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return false;
  }
  std::string_view rest(header);
  rest.remove_prefix(kScheme.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  std::string decoded;
  if (!Base64Decode(rest, decoded)) return false;
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

std::string AccountRoot(const models::Webdav& account, const std::string& drive_type, const std::string& policy_path,
                        const std::string& tmppath) {
  if (files::stores::drivecommon::ParseStoreKind(drive_type) == files::stores::drivecommon::StoreKind::Local) {
    return policy_path + "/" + std::to_string(account.uid) + account.path + "/";
  }
  return tmppath + "/" + std::to_string(account.id) + account.path + "/";
}

void WebDAVAuth(router::Context& ctx) {
  std::string name, password;
  if (!ParseBasic(ctx.Header("Authorization"), name, password) || name.empty()) return Refuse(ctx);
  const std::string address = ctx.ClientIP();
  // A guess is reserved (and refused while too many are) only where a password is judged.
  user::Guess guess;
  const auto reserve = [&](const std::string* key) {
    try {
      guess.From(address);
      if (key) guess.At(*key, address);
      return true;
    } catch (const utils::HttpError&) {
      return false;
    }
  };

  auto& db = database::GetDB();
  int64_t uid = 0;
  std::string stored_password;
  try {
    // A user name wins over another user's e-mail of the same text.
    auto row = db.QueryOne("select id,password from dravo_users where status=1 and (username=? or email=?) "
                           "order by case when username=? then 0 else 1 end, id limit 1",
                           name, name, name);
    if (row) {
      uid = row->Int("id");
      stored_password = row->Text("password");
    }
  } catch (const database::DatabaseError& e) {
    return ServerDown(ctx, "查询用户失败", e);
  }
  if (uid == 0) {
    if (!reserve(nullptr)) return Refuse(ctx);
    guess.Wrong();
    log::CredentialFailure("webdav", name, address);
    return Refuse(ctx);
  }
  const std::string key = user::AccountKey(uid, stored_password);

  // The password chooses among the user's own accounts (whose passwords differ). A credential
  // verified before opens its account without being judged again (a client's requests in parallel
  // are no guesses), unless the account is locked; any other is hashed against each account.
  std::optional<models::Webdav> account;
  try {
    auto accounts = db.Select<models::Webdav>(
        "select id,uid,driveid,fileid,path,password,addtime,name from dravo_webdav where uid=?", uid);
    for (auto& a : accounts) {
      if (RememberedCredential(a.id, a.password, password)) {
        account = std::move(a);
        break;
      }
    }
    if (account) {
      if (user::Guess::Locked(key, address)) return Refuse(ctx);
    } else {
      if (!reserve(&key)) return Refuse(ctx);
      for (auto& a : accounts) {
        const auto match = WebdavPasswordMatches(a.password, password);
        if (match == utils::PasswordMatch::kWrong) continue;
        if (match == utils::PasswordMatch::kRightRehash) {
          // An older form is written again in the slow one; a row changed meanwhile is left as it is.
          const std::string sealed = SealWebdavPassword(password);
          if (db.Exec("update dravo_webdav set password=? where id=? and password=?", sealed, a.id, a.password)
                  .affected > 0)
            a.password = sealed;
        }
        RememberCredential(a.id, a.password, password);
        account = std::move(a);
        break;
      }
    }
  } catch (const database::DatabaseError& e) {
    return ServerDown(ctx, "查询账号失败", e);
  } catch (const utils::HashBusy&) {
    // As many hashes as the server runs at once are running and waiting: refused like a
    // locked account, and no guess counted.
    return Refuse(ctx);
  }
  if (!account) {
    guess.Wrong();
    log::CredentialFailure("webdav", name, address);
    return Refuse(ctx);
  }

  std::optional<models::Drive> drive;
  try {
    drive = files::access::LoadDrive(uid, account->driveid);
  } catch (const std::exception& e) {
    return ServerDown(ctx, "查询存储失败", e);
  }
  if (!drive) {
    DLOG_ERROR("webdav: 账号" + std::to_string(account->id) + "的存储不存在");
    return Refuse(ctx);
  }
  guess.Right();

  account->drivetype = drive->type;
  account->webdavpath = AccountRoot(*account, drive->type, drive->path, settings::GetConfig().tmppath);
  std::error_code ec;
  // A folder that cannot be made shows later as a missing resource; it is not a sign-in failure.
  std::filesystem::create_directories(account->webdavpath, ec);
  ctx.Set(kAccountKey, std::move(*account));
}

}  // namespace dravo::controller::davauth
