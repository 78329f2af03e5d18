// Permission lookups, model settings, used capacity and the password reset, on both engines.
#include <gtest/gtest.h>

#include <algorithm>

#include "database/engines.h"
#include "database/schema.h"
#include "models/helpers.h"

namespace db = dravo::database;
namespace m = dravo::models;

namespace {

// Runs each test once per engine name. Install hands back null when the engine could not be
// opened, with the reason in skip_, so every test checks the handle before using it.
class Helpers : public ::testing::TestWithParam<std::string> {
 protected:
  // The skip is left to the caller because GTEST_SKIP only returns from the function it stands in.
  std::unique_ptr<db::DB> Install() {
    auto h = dravo::test::OpenFreshDatabase(GetParam(), dir_, &skip_);
    if (h) db::RunSchemaScript(*h, GetParam());
    return h;
  }
  // The rules are a comma-separated list of rule ids; the path is the chain of group ids from the
  // root down to the group itself, as in "/10/15".
  void AddGroup(db::DB& h, int id, const std::string& path, const std::string& rules) {
    h.Exec("insert into dravo_auth_group (id,title,status,rules,path) values (?,?,1,?,?)", id, "g" + std::to_string(id),
           rules, path);
  }
  void AddUser(db::DB& h, int id) { h.Exec("insert into dravo_users (id,username,status) values (?,?,1)", id, "u" + std::to_string(id)); }
  // Status is a parameter because the two lookups treat inactive memberships differently: AuthList
  // counts them, GetUserGroupids does not.
  void Join(db::DB& h, int uid, int gid, int status) {
    h.Exec("insert into dravo_auth_user (uid,groupid,status,def) values (?,?,?,1)", uid, gid, status);
  }
  // Belongs to the fixture, so it outlives the database handle, which is a local of the test body.
  dravo::test::TempDir dir_;
  std::string skip_;
};

std::vector<int64_t> Ids(const std::vector<m::AuthRule>& rules) {
  std::vector<int64_t> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

// Used where the order of a result is not part of what is checked.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(ParsePath, Cases) {
  EXPECT_EQ(m::ParsePath("/1/5"), (std::vector<std::string>{"1", "5"}));
  EXPECT_EQ(m::ParsePath("7"), (std::vector<std::string>{"7"}));
  // A path with no id in it is an error, not an empty list.
  EXPECT_THROW(m::ParsePath("/"), std::invalid_argument);
  EXPECT_THROW(m::ParsePath(""), std::invalid_argument);
}

// Rules come from the user's groups and their ancestors, each once, in force only, by sort.
TEST_P(Helpers, AuthListWalksAncestors) {
  auto h = Install();
  if (!h) GTEST_SKIP() << skip_;
  // Group 10 lists rule 4, so switching it off shows that disabled rules are filtered out.
  h->Exec("update dravo_auth_rule set status=0 where id=4");
  AddGroup(*h, 10, "/10", "1,3,4");
  // Rule 3 repeats one of the parent's, and the trailing commas leave empty entries that must be
  // ignored. The union 1,3,4 and 3,5 without the disabled 4 leaves 1, 3 and 5.
  AddGroup(*h, 15, "/10/15", "3,5,,");
  AddUser(*h, 7);
  Join(*h, 7, 15, 0);  // an inactive membership still grants its rules
  auto rules = m::AuthList(*h, 7);
  EXPECT_EQ(Ids(rules), (std::vector<int64_t>{3, 5, 1}));  // sort 96, 90, 70
  EXPECT_EQ(rules[0].backpath, "api/set/setting");

  AddUser(*h, 8);
  // A user whose groups grant no rules gets an exception, not an empty list. The later
  // invalid_argument is not a runtime_error, so the two catch blocks tell the failures apart.
  AddGroup(*h, 20, "/20", "");
  Join(*h, 8, 20, 1);
  try {
    m::AuthList(*h, 8);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "授权失败");
  }
  EXPECT_THROW(m::AuthList(*h, 99), std::runtime_error);
  // One group with an empty path fails the whole lookup, even though it lists a valid rule.
  AddGroup(*h, 21, "", "1");
  Join(*h, 8, 21, 1);
  try {
    m::AuthList(*h, 8);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "empty path");
  }
}

// Active memberships and every group below them; "/100" is not below "/10".
TEST_P(Helpers, GetUserGroupidsTakesDescendants) {
  auto h = Install();
  if (!h) GTEST_SKIP() << skip_;
  AddGroup(*h, 10, "/10", "");
  AddGroup(*h, 15, "/10/15", "");
  AddGroup(*h, 19, "/10/15/19", "");
  AddGroup(*h, 100, "/100", "");
  AddUser(*h, 7);
  Join(*h, 7, 10, 1);
  Join(*h, 7, 15, 1);
  // Group 15 is reached twice, by its own membership and as a descendant of 10, yet must appear
  // once. Group 19 comes in with no membership at all.
  EXPECT_EQ(Sorted(m::GetUserGroupids(*h, "7")), (std::vector<std::string>{"10", "15", "19"}));
  AddUser(*h, 8);
  Join(*h, 8, 10, 0);
  EXPECT_TRUE(m::GetUserGroupids(*h, "8").empty());
}

