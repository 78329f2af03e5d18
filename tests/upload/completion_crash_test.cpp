// A local upload's file and its row arrive together on every completion road (personal drives,
// libraries, sync, albums, hosting), on SQLite and on MariaDB: the server is killed (SIGKILL
// through its crash hook) between the merge and the commit, and after the commit before the file
// is moved into place; after the restart rows and disk agree, nothing of the unfinished completion
// is left, and the same name uploads again. A file left at the name without a row (a crash of an
// older server) never blocks the upload either.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/engine_server_fixture.h"
#include "support/server_fixture.h"
#include "support/support.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// What the scratch folder ".staging" of `dir` holds: nothing once every completion has ended.
std::vector<std::string> Scratch(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir / ".staging")) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir / ".staging")) out.push_back(e.path().string());
  return out;
}

class CompletionCrashTest : public EngineServerTest {
 protected:
  void SetUp() override {
    EngineServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    files_ = server_->home() / "files";
    lib_ = server_->home() / "lib5";
    fs::create_directories(files_ / "1" / "hosted");
    fs::create_directories(lib_);
    Sql("insert into dravo_library (id,uid,name,path,status,type) values (5,1,'alpha'," + Quoted(lib_.string()) +
        ",1,'local')");
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,addtime,updatetime,status,type,path,deep) "
        "values (1,1,'fh','root','hosted',0,0,1,'folder','/hosted',1)");
    auto r = Post("/api/tuchuang/savetuchuang", {{"title", "pics"}, {"driveid", 1}, {"folderid", "fh"}, {"def", 0}});
    ASSERT_EQ(r["msg"], "保存成功") << r;
    tcid_ = std::stoll(Sql("select id from dravo_tuchuang where title='pics'"));
  }

  int Count(const std::string& sql) const { return std::stoi(Sql(sql)); }
  json Put(const std::string& target, const std::string& body) const {
    return server_->Request("PUT", target, body, {{"Authorization", "Bearer " + token_}}).Json();
  }

  fs::path files_, lib_;
  long long tcid_ = 0;
};

// One road: `upload` sends the chunks and the completion of `name` and returns the completion's
// reply; `place` is where the file lands and `rows` counts the rows that name it.
struct Road {
  const char* what;
  std::function<json(const std::string& name, const std::string& content)> upload;
  std::function<fs::path(const std::string& name)> place;
  std::function<int(const std::string& name)> rows;
};

