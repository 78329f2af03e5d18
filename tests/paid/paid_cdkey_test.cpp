// Paid services over HTTP on SQLite and MariaDB: redeem codes, their generation, list, deletion
// and redemption (in-process, behind the captcha and over HTTP, once however many race).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <functional>
#include <latch>
#include <set>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller/apis/paid/cdkey.h"
#include "controller/apis/paid/grant.h"
#include "database/database.h"
#include "paid_fixture.h"
#include "qr_read.h"
#include "utils/error.h"
#include "support/mariadb_peer.h"
#include "support/pay_standin.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

using namespace paidtest;
namespace paid = controller::apis::paid;

// Redeem codes: generation bounds and forms, the list's filters, deletion, and redemption.
class CdkeyTest : public PaidHttpTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp, so the choice is already in place
  // when the fixture starts up.
  CdkeyTest() { test_build_ = true; }
  // The condition is pasted into the SQL as it stands, so callers pass literals only. Ordering by
  // id makes codes[0] the oldest code, which the tests rely on when they index the result.
  std::vector<std::string> Codes(const std::string& where = "1=1") {
    std::vector<std::string> out;
    std::string rows = Sql("select sn from dravo_cdkey where " + where + " order by id");
    for (size_t at = 0; at < rows.size();) {
      size_t end = rows.find('\n', at);
      // The last row may come without a newline: its end is then the end of the text, and at =
      // size + 1 stops the loop. An empty result never enters the loop.
      if (end == std::string::npos) end = rows.size();
      out.push_back(rows.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // Turns a refusal into its message, so success and refusal compare as plain strings and an
  // HttpError thrown inside a racing thread does not escape it, which would end the whole test
  // process.
  std::string Redeem(database::DB& db, long long uid, const std::string& code) {
    try {
      return paid::RedeemCode(db, uid, code);
    } catch (const dravo::utils::HttpError& e) {
      return e.msg;
    }
  }
};

// The running total starts at 0 and is compared with the whole table, so the test depends on no
// codes existing beforehand.
TEST_P(CdkeyTest, GenerateListDelete) {
  const long long pack = AddPack("码包", "1");
  const std::string p = std::to_string(pack);
  struct Case {
    json body;
    const char* msg;
    int http;
    int made;
  };
  // A textual quantity loses its fraction ("2.9" makes 2), and "0" or "-5" still makes one. Text
  // that is no number, or is above the limit ("10001"), is refused with HTTP 200. A JSON number
  // where a string is expected fails earlier, at binding, with HTTP 400. The offer "999" need not
  // exist for a code to be made for it.
  const Case cases[] = {
      {{{"leixing", "cpid"}, {"id", p}, {"num", "2.9"}}, "生成完成", 200, 2},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "0"}}, "生成完成", 200, 1},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "-5"}}, "生成完成", 200, 1},
      {{{"leixing", "vipid"}, {"id", "999"}, {"num", "1"}}, "生成完成", 200, 1},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "abc"}}, "数量错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "10001"}}, "数量错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "1000000000"}}, "数量错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "1e400"}}, "数量错误", 200, 0},
      {{{"leixing", "pack"}, {"id", p}, {"num", "1"}}, "类型错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", ""}, {"num", "1"}}, "参数错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", p}}, "参数错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", p}, {"num", 1000000000}}, "绑定数据失败", 400, 0},
      {{{"leixing", "cpid"}, {"id", pack}, {"num", "1"}}, "绑定数据失败", 400, 0},
  };
  size_t total = 0;
  for (const auto& c : cases) {
    auto r = Post("/api/zarn/savecdkey", c.body);
    EXPECT_EQ(r["msg"], c.msg) << c.body.dump();
    EXPECT_EQ(last_.status, c.http) << c.body.dump();
    total += c.made;
    // Checked after each case, so a refused request that still inserted rows is caught at that
    // case. The total goes 2, 3, 4, 5 and then stays at 5.
    EXPECT_EQ(Codes().size(), total) << c.body.dump();
  }
  const auto codes = Codes();
  std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), codes.size());
  for (const auto& code : codes) {
    ASSERT_EQ(code.size(), 32u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
  }
  // Of the five codes, 2 + 1 + 1 belong to the pack; the fifth is the one made for offer 999.
  EXPECT_EQ(Sql("select count(*) from dravo_cdkey where status=1 and cpid=" + p + " and vipid=0"), "4");

  // Filters: part of a code (blanks trimmed), the pack, the status; the pack's title joined.
  Sql("update dravo_cdkey set status=2 where sn='" + codes[0] + "'");
  // Twenty characters from the middle of the code, so a match on its beginning or end alone would
  // not find it.
  auto list = Post("/api/zarn/getcdkeylist", {{"keywords", " " + codes[1].substr(4, 20) + " "}});
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["sn"], codes[1]);
  EXPECT_EQ(list["data"][0]["cpname"], "码包");
  EXPECT_EQ(Post("/api/zarn/getcdkeylist", {{"status", "2"}})["data"].size(), 1u);
  EXPECT_EQ(Post("/api/zarn/getcdkeylist", {{"cpid", p}})["total"], 4);
  // No offer 999 was created, yet its code must still be listed. A missing name and an empty one
  // both pass here.
  EXPECT_EQ(Post("/api/zarn/getcdkeylist", {{"vipid", "999"}})["data"][0].value("vipname", ""), "");
  // Four codes at three to a page leave one on the second page.
  EXPECT_EQ(Post("/api/zarn/getcdkeylist", {{"cpid", p}, {"limit", 3}, {"page", 2}})["data"].size(), 1u);
  // The filter is expected as a string, so a bare number is refused, not converted.
  EXPECT_EQ(Post("/api/zarn/getcdkeylist", {{"cpid", 5}})["msg"], "数据获取失败");

  for (const json& id : {json(0), json(""), json(nullptr), json::array(), json::object()})
    EXPECT_EQ(Post("/api/zarn/delcdkey", {{"id", id}})["msg"], "参数错误") << id.dump();
  const std::string first = Sql("select min(id) from dravo_cdkey");
  EXPECT_EQ(Post("/api/zarn/delcdkey", {{"id", std::stoll(first)}})["msg"], "删除成功");
  // Deletion takes the id as a number or as a string, and an id that matches nothing still reports
  // success; that is why the count below drops by one and not by two.
  EXPECT_EQ(Post("/api/zarn/delcdkey", {{"id", "999999"}})["msg"], "删除成功");
  EXPECT_EQ(Codes().size(), total - 1);
}

