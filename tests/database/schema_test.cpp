// The install scripts, their initial rows and the agent import, on both engines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/schema.h"
#include "engines.h"

namespace db = dravo::database;
using dravo::test::TempDir;

namespace {

// A value equal to a default-constructed Value reads as 0. The statement runs twice otherwise,
// once for that test and once for the number, so pass only a select without side effects. It must
// also return a row, which a plain count(*) does even on an empty table.
int64_t Count(db::Executor& ex, const std::string& sql) { return ex.QueryOne(sql)->at(0) == db::Value{} ? 0 : db::AsInt(ex.QueryOne(sql)->at(0)); }

// An underscore in LIKE matches any single character, so it is escaped to count only names that
// really start with "dravo_". SQLite has no default escape character and needs the escape clause,
// while MySQL takes the backslash as it is. MySQL lists the tables of all databases in one view,
// hence the limit to the current one.
int64_t TableCount(db::Executor& ex) {
  if (ex.engine() == db::Engine::Sqlite)
    return Count(ex, "select count(*) from sqlite_master where type='table' and name like 'dravo\\_%' escape '\\'");
  return Count(ex, "select count(*) from information_schema.tables where table_schema=database() and table_name like 'dravo\\_%'");
}

// The parameter is the engine name: it selects the script and, in the tests, the expected values
// where the engines differ. GoogleTest builds a new fixture for each test, so each one gets its
// own directory.
class Schema : public ::testing::TestWithParam<std::string> {
 protected:
  TempDir dir_;
};

}  // namespace

// A fresh install holds the 60 tables and the initial rows: 2 groups, 97 rules, policy 1, the
// three model choices, the five providers and the agent catalogue with consistent counts.
TEST_P(Schema, InstallCreatesTablesAndInitialRows) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  const bool mysql = GetParam() == "mysql";
  EXPECT_EQ(TableCount(*h), 60);

  auto groups = h->Query("select id,pid,title,status,rules,level,path from dravo_auth_group order by id");
  // The assertion ends the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Text("title"), "默认分组");
  EXPECT_EQ(groups[0].Text("path"), "/1");
  // The list is stored as text and compared as such, so the order of the ids counts too.
  EXPECT_EQ(groups[0].Text("rules"), "34,27,26,28,36,35,37,38,55,56,69,70,71,68,33,25,54");
  EXPECT_EQ(groups[1].Text("title"), "管理员");
  EXPECT_EQ(groups[1].Text("path"), "/2");
  EXPECT_EQ(groups[1].Text("rules"), "1,2,7,3,4,5,6,8,9,12,13,14,15,10,11,16,17,18,19,20,21,22,66,65,64,24,23,54,25");
  EXPECT_EQ(groups[1].Int("status"), 1);

  EXPECT_EQ(Count(*h, "select count(*) from dravo_auth_rule"), 97);
  struct RuleCase { int id; const char* title; const char* backpath; int sort, isshow, status; const char* icon; };
  // The sample mixes shown and hidden rules, one with status 0 and some without an icon. Rule 69
  // is the one whose sort differs: 0 on MySQL, 10 on SQLite.
  const RuleCase rules[] = {
      {1, "用户管理", "api/set/getuserlist", 70, 1, 1, "ContactsFilled"},
      {67, "增值服务", "api/zarn/set", 8, 1, 1, "PropertySafetyOutlined"},
      {69, "直链分享", "canpublic", mysql ? 0 : 10, 0, 1, ""},
      {112, "系统备份", "api/set/backup", 40, 1, 0, "CopyFilled"},
      {121, "视频转码", "videotranscode", 10, 0, 1, ""},
  };
  for (const auto& c : rules) {
    auto r = h->QueryOne("select * from dravo_auth_rule where id=?", c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->Text("title"), c.title);
    EXPECT_EQ(r->Text("backpath"), c.backpath);
    EXPECT_EQ(r->Int("sort"), c.sort) << c.id;
    EXPECT_EQ(r->Int("isshow"), c.isshow) << c.id;
    EXPECT_EQ(r->Int("status"), c.status) << c.id;
    EXPECT_EQ(r->Text("icon"), c.icon);
  }
  // No row may come back for any of these ids. 27 and 28 still appear in the first group's rules,
  // so an id in such a list does not prove that a rule row exists.
  EXPECT_FALSE(h->QueryOne("select id from dravo_auth_rule where id in (27,28,63,101)"));

  auto ploy = h->QueryOne("select * from dravo_ploy where id=1");
  ASSERT_TRUE(ploy);
  EXPECT_EQ(ploy->Text("title"), "默认策略");
  EXPECT_EQ(ploy->Text("name"), "local");
  EXPECT_EQ(ploy->Text("path"), "./files");
  EXPECT_EQ(ploy->Int("addtime"), 1614505579);
  // This is a text comparison, so key order and the quotes around 50 must stay exactly as written.
  EXPECT_EQ(ploy->Text("options"), R"({"capacity":"50","def":1,"unit":"MB"})");
  EXPECT_EQ(ploy->Int("thumb"), 1);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_ploy"), 1);

  auto sets = h->Query("select label,value,options from dravo_llm_set order by id");
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].Text("label"), "defaultmodel");
  EXPECT_EQ(sets[2].Text("label"), "transmodel");
  EXPECT_EQ(sets[1].Text("value"), "0");
  EXPECT_EQ(sets[1].Text("options"), "{}");

  auto providers = h->Query("select id,name,type,status,sort,issystem,apipath,defpath from dravo_llm_providers order by id");
  ASSERT_EQ(providers.size(), 5u);
  const char* names[] = {"silicon", "deepseek", "openai", "ollama", "moonshot"};
  // These are the MySQL values in id order; on SQLite all five providers start with status 0.
  const int status_mysql[] = {1, 0, 0, 1, 1};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(providers[i].Text("name"), names[i]);
    EXPECT_EQ(providers[i].Int("status"), mysql ? status_mysql[i] : 0) << names[i];
    EXPECT_EQ(providers[i].Int("issystem"), 1);
    EXPECT_EQ(providers[i].Text("apipath"), providers[i].Text("defpath"));
  }
  EXPECT_EQ(providers[3].Text("apipath"), "http://127.0.0.1:11434");
  EXPECT_EQ(providers[2].Text("type"), "openai-response");

  // The expected number comes from the bundled JSON itself, so a changed catalogue needs no new
  // figure here. The number of categories below is fixed.
  const auto catalogue = nlohmann::json::parse(db::BundledAgentCatalogue());
  EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_agent"), static_cast<int64_t>(catalogue.size()));
  EXPECT_EQ(h->QueryOne("select title from dravo_llm_agent where id=1")->Text("title"), "产品经理");
  EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_agent_group"), 32);
  // agentcount is a stored number. The query counts the categories where it differs from their
  // actual links, so 0 means that none has drifted.
  EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_agent_group g where agentcount <> "
                      "(select count(*) from dravo_llm_agent_group_link l where l.groupid=g.id)"), 0);
  auto first_links = h->Query("select groupid from dravo_llm_agent_group_link where agentid=1 order by id");
  ASSERT_EQ(first_links.size(), 3u);
  EXPECT_EQ(first_links[0].Int("groupid"), 1);
  EXPECT_EQ(first_links[2].Int("groupid"), 3);
  for (const char* t : {"dravo_users", "dravo_drive", "dravo_files", "dravo_share", "dravo_auth_user"})
    EXPECT_EQ(Count(*h, std::string("select count(*) from ") + t), 0) << t;
}

