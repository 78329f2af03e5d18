// JSON forms of the records and their filling from rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/schema.h"
#include "models/models.h"
#include "support/support.h"

namespace db = dravo::database;
namespace m = dravo::models;
using nlohmann::json;

// Integer columns carried as text, keys left out when empty, and the keys that stay.
TEST(RecordJson, FilesTextAndOmittedKeys) {
  m::Files f;
  json j = f;
  // Comparing the whole object makes a surplus key fail as well as a missing one: these five
  // numbers and cover stay at zero or empty, the rest must vanish.
  EXPECT_EQ(j, json::parse(R"({"size":0,"special":0,"public":0,"share":0,"favorite":0,"cover":""})"));
  f.uid = 7;
  f.drive_id = 3;
  f.addtime = 1700000000;
  f.file_id = "abc";
  f.public_ = 1;
  j = f;
  // JSON text and number never compare equal, so "7" against 1 pins which columns travel as text.
  EXPECT_EQ(j["uid"], "7");
  EXPECT_EQ(j["drive_id"], "3");
  EXPECT_EQ(j["addtime"], "1700000000");
  EXPECT_EQ(j["public"], 1);
  EXPECT_FALSE(j.contains("libid"));
  EXPECT_FALSE(j.contains("status"));
  // The way back must turn the text "7" into the integer 7 again.
  m::Files back = j.get<m::Files>();
  EXPECT_EQ(back.uid, 7);
  EXPECT_EQ(back.addtime, 1700000000);
  EXPECT_EQ(back.file_id, "abc");
  // A number where text belongs has to throw, not be converted.
  EXPECT_THROW(json::parse(R"({"name": 5})").get<m::Files>(), json::exception);
}