// 50 users redeem one code at once: one wins, one paid order, one grant. Codes refused before the
// claim (off sale, an active membership) stay available.
TEST_P(CdkeyTest, RedeemOnce) {
  const long long pack = AddPack("码包", "1");
  ASSERT_EQ(Post("/api/zarn/savecdkey", {{"leixing", "cpid"}, {"id", std::to_string(pack)}, {"num", "2"}})["msg"],
            "生成完成");
  const auto codes = Codes();
  std::vector<long long> users;
  for (int i = 0; i < 50; ++i) users.push_back(AddUser("r" + std::to_string(i)));
  auto db = OpenDb();
  // Holds every thread until the fiftieth arrives, so the redemptions overlap. The count must
  // equal the number of threads: with fewer arrivals they would all wait forever.
  std::latch start(50);
  // Sized before the threads start; each thread writes only its own element, so no lock is needed,
  // and the answers are read only after the joins.
  std::vector<std::string> answers(50);
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = Redeem(*db, users[i], codes[0]);
    });
  for (auto& t : threads) t.join();
  int won = 0;
  long long winner = 0;
  for (int i = 0; i < 50; ++i) {
    if (answers[i] == "容量包:「码包」兑换成功") {
      ++won;
      winner = users[i];
    } else {
      EXPECT_EQ(answers[i], "兑换码错误");
    }
  }
  ASSERT_EQ(won, 1);
  // The query has no condition, so a second order from any loser would add a row and break the
  // comparison.
  EXPECT_EQ(Sql("select uid,paytype,status,cdkeyid,cpid from dravo_order"),
            std::to_string(winner) + "\tcdkey\t2\t" + Sql("select id from dravo_cdkey where sn='" + codes[0] + "'") +
                "\t" + std::to_string(pack));
  EXPECT_EQ(Sql("select count(*) from dravo_expired"), "1");
  EXPECT_EQ(Sql("select useby,status from dravo_cdkey where sn='" + codes[0] + "'"), std::to_string(winner) + "\t2");
  // Even the winner gets the same answer as the losers for a spent code.
  EXPECT_EQ(Redeem(*db, winner, codes[0]), "兑换码错误");

  // Off sale: refused and kept; back on sale: redeemed.
  Sql("update dravo_capacitypack set status=0 where id=" + std::to_string(pack));
  EXPECT_EQ(Redeem(*db, users[1], codes[1]), "该兑换码已不可用");
  // Status 1 shows that the refusal came without claiming the code, which the successful
  // redemption below depends on.
  EXPECT_EQ(Sql("select status from dravo_cdkey where sn='" + codes[1] + "'"), "1");
  Sql("update dravo_capacitypack set status=1 where id=" + std::to_string(pack));
  EXPECT_EQ(Redeem(*db, users[1], codes[1]), "容量包:「码包」兑换成功");

  // A membership code while a membership is active stays available.
  const std::string g = Sql("select max(id) from dravo_auth_group");
  const long long vip = AddOffer("V", g);
  ASSERT_EQ(Post("/api/zarn/savecdkey", {{"leixing", "vipid"}, {"id", std::to_string(vip)}, {"num", "2"}})["msg"],
            "生成完成");
  // Pack codes carry vipid 0, so this leaves out the two made earlier.
  const auto vcodes = Codes("vipid>0");
  EXPECT_EQ(Redeem(*db, users[2], vcodes[0]), "Vip用户:「V」兑换成功");
  EXPECT_EQ(Redeem(*db, users[2], vcodes[1]), "您已是付费用户,系统暂不支持升级购买,莫慌");
  EXPECT_EQ(Sql("select status from dravo_cdkey where sn='" + vcodes[1] + "'"), "1");
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where uid=" + std::to_string(users[2]) + " and groupid=" + g), "1");
}