// Ids continue after the initial rows: SQLite after the largest id, MySQL at its set counters.
TEST_P(Schema, NewRowsContinueTheCounters) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  const bool mysql = GetParam() == "mysql";
  auto p = h->Exec("insert into dravo_llm_providers (name,title) values (?,?)", "mine", "Mine");
  EXPECT_EQ(p.last_insert_id, mysql ? 100 : 6);
  auto g = h->Exec("insert into dravo_llm_agent_group (title) values (?)", "新类");
  EXPECT_EQ(g.last_insert_id, mysql ? 34 : 33);
  // Both engines agree here: three rows were installed, so the next id is 4.
  EXPECT_EQ(h->Exec("insert into dravo_llm_set (label) values ('x')").last_insert_id, 4);
}

// Re-running the script wipes every row but the initial ones; children go with their parents.
TEST_P(Schema, RerunWipesAndCascadesDelete) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  // The table is empty after the install, so alice gets id 1, and the rows below refer to her by
  // that number.
  h->Exec("insert into dravo_users (username) values (?)", "alice");
  h->Exec("insert into dravo_auth_user (uid,groupid,status,def) values (1,1,1,1)");
  h->Exec("insert into dravo_user_ldap (uid,uname) values (1,'alice')");
  // Models belong to a provider by its name, not its id.
  h->Exec("insert into dravo_llm_models (provider,name) values ('deepseek','deepseek-chat')");
  h->Exec("delete from dravo_users where id=1");
  EXPECT_EQ(Count(*h, "select count(*) from dravo_auth_user"), 0);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_user_ldap"), 0);
  h->Exec("delete from dravo_llm_providers where name='deepseek'");
  EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_models"), 0);
  // Agent 1 is linked to this category by the install, so the delete has links to take along.
  h->Exec("delete from dravo_llm_agent_group where id=1");
  EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_agent_group_link where groupid=1"), 0);

  h->Exec("insert into dravo_users (username) values (?)", "bob");
  db::RunSchemaScript(*h, GetParam());
  EXPECT_EQ(Count(*h, "select count(*) from dravo_users"), 0);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_auth_rule"), 97);
  EXPECT_EQ(TableCount(*h), 60);
}