TEST_P(CompletionCrashTest, FileAndRowArriveTogetherOnEveryRoad) {
  // Raw chunks of 1000 bytes through the chunk route of `base` with the query `extra`.
  auto chunks = [&](const std::string& base, const std::string& extra, const std::string& content,
                    const char* len_key = "len") {
    for (size_t at = 0, i = 0; at < content.size(); at += 1000, ++i) {
      const std::string body = content.substr(at, 1000);
      auto r = Put(base + "?hash=" + utils::Sha1s(content) + "&savename=" + std::to_string(i) + "&" + len_key + "=" +
                       std::to_string(body.size()) + extra,
                   body);
      EXPECT_EQ(r["status"], 1) << base << " " << r;
    }
  };
  const std::string cover = "/9j/4AAQSkZJRg==";  // any Base64
  std::string hosted_name;                        // the stored name of the last hosting start
  const Road roads[] = {
      {"personal",
       [&](const std::string& name, const std::string& content) {
         chunks("/api/file/putfilechunk", "&filename=" + name + "&p_file_id=root&driveid=1", content);
         return Post("/api/file/complateuploadv2", {{"hash", utils::Sha1s(content)}, {"filename", name},
                                                    {"filesize", std::to_string(content.size())},
                                                    {"p_file_id", "root"}, {"driveid", "1"}});
       },
       [&](const std::string& name) { return files_ / "1" / name; },
       [&](const std::string& name) { return Count("select count(*) from dravo_files where name=" + Quoted(name)); }},
      {"library",
       [&](const std::string& name, const std::string& content) {
         chunks("/api/library/putfilechunk", "&filename=" + name + "&p_file_id=root&libid=5", content);
         return Post("/api/library/complateupload", {{"hash", utils::Sha1s(content)}, {"filename", name},
                                                     {"filesize", std::to_string(content.size())},
                                                     {"p_file_id", "root"}, {"libid", "5"}});
       },
       [&](const std::string& name) { return lib_ / name; },
       [&](const std::string& name) {
         return Count("select count(*) from dravo_libfiles where name=" + Quoted(name));
       }},
      {"sync",
       [&](const std::string& name, const std::string& content) {
         // Sync uploads stage where personal ones do.
         chunks("/api/file/putfilechunk", "&filename=" + name + "&p_file_id=root&driveid=1", content);
         return Post("/api/sync/complatefileupload", {{"filehash", utils::Sha1s(content)}, {"filename", name},
                                                      {"filesize", content.size()}, {"pfileid", "root"},
                                                      {"driveid", 1}});
       },
       [&](const std::string& name) { return files_ / "1" / name; },
       [&](const std::string& name) { return Count("select count(*) from dravo_files where name=" + Quoted(name)); }},
      {"album",
       [&](const std::string& name, const std::string& content) {
         chunks("/api/file/putalbumchunk", "&filename=" + name + "&localidentifier=L&driveid=1", content,
                "chunksize");
         return Post("/api/album/complateupload",
                     {{"hash", utils::Sha1s(content)}, {"filename", name}, {"filesize", std::to_string(content.size())},
                      {"localIdentifier", "L-" + name}, {"driveid", "1"}, {"deviceid", "phone"},
                      {"thumbcover", cover}, {"createDate", "2024-05-06 07:08:09"}});
       },
       [&](const std::string& name) { return files_ / "album/1/phone/2024/5" / name; },
       [&](const std::string& name) { return Count("select count(*) from dravo_album where name=" + Quoted(name)); }},
      {"hosting",
       [&](const std::string& name, const std::string& content) {
         auto s = Post("/api/tuchuang/createfile", {{"tcid", tcid_}, {"truepath", name}, {"folderid", "x"},
                                                    {"filehash", utils::Sha1s(content)}, {"filesize", content.size()}});
         EXPECT_EQ(s["status"], 2) << s;
         hosted_name = s.value("filename", "");
         const std::string pfid = s.value("pfileid", "");
         chunks("/api/tuchuang/putfilechunk",
                "&filename=" + hosted_name + "&p_file_id=" + pfid + "&tcid=" + std::to_string(tcid_), content);
         return Post("/api/tuchuang/complatefileupload", {{"filehash", utils::Sha1s(content)},
                                                          {"filename", hosted_name}, {"filesize", content.size()},
                                                          {"pfileid", pfid}, {"tcid", tcid_}});
       },
       [&](const std::string&) {
         const std::string path = Sql("select path from dravo_files where name=" + Quoted(hosted_name));
         if (!path.empty()) return files_ / "1" / path.substr(1);
         // No row: the stored name lies in one month folder below the configuration's folder.
         for (const auto& e : fs::recursive_directory_iterator(files_ / "1" / "hosted"))
           if (e.path().filename() == hosted_name) return e.path();
         return files_ / "1" / "hosted" / hosted_name;
       },
       [&](const std::string&) {
         return Count("select count(*) from dravo_files where name=" + Quoted(hosted_name)) +
                Count("select count(*) from dravo_tuchuangfile where name=" + Quoted(hosted_name));
       }},
  };
  struct Kill {
    const char* point;
    bool committed;  // the rows are in after the restart
  } kills[] = {{"upload.merged", false}, {"journal.committed", true}};

  unsigned seed = 1;
  for (const auto& road : roads) {
    for (const auto& k : kills) {
      const std::string name = std::string(road.what) + "-" + k.point + ".bin";
      SCOPED_TRACE(name);
      const std::string content = Bytes(2500, ++seed);
      server_->SetEnv({std::string("DRAVO_CRASH_AT=") + k.point});
      server_->Restart();
      try {
        road.upload(name, content);
      } catch (const std::exception&) {
        // The connection died with the server.
      }
      ASSERT_EQ(server_->WaitExit(std::chrono::seconds(60)), std::optional<int>(128 + SIGKILL))
          << "the crash point was not reached";
      server_->SetEnv({});
      server_->Restart();
      EXPECT_EQ(Count("select count(*) from dravo_journal"), 0);
      EXPECT_EQ(Scratch(files_), std::vector<std::string>());
      EXPECT_EQ(Scratch(server_->home()), std::vector<std::string>());  // beside the library's folder
      EXPECT_FALSE(fs::exists(lib_ / ".staging"));
      const int hosted_rows = std::string(road.what) == "hosting" ? 2 : 1;
      EXPECT_EQ(road.rows(name), k.committed ? hosted_rows : 0);
      const fs::path place = road.place(name);
      EXPECT_EQ(fs::exists(place), k.committed) << place;
      if (k.committed) {
        EXPECT_EQ(ReadFile(place), content);
        continue;
      }
      // Nothing came of the killed completion: the same name uploads again.
      auto r = road.upload(name, content);
      EXPECT_EQ(r["status"], 1) << r;
      EXPECT_EQ(road.rows(name), hosted_rows);
      EXPECT_EQ(ReadFile(road.place(name)), content);
    }
  }

  // A file at the name with no row, as a crash of an older server left it, is replaced.
  for (const auto& road : {roads[0], roads[1]}) {
    const std::string name = std::string(road.what) + "-leftover.bin";
    SCOPED_TRACE(name);
    WriteFile(road.place(name), "left over");
    const std::string content = Bytes(1500, ++seed);
    auto r = road.upload(name, content);
    EXPECT_EQ(r["status"], 1) << r;
    EXPECT_EQ(road.rows(name), 1);
    EXPECT_EQ(ReadFile(road.place(name)), content);
  }
}

