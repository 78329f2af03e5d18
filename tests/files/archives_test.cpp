// Zip and unzip jobs on the local drive over HTTP: the archive row and its content, hostile
// archives refused with nothing written, the new folder of an unzip and the scan that follows.
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tree_fixture.h"

namespace dravo::test::files {
namespace {

namespace fs = std::filesystem;

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0100644;
};

void MakeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_OVERWRITE);
    ASSERT_GE(i, 0) << e.name;
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ArchivesTest : public TreeTest {
 protected:
  // Polls until the query returns a row (jobs run in the background), 20 s at most.
  json WaitRow(const std::string& sql) const {
    for (int i = 0; i < 400; ++i) {
      auto rows = Rows(sql);
      if (!rows.empty()) return rows[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return json();
  }
  // True once the server's main log holds `text` at least `times` times, 20 s at most.
  bool WaitLog(const std::string& text, size_t times = 1) const {
    for (int i = 0; i < 400; ++i) {
      std::error_code ec;
      for (const auto& f : fs::recursive_directory_iterator(server_->home() / "logs", ec)) {
        if (!f.is_regular_file() || f.path().filename() != "log.log") continue;
        const std::string log = Slurp(f.path());
        size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        if (n >= times) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Lays an archive row and its file in the drive's root folder.
  void AddZip(const std::string& id, const std::string& name, const std::vector<ZipEntry>& entries) {
    Add({id, "root", name, "file", "/" + name});
    MakeZip(root_ / name, entries);
  }
};

TEST_F(ArchivesTest, RefusalsOfBothRoutes) {
  Add({"f1", "root", "a.txt", "file", "/a.txt"});
  for (const char* route : {"jieyafiles", "yasuofiles"}) {
    int http = 0;
    auto r = CallRaw(route, "{not json", &http);
    EXPECT_EQ(http, 400);
    EXPECT_EQ(r["msg"], "参数错误");
    struct Case {
      json body;
      const char* msg;
    } cases[] = {
        {{{"fileids", json::array()}, {"pfileid", "root"}, {"driveid", "1"}}, "参数错误"},
        {{{"fileids", {"f1"}}, {"driveid", "1"}}, "参数错误"},
        {{{"fileids", {"f1"}}, {"pfileid", "root"}, {"driveid", "99"}}, "获取存储空间失败"},
    };
    for (const auto& tc : cases) {
      r = Call(route, tc.body, &http);
      EXPECT_EQ(http, 200);
      EXPECT_EQ(r["status"], -1) << route << tc.body;
      EXPECT_EQ(r["msg"], tc.msg) << route << tc.body;
    }
  }
  // Ids that are not in the folder select nothing.
  auto r = Call("yasuofiles", {{"fileids", {"f1"}}, {"pfileid", "other"}, {"driveid", "1"}});
  EXPECT_EQ(r["msg"], "请选择文件");
  Sql("update dravo_drive set type='s3' where id=1");
  for (const char* route : {"jieyafiles", "yasuofiles"}) {
    r = Call(route, {{"fileids", {"f1"}}, {"pfileid", "root"}, {"driveid", "1"}});
    EXPECT_EQ(r["msg"], "暂只支持本地策略") << route;
  }
}

// A folder tree zipped from the root: the row's hash and size are the archive's, unzip -l lists the
// entries relative to the parent, links are not followed and the file is 0644.
TEST_F(ArchivesTest, ZipOfFolderTree) {
  Add({"d1", "root", "docs", "folder", "/docs"});
  Add({"f1", "d1", "a.txt", "file", "/docs/a.txt", 2});
  Add({"d2", "d1", "sub", "folder", "/docs/sub", 2});
  Add({"f2", "d2", "b.txt", "file", "/docs/sub/b.txt", 3});
  Add({"f3", "root", "left.txt", "file", "/left.txt"});
  fs::create_directories(root_ / "docs/empty");
  fs::create_symlink("/etc/passwd", root_ / "docs/link");
  auto ws = SyncClient({{"s1", "/"}});
  auto r = Call("yasuofiles", {{"fileids", {"d1", "nope"}}, {"pfileid", "root"}, {"driveid", "1"}});
  ASSERT_EQ(r["msg"], "添加压缩任务成功") << r;
  auto row = WaitRow("select * from dravo_files where file_extension='zip'");
  ASSERT_FALSE(row.is_null());
  const std::string name = row["name"];
  EXPECT_EQ(name.rfind("归档_", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("归档_20250307_142501.zip").size()) << name;
  EXPECT_EQ(row["path"], "/" + name);
  EXPECT_EQ(row["deep"], 1);
  EXPECT_EQ(row["p_file_id"], "root");
  EXPECT_EQ(row["category"], "others");
  EXPECT_EQ(row["content_type"], "application/octet-stream");
  const fs::path archive = root_ / name;
  EXPECT_EQ(row["size"].get<long long>(), static_cast<long long>(fs::file_size(archive)));
  auto sha = utils::RunProgram({"sha1sum", archive.string()}, std::chrono::seconds(30));
  EXPECT_EQ(sha.out.substr(0, 40), row["content_hash"].get<std::string>());
  auto list = utils::RunProgram({"unzip", "-Z1", archive.string()}, std::chrono::seconds(30));
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "docs/\ndocs/a.txt\ndocs/empty/\ndocs/sub/\ndocs/sub/b.txt\n");
  EXPECT_EQ(utils::RunProgram({"unzip", "-p", archive.string(), "docs/sub/b.txt"}, std::chrono::seconds(30)).out,
            "content of b.txt");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto notices = Notices(*ws, 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["message"], "download");
}

// Zipping the files inside a folder names the archive after it; entries carry no folder prefix.
TEST_F(ArchivesTest, ZipInsideFolderNamedAfterIt) {
  Add({"d1", "root", "docs", "folder", "/docs"});
  Add({"f1", "d1", "a.txt", "file", "/docs/a.txt", 2});
  auto r = Call("yasuofiles", {{"fileids", {"f1"}}, {"pfileid", "d1"}, {"driveid", "1"}});
  ASSERT_EQ(r["status"], 1);
  auto row = WaitRow("select * from dravo_files where file_extension='zip'");
  ASSERT_FALSE(row.is_null());
  const std::string name = row["name"];
  EXPECT_EQ(name.rfind("docs_", 0), 0u) << name;
  EXPECT_EQ(row["path"], "/docs/" + name);
  EXPECT_EQ(row["deep"], 2);
  auto list = utils::RunProgram({"unzip", "-Z1", (root_ / "docs" / name).string()}, std::chrono::seconds(30));
  EXPECT_EQ(list.out, "a.txt\n");
}

// Rows whose content is not on disk give a valid archive without entries, with its row.
TEST_F(ArchivesTest, ZipOfNothingOnDiskIsEmptyArchive) {
  Add({"f1", "root", "a.txt", "file", "/a.txt"}, false);
  auto r = Call("yasuofiles", {{"fileids", {"f1"}}, {"pfileid", "root"}, {"driveid", "1"}});
  ASSERT_EQ(r["status"], 1);
  auto row = WaitRow("select * from dravo_files where file_extension='zip'");
  ASSERT_FALSE(row.is_null());
  const fs::path archive = root_ / row["name"].get<std::string>();
  EXPECT_EQ(row["size"].get<long long>(), static_cast<long long>(fs::file_size(archive)));
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr) << err;
  EXPECT_EQ(zip_get_num_entries(za, 0), 0);
  zip_discard(za);
}

// The new folder beside the archive gets the extracted entries, then the scan lists them with their
// sizes and hashes and tells the sync clients; a taken name gets
// the time; a non-zip selection stops the loop.
TEST_F(ArchivesTest, UnzipIntoNewFolderThenScan) {
  AddZip("z1", "photos.2024.zip", {{"a.txt", "hello"}, {"sub/", "", 040755}, {"sub/b.sh", "#!", 0104755}});
  Add({"t1", "root", "notes.txt", "file", "/notes.txt"});
  AddZip("z2", "more.zip", {{"c.txt", "c"}});
  auto ws = SyncClient({{"s1", "/photos_2024_zip/sub"}});
  auto r = Call("jieyafiles", {{"fileids", {"z1", "t1", "z2"}}, {"pfileid", "root"}, {"driveid", "1"}});
  ASSERT_EQ(r["msg"], "添加解压任务成功") << r;
  auto row = WaitRow("select * from dravo_files where name='photos_2024_zip'");
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row["type"], "folder");
  EXPECT_EQ(row["path"], "/photos_2024_zip");
  EXPECT_EQ(row["deep"], 1);
  // The scan lists the extracted tree: the sync client of the sub folder hears of its content only.
  auto notices = Notices(*ws, 2);
  std::vector<std::string> announced;
  for (const auto& n : notices) announced.push_back(n["message"].get<std::string>() + " " + n["data"]["path"].get<std::string>());
  EXPECT_EQ(announced, (std::vector<std::string>{"download /photos_2024_zip/sub", "download /photos_2024_zip/sub/b.sh"}));
  const std::string folder_id = row["file_id"];
  ASSERT_FALSE(WaitRow("select * from dravo_files where name='b.sh'").is_null());
  struct Listed {
    std::string name, type, path, hash;
    long long size;
  };
  auto listed = [&](const std::string& parent) {
    std::vector<Listed> out;
    auto l = Call("list", {{"driveid", "1"}, {"p_file_id", parent}, {"order_by", "name"}, {"order_direction", "ascend"}});
    for (const auto& e : l["data"])
      out.push_back({e["name"], e["type"], e["path"], e.value("content_hash", ""), e["size"].get<long long>()});
    return out;
  };
  auto top = listed(folder_id);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].name, "sub");
  EXPECT_EQ(top[0].type, "folder");
  EXPECT_EQ(top[1].name, "a.txt");
  EXPECT_EQ(top[1].path, "/photos_2024_zip/a.txt");
  EXPECT_EQ(top[1].size, 5);
  EXPECT_EQ(top[1].hash, "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");  // sha1 of "hello"
  auto sub = listed(Rows("select file_id from dravo_files where name='sub'")[0]["file_id"]);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].path, "/photos_2024_zip/sub/b.sh");
  EXPECT_EQ(sub[0].size, 2);
  EXPECT_EQ(sub[0].hash, "2d46bc445fe5eef1125228cce271ca63a02b246d");
  EXPECT_EQ(Slurp(root_ / "photos_2024_zip/a.txt"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "photos_2024_zip/sub/b.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07111, 0u);
  EXPECT_FALSE(fs::exists(root_ / "more_zip"));  // after the non-zip entry nothing more is looked at

  r = Call("jieyafiles", {{"fileids", {"z1"}}, {"pfileid", "root"}, {"driveid", "1"}});
  ASSERT_EQ(r["status"], 1);
  auto again = WaitRow("select * from dravo_files where name like 'photos_2024_zip_%'");
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["name"].get<std::string>().size(), std::string("photos_2024_zip_20250307_142501").size());
}