// Over HTTP: the captcha comes first and a wrong answer spends it (its right digits fail after);
// hostile bodies are refused; a fresh captcha answered right redeems.
TEST_P(CdkeyTest, RedeemBehindCaptcha) {
  const long long pack = AddPack("码包", "1");
  ASSERT_EQ(Post("/api/zarn/savecdkey", {{"leixing", "cpid"}, {"id", std::to_string(pack)}, {"num", "1"}})["msg"],
            "生成完成");
  const std::string code = Codes()[0];
  const std::string t = Token(AddUser("typist"));
  const std::string id = PostAs(t, "/api/getcaptcha", json::object())["captchaid"];
  const std::string digits = CaptchaDigits(id);
  ASSERT_EQ(digits.size(), 4u);
  // Picks an answer sure to differ from the real digits: "0000" unless those are the digits, then
  // "1111".
  const std::string wrong = digits == "0000" ? "1111" : "0000";
  EXPECT_EQ(PostAs(t, "/api/file/checkcdkey", {{"captchaid", id}, {"cdkey", code}, {"verifycode", wrong}})["msg"],
            "验证码错误");
  EXPECT_EQ(PostAs(t, "/api/file/checkcdkey", {{"captchaid", id}, {"cdkey", code}, {"verifycode", digits}})["msg"],
            "验证码错误");
  EXPECT_EQ(Sql("select status from dravo_cdkey"), "1");
  // The captcha id is already spent, yet the answer is a binding error and not a captcha error:
  // the body's form is checked before the captcha.
  const json hostile[] = {{{"captchaid", id}, {"cdkey", 12345}, {"verifycode", "1"}},
                          {{"captchaid", id}, {"cdkey", json::array()}, {"verifycode", "1"}}};
  for (const auto& body : hostile) {
    EXPECT_EQ(PostAs(t, "/api/file/checkcdkey", body)["msg"], "绑定参数错误");
    EXPECT_EQ(last_.status, 400);
  }
  EXPECT_EQ(PostAs(t, "/api/file/checkcdkey", {{"captchaid", id}, {"cdkey", ""}, {"verifycode", "1"}})["msg"],
            "绑定参数错误");
  EXPECT_EQ(Sql("select count(*) from dravo_order"), "0");

  // A new captcha is needed because the first was used up by the wrong answer; the code itself is
  // still unclaimed.
  const std::string fresh = PostAs(t, "/api/getcaptcha", json::object())["captchaid"];
  EXPECT_EQ(PostAs(t, "/api/file/checkcdkey",
                   {{"captchaid", fresh}, {"cdkey", code}, {"verifycode", CaptchaDigits(fresh)}})["msg"],
            "容量包:「码包」兑换成功");
  EXPECT_EQ(Sql("select paytype,status from dravo_order"), "cdkey\t2");
}