// A staged upload whose recorded removal a power cut lost (its commit does not wait for the disk)
// is swept at the first staging after the restart, once an hour has passed over it; what a journal
// row still removes (another server's upload under way) and what is younger stay.
TEST_P(CompletionCrashTest, StagedContentWithoutItsRecordIsSweptAtTheFirstUpload) {
  const fs::path staging = files_ / ".staging";
  fs::create_directories(staging / "lostfolder0000000000000000");
  WriteFile(staging / "lostfolder0000000000000000/part", "old");
  WriteFile(staging / "lost000000000000000000000.upload", "old");
  WriteFile(staging / "kept000000000000000000000.upload", "under way elsewhere");
  WriteFile(staging / "young00000000000000000000.upload", "just staged");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* name : {"lostfolder0000000000000000", "lost000000000000000000000.upload",
                           "kept000000000000000000000.upload"})
    fs::last_write_time(staging / name, old);
  Sql("insert into dravo_journal (batch,server,root,op,src,dst,addtime) values ('b','" + std::string(40, 'e') + "'," +
      Quoted(files_.string()) + ",'remove','.staging/kept000000000000000000000.upload','',0)");
  server_->Restart();

  const std::string content = Bytes(1500, 7);
  for (size_t at = 0, i = 0; at < content.size(); at += 1000, ++i) {
    const std::string body = content.substr(at, 1000);
    auto r = Put("/api/file/putfilechunk?hash=" + utils::Sha1s(content) + "&savename=" + std::to_string(i) +
                     "&len=" + std::to_string(body.size()) + "&filename=swept.bin&p_file_id=root&driveid=1",
                 body);
    ASSERT_EQ(r["status"], 1) << r;
  }
  auto r = Post("/api/file/complateuploadv2", {{"hash", utils::Sha1s(content)}, {"filename", "swept.bin"},
                                               {"filesize", std::to_string(content.size())},
                                               {"p_file_id", "root"}, {"driveid", "1"}});
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(ReadFile(files_ / "1/swept.bin"), content);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(staging)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kept000000000000000000000.upload", "young00000000000000000000.upload"}));
  Sql("delete from dravo_journal");
  fs::remove_all(staging);
}

INSTANTIATE_TEST_SUITE_P(Engines, CompletionCrashTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