// Hostile archives: the folder is made, but nothing is extracted into it or outside it.
TEST_F(ArchivesTest, HostileArchivesWriteNothing) {
  Sql("update dravo_drive set capacity=3000000, addition=0 where id=1");
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  } cases[] = {
      {"slip.zip", {{"ok.txt", "ok"}, {"../evil.txt", "x"}}},
      {"nested.zip", {{"ok.txt", "ok"}, {"a/../../evil.txt", "x"}}},
      {"absolute.zip", {{"ok.txt", "ok"}, {"/tmp/dravo-archives-evil.txt", "x"}}},
      {"backslash.zip", {{"ok.txt", "ok"}, {"..\\evil.txt", "x"}}},
      {"link.zip", {{"ok.txt", "ok"}, {"link", "/etc/passwd", 0120777}}},
      {"bomb.zip", {{"ok.txt", "ok"}, {"zeros.bin", std::string(5000000, '\0')}}},
  };
  for (const auto& tc : cases) {
    const std::string id = std::string("z_") + tc.name;
    AddZip(id, tc.name, tc.entries);
    auto r = Call("jieyafiles", {{"fileids", {id}}, {"pfileid", "root"}, {"driveid", "1"}});
    ASSERT_EQ(r["status"], 1) << tc.name;
  }
  ASSERT_TRUE(WaitLog("解压失败", std::size(cases)));
  for (const auto& tc : cases) {
    std::string folder = tc.name;
    std::replace(folder.begin(), folder.end(), '.', '_');
    ASSERT_TRUE(fs::is_directory(root_ / folder)) << tc.name;
    EXPECT_TRUE(fs::is_empty(root_ / folder)) << tc.name;
  }
  EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(server_->home() / "files/evil.txt"));
  EXPECT_FALSE(fs::exists("/tmp/dravo-archives-evil.txt"));
}

