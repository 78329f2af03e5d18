// The fixture of the tests that release clients together into the tree's units of work, on both
// engines (see together_test.cpp): a gate in the server that holds each unit until the round's
// clients are there, the rows and disk content the rounds start from, and the checker of the
// tree's invariants that every round ends with.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/engine_server_fixture.h"
#include "utils/utils.h"

namespace dravo::test::together {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr int kRounds = 3;
// Rounds of the cases where a write meets a change of its folder: enough for the old order of
// commit and disk step to show.
inline constexpr int kDiskRounds = 20;

inline std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// One row of dravo_files as the invariants read it.
struct Row {
  std::string file_id, parent, name, type, path;
  int status = 0;
  long long size = 0;
};

class TogetherFixture : public EngineServerTest {
 protected:
  void SetUp() override {
    EngineServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = server_->home() / "files/1";
    fs::create_directories(root_);
  }

  // From now on the server holds each unit of work (or what passes the point `at`) until
  // `clients` of them have arrived; `more` joins the server's environment.
  void Gate(int clients, const std::string& at = "unit", std::vector<std::string> more = {}) {
    more.push_back("DRAVO_GATE_AT=" + at + ":" + std::to_string(clients));
    server_->SetEnv(std::move(more));
    server_->Restart();
  }
  void Ungate() {
    server_->SetEnv({});
    server_->Restart();
  }

  // Runs `call(i)` for i in [0, n) from n clients at once; the replies in order.
  std::vector<json> Together(int n, const std::function<json(int)>& call) const {
    std::vector<json> out(static_cast<size_t>(n));
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) clients.emplace_back([&, i] { out[static_cast<size_t>(i)] = call(i); });
    for (auto& t : clients) t.join();
    return out;
  }

