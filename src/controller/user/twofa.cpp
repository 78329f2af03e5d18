/*
 * Handles the time-based code of an account from first secret to removal. Get2FAqrcode stores a
 * new secret while the account's twofa flag stays as it is, Confirm2FACode sets the flag once the
 * user has shown a valid code, and Close2FAcode clears flag and secret together. These last two
 * and Check2FACode run through CheckCode, which throws on refusal, so the code after it runs only
 * for an accepted code. The flag and the secret live in dravo_users, and ClaimCodeStep keeps the
 * record of spent time steps.
 */
#include "controller/user/twofa.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <iostream>

#include "controller/user/common.h"
#include "controller/user/throttle.h"
#include "database/database.h"
#include "database/lease.h"
#include "database/unit.h"
#include "drive/cache/cache.h"
#include "drive/twofa/twofa.h"
#include "log/audit.h"
#include "log/logger.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/utils.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;
namespace tf = drive::twofa;

enum class Want { Off, On };

struct Account {
  std::string username, secret, password;
  int64_t twofa = 0;
};

Account ReadAccount(int64_t uid) {
  return database::OrFail("获取用户名失败", [&]() -> Account {
    auto row = database::GetDB().QueryOne("select username,password,twofa,twofatoken from dravo_users where id=?", uid);
    if (!row) throw HttpError("获取用户名失败");
    return {row->Text("username"), row->Text("twofatoken"), row->Text("password"), row->Int("twofa")};
  });
}

// The shared steps of the three handlers with a code: the body, the length of the code, the
// account and its state, then the code of the current step. `claim` spends the time step, so that
// one code does not work twice.
Account CheckCode(router::Context& c, int64_t uid, Want state_needed, bool claim) {
  nlohmann::json body;
  body = BindTextMap(c, "参数错误", BodyFault::kBodyStatus);
  const std::string code = Text(body, "code");
  if (code.size() != 6) throw HttpError("验证码错误");
  Account a = ReadAccount(uid);
  const std::string key = AccountKey(uid, a.password), address = c.ClientIP();
  Guess guess;
  // Must come before the comparison, whose outcome is reported to the same guard by Wrong or
  // Right. A refusal in between, such as the wrong twofa state, reports neither.
  guess.At(key, address);
  if (state_needed == Want::Off && a.twofa == 1) throw HttpError("已开启二步验证");
  if (state_needed == Want::On && a.twofa == 0) throw HttpError("未开启二步验证");
  // One clock reading serves both the code and the claim; two readings could fall on either side
  // of a step boundary and spend a step other than the one compared.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  tf::Twofa t{a.secret, 30, 6};
  std::string current, err;
  if (!t.TotpAt(now, current, err)) {
    std::cout << err << std::endl;
    throw HttpError("验证失败");
  }
  // The claim runs only after the code matched, so a wrong guess does not spend the step. A
  // matching code whose step is already spent counts as a wrong guess.
  if (!SafeEqual(current, code) || (claim && !ClaimCodeStep(uid, now))) {
    guess.Wrong();
    log::CredentialFailure("2fa", "uid:" + std::to_string(uid), address);
    throw HttpError("验证码错误");
  }
  guess.Right();
  return a;
}

}  // namespace

bool ClaimCodeStep(int64_t uid, int64_t unix_seconds) {
  const uint64_t step = tf::TimeStep(unix_seconds);
  if (!tf::ClaimTimeStep(uid, step)) return false;
  if (!database::InCluster()) return true;
  // Named by a digest with the site's secret in, as the throttles' entries are.
  std::string secret;
  try {
    secret = settings::FreshConfig()->passwordkey;
  } catch (const std::exception&) {
  }
  // The separators keep pairs apart: uid 12 with step 3 gives "12:3" and uid 1 with step 23 gives
  // "1:23", which would otherwise both read "123".
  const std::string key = "twofastep:" + utils::Sha1(secret + '\n' + std::to_string(uid) + ':' + std::to_string(step));
  bool spent = false;
  std::string error;
  // Kept past the steps a code is accepted in.
  const auto done = drive::cache::Update(
      key,
      [&](const std::optional<std::string>& now) -> std::optional<drive::cache::Change> {
        // An entry already present means another claim came first; the callback then asks for no
        // change and reports through `spent`.
        spent = now.has_value();
        if (spent) return std::nullopt;
        return drive::cache::Change{"1", std::chrono::seconds(120)};
      },
      &error);
  if (!done) throw drive::cache::Unavailable("记录二步验证码失败: " + error);
  return !spent;
}

void Get2FAqrcode(router::Context& c) {
  const int64_t uid = UserID(c);
  Account a = ReadAccount(uid);
  if (a.twofa == 1) throw HttpError("已开启二步验证");
  tf::Twofa t{tf::NewSecret(), 30, 6};
  if (t.secret.empty()) throw HttpError("更新信息错误");
  std::string host = c.Host();
  host = host.substr(0, host.find(':'));
  const std::string issuer = settings::GetConfig().domain.title + "(" + host + ")";
  const std::string label = tf::EscapeQuery(issuer + ":" + a.username);
  // Drawn before the secret is stored, so a failed image leaves the earlier secret in place.
  std::string image = tf::QrPngDataURL(t.QrString(label, issuer), 200);
  if (image.empty()) throw HttpError("获取失败");
  database::OrFail("更新信息错误", [&] {
    // Replaces an unconfirmed secret as well: after two requests only the last image yields valid
    // codes.
    database::GetDB().Exec("update dravo_users set twofatoken=? where id=?", t.secret, uid);
  });
  c.Envelope(1, "获取成功", image);
}

void Confirm2FACode(router::Context& c) {
  const int64_t uid = UserID(c);
  CheckCode(c, uid, Want::Off, true);
  database::OrFail("更新信息错误", [&] { database::GetDB().Exec("update dravo_users set twofa=1 where id=?", uid); });
  c.Envelope(1, "验证成功");
}

void Close2FAcode(router::Context& c) {
  const int64_t uid = UserID(c);
  CheckCode(c, uid, Want::On, true);
  database::OrFail("更新信息错误", [&] {
    database::GetDB().Exec("update dravo_users set twofa=0,twofatoken=? where id=?", std::string(), uid);
  });
  c.Envelope(1, "关闭成功");
}

void Check2FACode(router::Context& c) {
  const int64_t uid = UserID(c);
  // Nothing is claimed here, so the same code can still be used to close the verification within
  // its step.
  CheckCode(c, uid, Want::On, false);
  c.Envelope(1, "验证成功");
}

}  // namespace dravo::controller::user