// A zip job is checked against the drive's free capacity before any archive is written: what it
// would hold does not fit, so it is refused and nothing appears; a smaller one is written.
TEST_F(ArchivesTest, ZipWithinFreeCapacityOnly) {
  Sql("update dravo_drive set capacity=100000, addition=0 where id=1");
  Add({"d1", "root", "docs", "folder", "/docs"});
  Add({"f1", "d1", "big.bin", "file", "/docs/big.bin", 2, 1, 10});
  WriteFile(root_ / "docs/big.bin", std::string(150000, 'b'));
  Add({"f2", "root", "small.txt", "file", "/small.txt", 1, 1, 20});
  auto r = Call("yasuofiles", {{"fileids", {"d1"}}, {"pfileid", "root"}, {"driveid", "1"}});
  EXPECT_EQ(r["status"], -1);
  EXPECT_EQ(r["msg"], "存储空间容量不足");
  r = Call("yasuofiles", {{"fileids", {"f2"}}, {"pfileid", "root"}, {"driveid", "1"}});
  ASSERT_EQ(r["msg"], "添加压缩任务成功") << r;
  auto row = WaitRow("select * from dravo_files where file_extension='zip'");
  ASSERT_FALSE(row.is_null());
  std::vector<std::string> zips;
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().extension() == ".zip") zips.push_back(e.path().filename().string());
  EXPECT_EQ(zips, std::vector<std::string>{row["name"].get<std::string>()});
}

