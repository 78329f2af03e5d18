#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../files/tree_fixture.h"

// An installed server with people, groups and team libraries:
//   groups 10 "team" (/10) and 11 "sub" (/10/11, below 10), both holding the library-list rule;
//   bob (2) is a member of 10 (his groups: 10 and 11), carol (3) of 11, dave (4) of the default
//   group 1 (which holds the list rule too), and so is erin (5);
//   the local libraries 5 "alpha" (folder <home>/lib5) and 6 "beta" (<home>/lib6), owned by erin.
// The administrator is a super administrator ("auth_admin_user: admin").
namespace dravo::test::library {

using files::json;
using files::Quote;

// One row of dravo_libfiles as a test lays it out.
struct LibEntry {
  std::string file_id;
  std::string parent;
  std::string name;
  std::string type;
  std::string path;
  int deep = 1;
  int status = 1;
  std::string object{};
  int libid = 5;
  int favorite = 0;
  int share = 0;
  long long updatetime = 1000;
  std::string category{};
};

class LibTest : public files::TreeTest {
 public:
  void SetUp() override {
    TreeTest::SetUp();
    if (IsSkipped()) return;
    Sql("insert into dravo_auth_group (id,pid,title,status,rules,level,path) values "
        "(10,0,'team',1,'26',0,'/10'),(11,10,'sub',1,'26',1,'/10/11');"
        "insert into dravo_users (id,username,status) values (2,'bob',1),(3,'carol',1),(4,'dave',1),(5,'erin',1);"
        "insert into dravo_auth_user (uid,groupid,status,def) values (2,10,1,1),(3,11,1,1),(4,1,1,1),(5,1,1,1);"
        "insert into dravo_library (id,uid,name,path,status,type) values (5,5,'alpha'," +
        Quote(LibRoot(5).string()) + ",1,'local'),(6,5,'beta'," + Quote(LibRoot(6).string()) + ",1,'local')");
    std::filesystem::create_directories(LibRoot(5));
    std::filesystem::create_directories(LibRoot(6));
    for (const auto& [id, name] : std::vector<std::pair<int, std::string>>{{2, "bob"}, {3, "carol"}, {4, "dave"}, {5, "erin"}}) {
      Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" +
          std::to_string(id) + "," + Quote(name + "-dev") + ",0,'t','web','linux',0)");
      tokens_[name] = server_->MakeToken(std::to_string(id), name + "-dev");
    }
    tokens_["admin"] = token_;
  }

  std::filesystem::path LibRoot(int libid) const { return server_->home() / ("lib" + std::to_string(libid)); }

  // POST /api/library/<route> as `who`; the reply's JSON (HTTP status in *http).
  json As(const std::string& who, const std::string& route, const json& body, int* http = nullptr) const {
    auto r = server_->Post("/api/library/" + route, body, {{"Authorization", "Bearer " + tokens_.at(who)}});
    if (http) *http = r.status;
    return r.Json();
  }
  json RawAs(const std::string& who, const std::string& route, const std::string& body, int* http) const {
    auto r = server_->Request("POST", "/api/library/" + route, body,
                              {{"Authorization", "Bearer " + tokens_.at(who)}, {"Content-Type", "application/json"}});
    *http = r.status;
    return r.Json();
  }

  // Inserts the row; on a local library `with_content` also lays its file or folder on disk.
  void AddLib(const LibEntry& e, bool with_content = true) const {
    const bool folder = e.type == "folder";
    const std::string ext = folder ? "" : files::Extension(e.name);
    const std::string category = !e.category.empty() ? e.category : folder ? "" : files::Category(ext);
    Sql("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
        "category,content_hash,content_hash_name,size,type,path,deep,favorite,share,object) values (5," +
        std::to_string(e.libid) + "," + Quote(e.file_id) + "," + Quote(e.parent) + "," + Quote(e.name) + "," +
        Quote(ext) + ",1000," + std::to_string(e.updatetime) + "," + std::to_string(e.status) + "," +
        Quote(category) + ",'h-" + e.file_id + "','sha1',7," + Quote(e.type) + "," + Quote(e.path) + "," +
        std::to_string(e.deep) + "," + std::to_string(e.favorite) + "," + std::to_string(e.share) + "," +
        Quote(e.object) + ")");
    if (!with_content) return;
    const auto p = LibRoot(e.libid) / e.path.substr(1);
    if (folder) {
      std::filesystem::create_directories(p);
    } else {
      std::filesystem::create_directories(p.parent_path());
      WriteFile(p, "content of " + e.name);
    }
  }
  json LibRow(const std::string& file_id) const {
    auto rows = Rows("select * from dravo_libfiles where file_id=" + Quote(file_id));
    return rows.empty() ? json() : rows[0];
  }
  void Grant(int libid, int uid, int groupid, int auth) const {
    Sql("insert into dravo_auth_lib (libid,uid,groupid,addtime,auth) values (" + std::to_string(libid) + "," +
        std::to_string(uid) + "," + std::to_string(groupid) + ",0," + std::to_string(auth) + ")");
  }

  // A desktop client of `who` mirroring folders of library `libid`: each pair is the sync
  // folder's id and its folder path.
  std::unique_ptr<WsClient> LibSyncClient(const std::string& who, int libid,
                                          const std::vector<std::pair<std::string, std::string>>& folders) const {
    auto ws = std::make_unique<WsClient>(server_->port(), "/ws", tokens_.at(who));
    json list = json::array();
    for (const auto& [id, folderpath] : folders) {
      list.push_back({{"leixing", "library"},
                      {"localpath", "/home/u/" + id},
                      {"libid", libid},
                      {"folderid", id},
                      {"folderpath", folderpath}});
    }
    ws->Send(json{{"type", "synclist"}, {"synclist", list.dump()}});
    EXPECT_TRUE(ws->NextOfType("synclistret").has_value());
    return ws;
  }

  static json Fail(const std::string& msg) { return {{"status", -1}, {"msg", msg}}; }
  static json Ok(const std::string& msg) { return {{"status", 1}, {"msg", msg}}; }
  static json Refused() { return {{"status", 403}, {"msg", "您没有权限"}}; }

  std::map<std::string, std::string> tokens_;
};

}  // namespace dravo::test::library