// No model is chosen in the initial rows; a chosen one comes with the settings' options.
TEST_P(Helpers, ModelLookups) {
  auto h = Install();
  if (!h) GTEST_SKIP() << skip_;
  EXPECT_THROW(m::GetDefModel(*h, ""), db::DatabaseError);
  EXPECT_THROW(m::GetModelInfo(*h, 1), db::DatabaseError);
  EXPECT_THROW(m::GetAssistantInfo(*h, 1), db::DatabaseError);
  auto id = h->Exec("insert into dravo_llm_models (provider,name,title) values ('deepseek','deepseek-chat','DS')").last_insert_id;
  // The setting stores the model's id as text, and its options live in this row rather than in the
  // model's.
  h->Exec("update dravo_llm_set set value=?, options=? where label='systemmodel'", std::to_string(id),
          R"({"temperature":0.5,"max_tokens":100})");
  // Only the systemmodel row was filled, so the other label must still fail.
  EXPECT_THROW(m::GetDefModel(*h, "defaultmodel"), db::DatabaseError);
  auto model = m::GetDefModel(*h, "systemmodel");
  EXPECT_EQ(model.name, "deepseek-chat");
  EXPECT_EQ(model.options, R"({"temperature":0.5,"max_tokens":100})");
  EXPECT_EQ(m::GetModelInfo(*h, id).title, "DS");
  h->Exec("insert into dravo_llm_assistant (title,prompt) values ('a',null)");
  auto a = m::GetAssistantInfo(*h, 1);
  EXPECT_EQ(a.title, "a");
  // A null prompt stays distinct from an empty one.
  EXPECT_FALSE(a.prompt.has_value());
}

// Trash counts, album items count, other drives and users do not; a failing statement throws.
TEST_P(Helpers, GetHasUseed) {
  auto h = Install();
  if (!h) GTEST_SKIP() << skip_;
  // With no rows to add up, the total is 0 rather than an error.
  EXPECT_EQ(m::GetHasUseed(*h, "1", "1"), 0);
  // This size does not fit in 32 bits, so a narrower sum would show up here.
  h->Exec("insert into dravo_files (uid,drive_id,file_id,size,status) values (1,1,'a',?,1)", 5000000000LL);
  h->Exec("insert into dravo_files (uid,drive_id,file_id,size,status) values (1,1,'b',7,0)");
  h->Exec("insert into dravo_files (uid,drive_id,file_id,size,status) values (1,2,'c',100,1)");
  h->Exec("insert into dravo_files (uid,drive_id,file_id,size,status) values (2,1,'d',100,1)");
  h->Exec("insert into dravo_album (uid,drive_id,file_id,resourceSize) values (1,1,'e',3)");
  // 5000000000 for the file, 7 for the trashed one and 3 for the album item; both 100s belong to
  // another drive or user.
  EXPECT_EQ(m::GetHasUseed(*h, "1", "1"), 5000000010LL);
  h->Exec("delete from dravo_files where file_id='b'");
  EXPECT_EQ(m::GetHasUseed(*h, "1", "1"), 5000000003LL);
  h->Exec("drop table dravo_album_group_file");
  // The files table is still there, so the throw shows that a partial total is not returned.
  h->Exec("drop table dravo_album");
  EXPECT_THROW(m::GetHasUseed(*h, "1", "1"), db::DatabaseError);
}

TEST_P(Helpers, ResetAdminPasswordAndPolicyWriteBack) {
  auto h = Install();
  if (!h) GTEST_SKIP() << skip_;
  AddUser(*h, 1);
  // The plain password is available from the return value, while the row holds its hash made with
  // the same key.
  const std::string pw = m::ResetAdminPassword(*h, "k3y");
  ASSERT_EQ(pw.size(), 8u);
  // The cast matters because isalnum is undefined for negative char values.
  EXPECT_TRUE(std::all_of(pw.begin(), pw.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(h->QueryOne("select password from dravo_users where id=1")->Text("password"), m::PasswordHash(pw, "k3y"));
  EXPECT_EQ(m::PasswordHash("x", "k").size(), 40u);
  EXPECT_THROW(m::ResetAdminPassword(*h, ""), std::invalid_argument);

  m::Ploy p;
  p.id = 1;
  p.accesskeyid = "refresh-token";
  p.oddriver = "/drives/abc";
  // Name is not set on p, and the row still reads "local" afterwards, so the save leaves that
  // column alone.
  m::SaveAndClearCache(*h, p);
  auto row = h->QueryOne("select accesskeyid, oddriver, name from dravo_ploy where id=1");
  EXPECT_EQ(row->Text("accesskeyid"), "refresh-token");
  EXPECT_EQ(row->Text("oddriver"), "/drives/abc");
  EXPECT_EQ(row->Text("name"), "local");
}

// Without this the TEST_P bodies would have no engine to run on; ParsePath is a plain test and
// runs once.
INSTANTIATE_TEST_SUITE_P(Engines, Helpers, ::testing::ValuesIn(dravo::test::kEngines));