TEST(RecordJson, TableOfForms) {
  struct Case {
    const char* what;
    json got;
    const char* want;
  };
  m::Users u;
  u.username = "a";
  u.password = "secret";
  m::Users u_empty;
  m::AuthRule rule;
  rule.id = 3;
  m::LLmMessage msg;
  // Text and parsed form are set separately because the JSON shows both, each under its own key.
  msg.metricsstr = R"({"prompt_tokens":5})";
  msg.metrics.prompt_tokens = 5;
  m::Tuchuang tc;
  m::Notice notice;
  notice.uid = 9;
  notice.title = "t";
  m::Download dl;
  dl.statusinfo.text = R"({"gid":"x"})";
  m::Share share;
  share.libid = 2;
  // A want is JSON text, so a string needs its inner quotes. Subscripting a temporary json adds
  // null for a missing key, so a row that must tell absent from null asks contains. Braces around
  // several values build one array, checked as a unit.
  const Case cases[] = {
      {"Users keeps always-present keys, drops empty secrets", json(u_empty)["password"].is_null() ? json(false) : json(true), "false"},
      {"Users password shown when set", json(u)["password"], R"("secret")"},
      {"Users has no group_id", json(json(u).contains("group_id")), "false"},
      {"Users isvip is a boolean", json(u)["isvip"], "false"},
      {"AuthRule children null, key empty, onselect false",
       json{json(rule)["children"], json(rule)["key"], json(rule)["onselect"]}, R"([null,"",false])"},
      {"LLmMessage column under metricsstr, parsed under metrics",
       json{json(msg)["metricsstr"], json(msg)["metrics"]}, R"(["{\"prompt_tokens\":5}",{"prompt_tokens":5}])"},
      {"LLmMetrics drops zeros", json(m::LLmMetrics{}), "{}"},
      {"Tuchuang folderpath may be null", json(tc)["folderpath"], "null"},
      {"Notice uid as text, content dropped", json{json(notice)["uid"], json(json(notice).contains("content"))}, R"(["9",false])"},
      {"Download statusinfo is JSON, driveid text", json{json(dl)["statusinfo"], json(dl)["driveid"]}, R"([{"gid":"x"},"0"])"},
      {"Share libid and drive_id as text", json{json(share)["libid"], json(share)["drive_id"]}, R"(["2","0"])"},
      {"LLmSetDetail options null, optionsfmt dropped",
       json{json(m::LLmSetDetail{})["options"], json(json(m::LLmSetDetail{}).contains("optionsfmt"))}, "[null,false]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, json::parse(c.want)) << c.what;
}

// Rows fill records by column name; NULL text stays distinguishable where the record allows it.
TEST(RecordRow, FillsByColumnName) {
  // Declared before the handle, so it is destroyed after it.
  dravo::test::TempDir dir;
  db::Settings s;
  s.sqltype = "sqlite";
  s.sqlite_path = dir.path() / "dravo.db";
  auto h = db::DB::Open(s);
  // The ploy, set and agent rows read below are not inserted by this test; they must exist once
  // the script has run.
  db::RunSchemaScript(*h, "sqlite");
  // The size needs more than 32 bits, and uid and drive_id differ, so a narrowed or swapped column
  // shows.
  h->Exec("insert into dravo_files (uid,drive_id,file_id,name,size,public) values (?,?,?,?,?,?)", 1, 2, "f1", "a.txt",
          1234567890123LL, 1);
  // uname gets its value from the alias in the query, which shows that result names decide, not
  // the insert.
  auto f = h->Get<m::Files>("select f.*, 'bob' as uname from dravo_files f where file_id=?", "f1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->drive_id, 2);
  EXPECT_EQ(f->size, 1234567890123LL);
  EXPECT_EQ(f->public_, 1);
  EXPECT_EQ(f->uname, "bob");
  EXPECT_EQ(f->libid, 0);

  auto ploy = h->Get<m::Ploy>("select * from dravo_ploy where id=1");
  // ASSERT, because the next lines dereference the result.
  ASSERT_TRUE(ploy);
  // The column arrives as text and is parsed here by hand; capacity stays the text "50" while def
  // becomes the number 1.
  ploy->optionsfmt = json::parse(ploy->options).get<m::PolyOption>();
  EXPECT_EQ(ploy->optionsfmt.capacity, "50");
  EXPECT_EQ(ploy->optionsfmt.def, 1);
  EXPECT_EQ(ploy->optionsfmt.unit, "MB");

  h->Exec("insert into dravo_llm_models (provider,name) values ('openai','gpt')");
  // The column called price lands in pricestr as unparsed text.
  auto model = h->Get<m::LLmModels>("select *, '{\"x\":1}' as price from dravo_llm_models");
  EXPECT_EQ(model->pricestr, "{\"x\":1}");
  EXPECT_EQ(model->textdelta, 1);

  auto sets = h->Select<m::LLmSetDetail>("select * from dravo_llm_set order by id");
  // Stops the test before sets[0] could index an empty vector.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].options, std::optional<std::string>("{}"));
  // Selecting a literal null gives NULL whatever the row stores; it must become an empty optional,
  // then JSON null, not "".
  auto agent = h->Get<m::LLmAgent>("select id, null as prompt from dravo_llm_agent where id=1");
  EXPECT_FALSE(agent->prompt.has_value());
  EXPECT_EQ(json(*agent)["prompt"], nullptr);
}

// A listing written row by row is the very text its document would dump: key order, omitted
// keys, integers as text, escapes, non-ASCII and invalid UTF-8 alike.
TEST(RecordJson, ListingTextEqualsDocument) {
  // The first record stays at its defaults, so the omission of keys is compared too.
  std::vector<m::Files> list(4);
  list[1].uid = 7;
  list[1].drive_id = 3;
  list[1].size = 5000000000LL;
  // The hex escape ends at the dot, which is no hex digit, so the name holds the single byte 1, a
  // control character without a short JSON escape.
  list[1].name = "报告 \"final\"\\draft\n\t\x01.txt";
  list[1].path = "/a/报告";
  list[1].public_ = 1;
  list[1].share = -2;
  list[1].libid = 9;
  list[1].cover = "</script>";
  // Bytes ff and fe never occur in UTF-8; a plain dump would throw on them, hence the replace
  // handler below.
  list[2].name = std::string("bad \xff\xfe utf8");
  list[2].file_id = "f";
  list[2].status = 1;
  list[3].uname = "bob";
  list[3].content_hash = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  std::string text;
  m::AppendJson(text, list);
  // Compared as text, not as parsed values, so key order and escapes count; -1 asks for the
  // compact form.
  EXPECT_EQ(text, json(list).dump(-1, ' ', false, json::error_handler_t::replace));
  std::string empty;
  m::AppendJson(empty, {});
  EXPECT_EQ(empty, "[]");
}