  // A folder or file laid out as rows and disk content.
  void AddFolder(const std::string& id, const std::string& name) {
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values (1,1," +
        Quoted(id) + ",'root'," + Quoted(name) + ",'folder'," + Quoted("/" + name) + ",1,1)");
    fs::create_directories(root_ / name);
  }
  void AddFile(const std::string& id, const std::string& name, long long size) {
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size,file_extension) "
        "values (1,1," + Quoted(id) + ",'root'," + Quoted(name) + ",'file'," + Quoted("/" + name) + ",1,1," +
        std::to_string(size) + ",'bin')");
    std::ofstream(root_ / name, std::ios::binary) << std::string(static_cast<size_t>(size), 'x');
  }

  // Bob (user 2) with a local drive of his own (id 2); his token.
  std::string AddBob() {
    Sql("insert into dravo_users (id,username,email,password,regtime,status) values (2,'bob','bob@x','p',0,1)");
    Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (2,'d2',0,'t','web','x',0)");
    const std::string ploy = Sql("select ployid from dravo_drive where id=1");
    Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,2," + ploy + ",'bob','local',1000000)");
    return server_->MakeToken("2", "d2");
  }

  // Waits until every background unzip has ended: none is still promised, no disk step waits.
  // (The wait is bounded only so that a job that hangs fails the test, with what it left.)
  void WaitJobsDone() const {
    for (int i = 0; i < 6000 && Sql("select count(*) from dravo_journal") != "0"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const fs::path log = server_->home() / "logs/error.log";
    ASSERT_EQ(Sql("select count(*) from dravo_journal"), "0")
        << "the unzip jobs did not end:\n" << Sql("select batch,op,src,dst from dravo_journal") << "\n"
        << (fs::exists(log) ? ReadFile(log) : "");
  }

  // A WebDAV request of the account `user` (the administrator's "admin" unless told) with password
  // "davpass", and `headers` besides.
  HttpReply Dav(const std::string& method, const std::string& target, const std::string& body,
                const std::string& user = "admin", std::map<std::string, std::string> headers = {}) const {
    const std::string plain = user + ":davpass";
    std::string b64(4 * ((plain.size() + 2) / 3), '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                   reinterpret_cast<const unsigned char*>(plain.data()),
                                                   static_cast<int>(plain.size()))));
    headers["Authorization"] = "Basic " + b64;
    return server_->Request(method, target, body, headers);
  }

  // Empties drive 1 (rows and disk) and gives it `capacity` bytes.
  void EmptyDrive(long long capacity) {
    Sql("delete from dravo_files where drive_id=1");
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    Sql("update dravo_drive set capacity=" + std::to_string(capacity) + ",addition=0 where id=1");
  }

  // The rows of drive `drive` (the administrator's drive 1 unless told).
  std::vector<Row> Rows(int drive = 1) const {
    std::vector<Row> out;
    std::istringstream in(Sql("select file_id,p_file_id,name,type,path,status,size from dravo_files where drive_id=" +
                              std::to_string(drive)));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::string cell;
      std::istringstream cells(line);
      while (std::getline(cells, cell, '\t')) f.push_back(cell);
      if (f.size() < 7) continue;
      out.push_back({f[0], f[1], f[2], f[3], f[4], std::stoi(f[5]), std::stoll(f[6])});
    }
    return out;
  }

  // The invariants of the tree of drive 1, or of drive `drive` whose content lies in `root`.
  void CheckTree() const { CheckTree(1, root_); }
  void CheckTree(int drive, const fs::path& root) const {
    const auto rows = Rows(drive);
    std::map<std::pair<std::string, std::string>, int> names;
    std::map<std::string, std::string> parent;
    std::set<std::string> paths;
    long long sum = 0;
    for (const auto& r : rows) {
      const int seen = ++names[std::make_pair(r.parent, r.name)];
      EXPECT_EQ(seen, 1) << "two entries called " << r.name << " in " << r.parent;
      parent[r.file_id] = r.parent;
      paths.insert(r.path);
      sum += r.size;
    }
    for (const auto& r : rows) {
      std::string at = r.file_id;
      int depth = 0;
      while (parent.count(at) && depth < 100) at = parent[at], ++depth;
      EXPECT_LT(depth, 100) << r.name << " lies below itself";
      EXPECT_TRUE(at == "root" || at == "trash") << r.name << " hangs from " << at;
      const fs::path on_disk = root / r.path.substr(1);
      EXPECT_TRUE(r.type == "folder" ? fs::is_directory(on_disk) : fs::is_regular_file(on_disk))
          << r.path << " is missing on disk";
      if (r.type == "file" && fs::is_regular_file(on_disk)) {
        EXPECT_EQ(static_cast<long long>(fs::file_size(on_disk)), r.size) << r.path;
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = "/" + fs::relative(e.path(), root).string();
      if (rel == "/trash") continue;
      EXPECT_TRUE(paths.count(rel)) << rel << " is on disk without a row";
    }
    EXPECT_EQ(Sql("select used from dravo_drive where id=" + std::to_string(drive)), std::to_string(sum))
        << "the used figure of drive " << drive;
  }

  // What a restart keeps: each of `ids` has its row, and the tree its invariants.
  void CheckAfterRestart(const std::set<std::string>& ids) {
    Ungate();
    std::set<std::string> there;
    for (const auto& r : Rows()) there.insert(r.file_id);
    for (const auto& id : ids) EXPECT_TRUE(there.count(id)) << id << " was answered success and is gone";
    CheckTree();
  }

  // A local upload of `content` as `name` into the top folder, chunk sent; its completion body.
  json Staged(const std::string& name, const std::string& content, const std::string& pfid = "root") const {
    const std::string hash = utils::Sha1s(content);
    const std::string target = "/api/file/putfilechunk?hash=" + hash + "&filename=" + name +
                               "&p_file_id=" + pfid + "&driveid=1&savename=0&len=" + std::to_string(content.size()) +
                               "&md5name=" + utils::Md5(name);
    auto r = server_->Request("PUT", target, content, {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(r.Json()["status"], 1) << r.body;
    return {{"hash", hash}, {"filename", name}, {"filesize", std::to_string(content.size())},
            {"p_file_id", pfid}, {"driveid", "1"}};
  }

  // Rounds a case tried and rounds it ended consistent in, printed for the record.
  void Tally(const std::string& what, int tried, int consistent) const {
    std::printf("[ tally    ] %s on %s: %d of %d rounds consistent\n", what.c_str(), GetParam().c_str(), consistent,
                tried);
  }
  // CheckTree (and `more` checks), counting the round as consistent when they added no failure.
  void CheckRound(int& consistent, const std::function<void()>& more = {}) const {
    const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    CheckTree();
    if (more) more();
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == before) ++consistent;
  }

  fs::path root_;
};

}  // namespace dravo::test::together