// Every file an unzip leaves below its folder has a row: entries named "trash" (at the archive's
// top or deeper) follow the tree's name rule and are not extracted, and an archive that fails
// part-way (an entry below a file) leaves nothing behind.
TEST_F(ArchivesTest, UnzipLeavesNoFileWithoutRow) {
  AddZip("z1", "t.zip", {{"trash/x.txt", "x"}, {"a.txt", "a"}, {"sub/trash/y.txt", "y"}, {"sub/c.txt", "c"}});
  AddZip("z2", "broken.zip", {{"a", "a file"}, {"a/b.txt", "below a file"}});
  ASSERT_EQ(Call("jieyafiles", {{"fileids", {"z1"}}, {"pfileid", "root"}, {"driveid", "1"}})["status"], 1);
  ASSERT_FALSE(WaitRow("select * from dravo_files where name='c.txt'").is_null());
  ASSERT_EQ(Call("jieyafiles", {{"fileids", {"z2"}}, {"pfileid", "root"}, {"driveid", "1"}})["status"], 1);
  ASSERT_TRUE(WaitLog("解压失败"));
  std::set<std::string> rows;
  for (const auto& r : Rows("select path from dravo_files")) rows.insert(r["path"].get<std::string>());
  EXPECT_EQ(rows, (std::set<std::string>{"/t.zip", "/broken.zip", "/t_zip", "/t_zip/a.txt", "/t_zip/sub",
                                         "/t_zip/sub/c.txt", "/broken_zip"}));
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    const std::string path = "/" + fs::relative(e.path(), root_).string();
    EXPECT_TRUE(rows.count(path)) << "no row for " << path;
  }
  EXPECT_TRUE(fs::is_empty(root_ / "broken_zip"));
}

// A missing archive file fails the job and leaves its folder empty.
TEST_F(ArchivesTest, MissingArchiveFileFailsJob) {
  Add({"z1", "root", "gone.zip", "file", "/gone.zip"}, false);
  auto r = Call("jieyafiles", {{"fileids", {"z1"}}, {"pfileid", "root"}, {"driveid", "1"}});
  ASSERT_EQ(r["status"], 1);
  EXPECT_TRUE(WaitLog("解压失败: open"));
  EXPECT_TRUE(fs::is_empty(root_ / "gone_zip"));
}

// A stop of the server during a zip job ends the job and the process cleanly: the exit status is
// 0, and neither the archive under its final name, nor libzip's temporary file, nor its row is
// left. The content is a sparse file far too large to finish before the stop.
TEST_F(ArchivesTest, StopDuringZipLeavesNoArchive) {
  Add({"d1", "root", "huge", "folder", "/huge"});
  {
    std::ofstream sparse(root_ / "huge/zeros.bin", std::ios::binary);
    sparse.seekp((64ll << 30) - 1);
    sparse.put('\0');
    ASSERT_TRUE(sparse.good());
  }
  auto r = Call("yasuofiles", {{"fileids", {"d1"}}, {"pfileid", "root"}, {"driveid", "1"}});
  ASSERT_EQ(r["msg"], "添加压缩任务成功") << r;
  // The archive is written in a staging folder of the drive's policy and moved in at the end.
  auto archive_files = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& f : fs::recursive_directory_iterator(server_->home() / "files", ec))
      if (f.path().filename().string().rfind("归档_", 0) == 0) names.push_back(f.path().filename().string());
    return names;
  };
  // The job is writing once libzip's temporary file is there (the watchdog is the test's own time limit).
  std::vector<std::string> seen;
  for (int i = 0; i < 6000 && seen.empty(); ++i) {
    seen = archive_files();
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(seen.size(), 1u) << "the job never started writing";
  ASSERT_NE(fs::path(seen[0]).extension(), ".zip") << "the archive was finished before the stop: " << seen[0];
  EXPECT_EQ(server_->Stop(), 0) << server_->Output();
  EXPECT_EQ(archive_files(), std::vector<std::string>{});
  EXPECT_EQ(Rows("select name from dravo_files where file_extension='zip'"), json::array());
  EXPECT_TRUE(WaitLog("压缩中止"));
}

}  // namespace
}  // namespace dravo::test::files
