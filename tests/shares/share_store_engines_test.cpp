// A share's passcode on MySQL with its tokens in a Redis that went away: the server's failure,
// never a wrong or expired passcode (the SQLite site's case is SharePublicTest's).
#include <string>

#include "support/engine_server_fixture.h"
#include "support/redis_peer.h"
#include "support/support.h"

namespace dravo::test {
namespace {

using nlohmann::json;

class ShareStoreDown : public EngineServerTest {
 protected:
  // Moves the cache store to the Redis at `address` and restarts the server on it.
  void UseRedisAt(const std::string& address) { test::UseRedisAt(*server_, address); }
  HttpReply Public(const std::string& path, const json& body) const { return server_->Post(path, body); }
};

TEST_P(ShareStoreDown, RightPasscodeIsTheServersFailure) {
  auto& redis = RedisPeer::Shared();
  if (!redis.ok()) GTEST_SKIP() << redis.reason();
  const std::string drive = Sql("select id from dravo_drive where uid=1 order by id limit 1");
  ASSERT_EQ(Post("/api/file/addnewfile", {{"name", "s.txt"}, {"p_file_id", "root"}, {"driveid", drive}})["status"], 1);
  const std::string file = Sql("select file_id from dravo_files where name='s.txt'");
  auto shared =
      Post("/api/file/setshare", {{"fileids", {file}}, {"driveid", drive}, {"linkshare", 1}, {"canpreview", true}});
  ASSERT_EQ(shared["status"], 1) << shared;
  const std::string sid = Sql("select share_id from dravo_share where file_id=" + Quoted(file));
  const std::string passcode = Sql("select passcode from dravo_share where file_id=" + Quoted(file));
  ASSERT_FALSE(passcode.empty());
  const json pass = {{"shareid", sid}, {"passcode", passcode}, {"browsertoken", "bt"}};
  const json failure = {{"status", -1}, {"msg", "服务器内部错误，请稍后再试"}};

  UseRedisAt("127.0.0.1:1");
  HttpReply r = Public("/api/checksharepasscode", pass);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Json(), failure) << r.body;

  // A token given while Redis answered, asked for while it does not.
  UseRedisAt(redis.address());
  const json ok = Public("/api/checksharepasscode", pass).Json();
  ASSERT_EQ(ok["status"], 1) << ok;
  const json page = {{"shareid", sid}, {"passcode", ok["authtoken"]}, {"browsertoken", "bt"}};
  UseRedisAt("127.0.0.1:1");
  r = Public("/api/getshare", page);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Json(), failure) << r.body;
  UseRedisAt(redis.address());
  EXPECT_EQ(Public("/api/getshare", page).Json()["status"], 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, ShareStoreDown, ::testing::Values("mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
