#pragma once

#include <map>
#include <string>

#include "../files/tree_fixture.h"

// Beside the administrator (user 1, super administrator, member of group 2) three signed-in users
// and a small group tree:
//   group 10 "team" (rules: share, direct and internal shares), group 11 "sub" below it;
//   bob (2) is a member of 10 (so his groups are 10 and 11), carol (3) of 11, dave (4) of the
//   default group 1, which holds the share rules but none of the groups above.
// A team library 5 owned by carol holds the file L1, the file L2 and the folder LF.
namespace dravo::test::shares {

using files::Entry;
using files::json;
using files::Quote;

class PeopleTest : public files::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (IsSkipped()) return;
    Sql("insert into dravo_auth_group (id,pid,title,status,rules,level,path) values "
        "(10,0,'team',1,'68,69,70',0,'/10'),(11,10,'sub',1,'',1,'/10/11');"
        "insert into dravo_users (id,username,status) values (2,'bob',1),(3,'carol',1),(4,'dave',1);"
        "insert into dravo_auth_user (uid,groupid,status,def) values (2,10,1,1),(3,11,1,1),(4,1,1,1);"
        "insert into dravo_library (id,uid,name,path,type) values (5,3,'teamlib'," +
        Quote((server_->home() / "lib5").string()) +
        ",'local');"
        "insert into dravo_libfiles (libid,uid,file_id,p_file_id,name,type,path,deep,size,status,category,"
        "file_extension) values (5,3,'L1','root','one.txt','file','/one.txt',1,3,1,'doc','txt'),"
        "(5,3,'L2','root','two.txt','file','/two.txt',1,4,1,'doc','txt'),"
        "(5,3,'LF','root','box','folder','/box',1,0,1,'','')");
    for (const auto& [id, name] : {std::pair<int, std::string>{2, "bob"}, {3, "carol"}, {4, "dave"}}) {
      Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" +
          std::to_string(id) + "," + Quote(name + "-dev") + ",0,'t','web','linux',0)");
      tokens_[name] = server_->MakeToken(std::to_string(id), name + "-dev");
    }
    tokens_["admin"] = token_;
  }

  // POST `path` as `who` ("admin", "bob", "carol", "dave"); the reply's JSON.
  json As(const std::string& who, const std::string& path, const json& body, int* http = nullptr) const {
    auto r = server_->Post(path, body, {{"Authorization", "Bearer " + tokens_.at(who)}});
    if (http) *http = r.status;
    return r.Json();
  }
  HttpReply GetAs(const std::string& who, const std::string& path) const {
    return server_->Get(path, {{"Authorization", "Bearer " + tokens_.at(who)}});
  }
  // A raw body to `path` as `who`.
  json RawAs(const std::string& who, const std::string& path, const std::string& body, int* http) const {
    auto r = server_->Request("POST", path, body,
                              {{"Authorization", "Bearer " + tokens_.at(who)}, {"Content-Type", "application/json"}});
    *http = r.status;
    return r.Json();
  }

  json ShareOf(const std::string& file_id, int uid = 1) const {
    auto rows = Rows("select * from dravo_share where file_id=" + Quote(file_id) + " and uid=" + std::to_string(uid));
    return rows.empty() ? json() : rows[0];
  }
  int LibFlag(const std::string& file_id) const {
    return Rows("select share from dravo_libfiles where file_id=" + Quote(file_id))[0]["share"].get<int>();
  }
  long long Scalar(const std::string& sql) const { return Rows(sql)[0]["n"].get<long long>(); }

  static json Fail(const std::string& msg) { return {{"status", -1}, {"msg", msg}}; }

  std::map<std::string, std::string> tokens_;
};

}  // namespace dravo::test::shares