// 50 users, each with a captcha answered right, redeem one code over HTTP at once: one wins, with
// one paid order and one grant.
TEST_P(CdkeyTest, RedeemOverHttpOnce) {
  const long long pack = AddPack("码包", "1");
  ASSERT_EQ(Post("/api/zarn/savecdkey", {{"leixing", "cpid"}, {"id", std::to_string(pack)}, {"num", "1"}})["msg"],
            "生成完成");
  const std::string code = Codes()[0];
  struct Redeemer {
    long long uid;
    std::string token, captcha, digits, answer;
  };
  std::vector<Redeemer> users(50);
  // Users, tokens and captchas are all prepared one after another, so only the redemption itself
  // runs in parallel.
  for (int i = 0; i < 50; ++i) {
    users[i].uid = AddUser("h" + std::to_string(i));
    users[i].token = Token(users[i].uid);
    users[i].captcha = PostAs(users[i].token, "/api/getcaptcha", json::object())["captchaid"];
    users[i].digits = CaptchaDigits(users[i].captcha);
  }
  std::latch start(50);
  std::vector<std::thread> threads;
  // The vector is never resized after this point, so the reference each thread holds to its own
  // element stays valid until the joins.
  for (auto& u : users)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // Goes straight to the server and not through PostAs, which keeps its latest answer in the
      // fixture's last_ that all threads would share.
      u.answer = server_
                     ->Post("/api/file/checkcdkey",
                            {{"captchaid", u.captcha}, {"cdkey", code}, {"verifycode", u.digits}},
                            {{"Authorization", "Bearer " + u.token}})
                     .Json()
                     .value("msg", "");
    });
  for (auto& th : threads) th.join();
  long long winner = 0;
  int won = 0;
  for (const auto& u : users) {
    if (u.answer == "容量包:「码包」兑换成功") {
      ++won;
      winner = u.uid;
    } else {
      EXPECT_EQ(u.answer, "兑换码错误");
    }
  }
  ASSERT_EQ(won, 1);
  // Count and uid in one row prove both that there is a single order and that it belongs to the
  // user who was told of success.
  EXPECT_EQ(Sql("select count(*),max(uid) from dravo_order"), "1\t" + std::to_string(winner));
  EXPECT_EQ(Sql("select count(*),max(uid) from dravo_expired"), "1\t" + std::to_string(winner));
  EXPECT_EQ(Sql("select useby,status from dravo_cdkey"), std::to_string(winner) + "\t2");
}

// Runs every test above once per engine; the engine's name becomes the suffix of the test's name,
// as in Engines/CdkeyTest.RedeemOnce/sqlite.
INSTANTIATE_TEST_SUITE_P(Engines, CdkeyTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