// SQLite keeps declared lengths as documentation; MySQL refuses a longer value.
TEST_P(Schema, DeclaredLengths) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  // At 21 characters the title is longer than the MySQL column allows.
  const std::string title(21, 'x');
  if (GetParam() == "sqlite") {
    h->Exec("insert into dravo_auth_group (title) values (?)", title);
    // The install leaves groups 1 and 2, so the new one is 3.
    EXPECT_EQ(h->QueryOne("select title from dravo_auth_group where id=3")->Text("title"), title);
  } else {
    EXPECT_THROW(h->Exec("insert into dravo_auth_group (title) values (?)", title), db::DatabaseError);
  }
  // 4294967295 is the largest unsigned 32-bit number. Squeezed into a signed 32-bit integer on the
  // way it would come back as -1, so this checks the full width in both directions.
  h->Exec("insert into dravo_expired (endtime, addtime) values (?, ?)", 2147483647, 4294967295LL);
  EXPECT_EQ(h->QueryOne("select addtime from dravo_expired")->Int("addtime"), 4294967295LL);
}

// The agent import adds each entry with its links and raises the category counts; a second run
// adds them again; a broken file changes nothing.
TEST_P(Schema, ImportAgents) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  // The install already fills both tables, so the checks below compare with these starting
  // numbers.
  const int64_t agents = Count(*h, "select count(*) from dravo_llm_agent");
  const int64_t links = Count(*h, "select count(*) from dravo_llm_agent_group_link");
  // The first entry names two existing categories and gets two links. The second names an unknown
  // one and is still imported, without a link. Two runs therefore add 4 agents and 4 links.
  const std::string file = R"([
    {"id":"9","name":"测试员","description":"d","emoji":"🧪","prompt":"p","group":["工具","编程"]},
    {"id":"10","name":"孤单","description":"","emoji":"","prompt":"","group":["不存在的类别"]}])";
  EXPECT_EQ(db::ImportAgents(*h, file), 2);
  EXPECT_EQ(db::ImportAgents(*h, file), 2);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_agent"), agents + 4);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_agent_group_link"), links + 4);
  // After two runs two rows carry this title, so the order makes the choice definite.
  auto row = h->QueryOne("select * from dravo_llm_agent where title=? order by id", "测试员");
  EXPECT_EQ(row->Int("status"), 1);
  EXPECT_EQ(row->Int("uid"), 0);
  EXPECT_EQ(row->Text("modeloptions"), "{}");
  // The file gives no time, so the import has to fill it in.
  EXPECT_GT(row->Int("addtime"), 1600000000);
  // Either of the two rows with this title will do, since neither may have a link.
  auto lonely = h->QueryOne("select id from dravo_llm_agent where title=?", "孤单")->Int("id");
  EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_agent_group_link where agentid=" + std::to_string(lonely)), 0);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_agent_group g where agentcount <> "
                      "(select count(*) from dravo_llm_agent_group_link l where l.groupid=g.id)"), 0);

  // The inputs fail at different depths: no JSON at all, an object in place of the array, and an
  // entry whose name is a number.
  for (const char* bad : {"not json", R"({"name":"x"})", R"([{"name":5}])"}) {
    // The catch is written out because the message is checked as well as the type; reaching
    // ADD_FAILURE means the import accepted the input.
    try {
      db::ImportAgents(*h, bad);
      ADD_FAILURE() << bad;
    } catch (const db::StepError& e) {
      EXPECT_EQ(e.message(), "解析文件失败") << bad;
    }
  }
  // Still only the 4 rows of the two good runs, so no failed import left one behind.
  EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_agent"), agents + 4);
}

// An engine without a script is refused before anything runs.
TEST(SchemaScript, UnknownEngine) {
  EXPECT_FALSE(db::SchemaScript("postgres"));
  EXPECT_TRUE(db::SchemaScript("sqlite"));
  EXPECT_TRUE(db::UpdateScript("mysql260.sql"));
  EXPECT_NE(db::TableDefinition(db::Engine::Mysql, "dravo_docs").find("`alias` varchar(30)"), std::string::npos);
}

// Each TEST_P above runs once per entry of kEngines; the plain TEST on script lookup takes no
// parameter and runs once.
INSTANTIATE_TEST_SUITE_P(Engines, Schema, ::testing::ValuesIn(dravo::test::kEngines));
