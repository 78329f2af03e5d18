// The password sign-in of an account with two-step sign-in on, on either database engine: the
// code is asked for and tested before the password, so a caller without the code learns nothing
// about the password.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

#include "drive/twofa/twofa.h"
#include "support/engine_server_fixture.h"

namespace dravo::test {
namespace {

using nlohmann::json;

constexpr const char* kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

std::string Md5(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string r;
  for (unsigned i = 0; i < len; ++i) {
    r += hex[out[i] >> 4];
    r += hex[out[i] & 15];
  }
  return r;
}

long long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string CodeAt(long long when) {
  drive::twofa::Twofa t{kSecret, 30, 6};
  std::string code, err;
  EXPECT_TRUE(t.TotpAt(when, code, err)) << err;
  return code;
}

class TwoStepOrder : public EngineServerTest {
 protected:
  void SetUp() override {
    EngineServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql(std::string("update dravo_users set twofa=1, twofatoken='") + kSecret + "' where id=1");
  }
  // The administrator's password as installed on this engine.
  std::string Password() const { return GetParam() == "mysql" ? "secret" : "admin123"; }
  json Login(const std::string& password, const std::string& verify) const {
    json body = {{"username", "admin"}, {"password", Md5(password)}, {"deviceid", "d2"}};
    if (!verify.empty()) body["verify"] = verify;
    return server_->Post("/api/checklogin", body).Json();
  }
  static json Reply(int status, const std::string& msg) { return {{"status", status}, {"msg", msg}}; }
};

// The right code with a wrong password is refused without spending the code: its owner signs in
// with it in the same time step. Then, whatever the password, a request without a code gets the
// prompt and a wrong code is refused. Requests without a code count nothing towards the sign-in
// throttle; wrong codes and wrong passwords count as ever.
TEST_P(TwoStepOrder, CodeComesBeforeThePassword) {
  // The two requests must fall in the step of the code: should the step turn meanwhile (or have
  // turned so lately that the server's coarse clock may still read the one before), try again.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3);
    const long long start = Now();
    const std::string code = CodeAt(start);
    const json wrong_password = Login("wrong", code);
    const json signed_in = Login(Password(), code);
    const bool turned = Now() / 30 != start / 30 || start % 30 == 0;
    if (turned && signed_in["status"] != 1) continue;
    EXPECT_EQ(wrong_password, Reply(-1, "密码错误"));
    ASSERT_EQ(signed_in["status"], 1) << signed_in;
    EXPECT_EQ(signed_in["data"]["twofa"], 1);
    break;
  }

  // A code of none of the steps around now is wrong whenever it is sent.
  std::string wrong = "000000";
  for (long long at = Now() - 60; at <= Now() + 60; at += 30)
    if (CodeAt(at) == wrong) wrong = "111111";
  struct Case {
    std::string password, verify;
    json reply;
  };
  const Case cases[] = {
      {"wrong", "", Reply(2, "请输入2FA验证码")},
      {Password(), "", Reply(2, "请输入2FA验证码")},
      {"wrong", wrong, Reply(-1, "验证码错误")},
      {Password(), wrong, Reply(-1, "验证码错误")},
  };
  for (const auto& c : cases) EXPECT_EQ(Login(c.password, c.verify), c.reply) << c.password << " " << c.verify;

  // Two failures so far; five lock the account for this address. Requests without a code add none.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Login("wrong", ""), Reply(2, "请输入2FA验证码")) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login("wrong", wrong), Reply(-1, "验证码错误")) << i;
  EXPECT_EQ(Login(Password(), ""), Reply(-1, "尝试次数过多，请稍后再试"));
}

INSTANTIATE_TEST_SUITE_P(Engines, TwoStepOrder, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
