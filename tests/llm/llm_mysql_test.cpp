// The assistant's statements on MySQL with the cache store on Redis: a server installed on a
// throw-away MariaDB, answering from the language-model stand-in.
#include <gtest/gtest.h>

#include <memory>

#include "support/llm_standin.h"
#include "support/mariadb_peer.h"
#include "support/redis_peer.h"
#include "support/server_fixture.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// Each test installs a server of its own on a new database, while the MariaDB and Redis peers are
// shared and merely borrowed. When a peer cannot run, SetUp skips the test before anything is
// created, so test bodies may take a live server and a valid token for granted.
class LlmMysql : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = &MariadbPeer::Shared();
    if (!peer_->ok()) GTEST_SKIP() << peer_->reason();
    auto& redis = RedisPeer::Shared();
    if (!redis.ok()) GTEST_SKIP() << redis.reason();
    // The installation below and the Sql helper must use the same name, or the checks would read
    // tables the server does not write.
    db_ = peer_->CreateDatabase();
    server_ = std::make_unique<DravoServer>();
    auto r = server_->Post("/api/confirminstall", {{"domaintitle", "T"}, {"sqltype", "mysql"}, {"cachetype", "redis"},
                                                   {"redishost", redis.address()}, {"redispassword", ""},
                                                   {"mysqlhost", peer_->host()}, {"mysqlport", std::to_string(peer_->port())},
                                                   {"mysqlname", db_}, {"mysqluser", peer_->user()},
                                                   {"mysqlpassword", peer_->password()}, {"adminname", "admin"},
                                                   {"adminpassword", "secret"}});
    ASSERT_EQ(r.Json()["status"], 1) << r.body << server_->Output();
    // This row and the token below name the same pair, user 1 and device d1; change them together.
    Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'d1',0,'t','web','x',0)");
    token_ = server_->MakeToken("1", "d1");
  }

  // Runs a statement on this test's database. Trailing newlines are cut so that a single value
  // compares directly with a literal such as "0"; newlines between rows stay.
  std::string Sql(const std::string& sql) {
    std::string out = peer_->Sql(sql, db_);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Parses the reply as JSON, so the event-stream routes are called through server_ directly.
  json Post(const std::string& path, const json& body) {
    last_ = server_->Post(path, body, {{"Authorization", "Bearer " + token_}});
    return last_.Json();
  }

  MariadbPeer* peer_ = nullptr;
  std::string db_;
  std::unique_ptr<DravoServer> server_;
  std::string token_;
  HttpReply last_;
  LlmStandin standin_;
};

// Answers and titles are stored on MySQL, a title too long for its column answers the fixed error
// frame and keeps the old title, and deleting an assistant leaves nothing of it behind.
TEST_F(LlmMysql, AnswersTitlesAndCascades) {
  ASSERT_EQ(Post("/api/llmset/saveproviders", {{"id", 1}, {"apikey", "k"}, {"apipath", standin_.base()}, {"status", 1}})["msg"], "保存成功");
  long long ok = Post("/api/llmset/addmodel", {{"providerid", 1}, {"models", {{"name", "ok"}}}})["data"];
  // In the llm tests "pieces:2:0" yields "p0 p1 ". By that pattern 40 pieces make 10 × 3 + 30 × 4
  // = 150 characters, which is the title too long for its column.
  long long wordy = Post("/api/llmset/addmodel", {{"providerid", 1}, {"models", {{"name", "pieces:40:0"}}}})["data"];
  Post("/api/llmset/changellmset", {{"label", "defaultmodel"}, {"value", std::to_string(ok)}, {"optionsfmt", json::object()}});
  // Titles are written by the system model, answers by the model named in the request. That is why
  // "ok" can answer here while the wordy model fails the title.
  Post("/api/llmset/changellmset", {{"label", "systemmodel"}, {"value", std::to_string(wordy)}, {"optionsfmt", json::object()}});
  json a = Post("/api/llm/getassistantlist", json::object());
  ASSERT_EQ(a["status"], 1) << a.dump();
  long long aid = a["data"][0]["id"];
  long long tid = Post("/api/llm/getassistanttopics", {{"assistantid", aid}})["data"][0]["id"];
  auto r = server_->Post("/api/llm/response",
                         {{"message", "问"}, {"requestid", "r"}, {"topicid", tid}, {"modelid", ok}, {"assistantid", aid}},
                         {{"Authorization", "Bearer " + token_}});
  ASSERT_NE(r.body.find("\"done\":true"), std::string::npos) << r.body;
  // The question's block has no reasoning, so the condition leaves the answer's block alone.
  EXPECT_EQ(Sql("select concat(content,'|',reasoning_content) from dravo_llm_message_blocks where reasoning_content is not null"),
            "你好，世界|想一想");

  auto t = server_->Post("/api/llm/generatetitle", {{"topicid", tid}}, {{"Authorization", "Bearer " + token_}});
  const std::string frame = "event: message\ndata: {\"leixing\":\"error\",\"message\":\"保存失败\"}\n\n";
  // Without this check a shorter body would make the unsigned subtraction below wrap, and substr
  // would throw instead of reporting the body.
  ASSERT_GE(t.body.size(), frame.size());
  EXPECT_EQ(t.body.substr(t.body.size() - frame.size()), frame) << t.body;
  EXPECT_EQ(Sql("select title from dravo_llm_msglist where id=" + std::to_string(tid)), "默认话题");

  EXPECT_EQ(Post("/api/llm/deleteassistant", {{"id", aid}})["msg"], "删除成功");
  // Counts cannot be negative, so a sum of 0 means that the three tables are empty.
  EXPECT_EQ(Sql("select (select count(*) from dravo_llm_msglist)+(select count(*) from dravo_llm_message)+"
                "(select count(*) from dravo_llm_message_blocks)"),
            "0");
  // Providers cascade to their models by name.
  Post("/api/llmset/saveproviders", {{"title", "自建"}, {"type", "ollama"}});
  const std::string pid = Sql("select id from dravo_llm_providers where title='自建'");
  // An added provider is numbered from 100 upwards here, whereas the SQLite installation in the
  // llm tests gives it 6.
  EXPECT_GE(std::stoll(pid), 100);
  ASSERT_EQ(Post("/api/llmset/addmodel", {{"providerid", std::stoll(pid)}, {"models", {{"name", "m"}}}})["msg"], "添加成功");
  EXPECT_EQ(Post("/api/llmset/delprovider", {{"providerid", std::stoll(pid)}})["msg"], "删除成功");
  EXPECT_EQ(Sql("select count(*) from dravo_llm_models where name='m'"), "0");
}

// A group view is kept in the Redis store: a changed row shows only once the entry is gone.
TEST_F(LlmMysql, AgentViewCachedInRedis) {
  // This first request fills the cache entry that the later one is answered from.
  json first = Post("/api/llm/getagentlist", {{"groupid", 1}});
  ASSERT_EQ(first["status"], 1) << first.dump();
  ASSERT_FALSE(first["data"].empty());
  const std::string id = first["data"][0]["id"].dump();
  EXPECT_EQ(first["data"][0]["username"], "职业");
  // Written behind the server's back, so no route of the server has a chance to drop the entry.
  Sql("update dravo_llm_agent set title='改过' where id=" + id);
  EXPECT_EQ(Post("/api/llm/getagentlist", {{"groupid", 1}})["data"][0]["title"], first["data"][0]["title"]);
  // The own and catalogue views are never cached.
  EXPECT_EQ(Post("/api/llm/getagentlist", {{"groupid", -1}, {"keywords", "改过"}})["data"].size(), 1u);
}

}  // namespace
}  // namespace dravo::test
