// Names that differ only in letter case, accents or emoji are two names on both engines, as they
// are two names on the disk: every road that writes a name makes two entries, each with its own
// bytes, and share ids and searches tell them apart too.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/engine_server_fixture.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Percent-encoding of a path segment or query value.
std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would make isalnum undefined, and the shift below
  // would give a negative index into hex.
  for (unsigned char c : s) {
    // Bytes outside ASCII and the space are escaped, so the accented, emoji and padded names
    // survive a URL: "pad " becomes pad%20. A slash is escaped as well, so the result stays one
    // path segment.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Encodes the user and password for the Basic authorization header of the WebDAV requests. Whole
// groups of three bytes come first, then a rest of one or two bytes with padding; an empty input
// gives an empty text.
std::string Base64(const std::string& s) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < s.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    // Cuts the 24 bits into four 6-bit indexes, highest first. The bytes of "adm" are 0x61646D,
    // which gives 24, 22, 17 and 45, hence "YWRt".
    for (int k = 18; k >= 0; k -= 6) out += abc[(n >> k) & 63];
  }
  if (i + 1 == s.size()) {
    // One byte left over fills 8 of the 12 bits that two characters hold; the low four stay zero.
    // "M" becomes "TQ==".
    const unsigned n = static_cast<unsigned char>(s[i]) << 16;
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    // Two bytes left over fill 16 of the 18 bits of three characters, so one padding sign
    // completes the group: "Ma" becomes "TWE=".
    const unsigned n = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The pairs that one collation or another takes for one name (a padding one: trailing spaces).
const std::pair<std::string, std::string> kPairs[] = {
    {"😀", "😎"}, {"Docs", "docs"}, {"café", "cafe"}, {"README.md", "readme.md"}, {"pad", "pad "}};

// Runs each test once per database engine. The roads that write a name are driven over HTTP, then
// the rows are read by SQL and, for entries of the drive, the files straight from disk, so a reply
// that merely claims success is not enough.
class NamesTest : public EngineServerTest {
 protected:
  void SetUp() override {
    EngineServerTest::SetUp();
    // An ASSERT or a skip in the base SetUp leaves only that function, so both are checked before
    // the server and the database are used.
    if (IsSkipped() || HasFatalFailure()) return;
    drive_ = Sql("select id from dravo_drive where uid=1 order by id limit 1");
    ASSERT_FALSE(drive_.empty());
    // A row whose parent is root and whose name is n is expected on disk at root_ / n.
    root_ = server_->home() / "files/1";
  }

  json Api(const std::string& path, const json& body) const { return Post(path, body); }

  // The names of the rows a query selects (one column), as a set.
  std::set<std::string> Names(const std::string& sql) const {
    std::set<std::string> out;
    const std::string rows = Sql(sql);
    size_t at = 0;
    while (at <= rows.size() && !rows.empty()) {
      const auto end = rows.find('\n', at);
      out.insert(rows.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
  // Holds the full name and its length in bytes, so no two names share content or hash. This
  // matters twice: a mixed-up file is recognised by its bytes, and an upload is not cut short as
  // an instant one because its partner was stored before.
  std::string Content(const std::string& name) const { return "content of " + name + " (" + std::to_string(name.size()) + ")"; }

  // A local upload through start, one raw chunk and completion into the drive's top; the
  // completion's reply (or the start's when it ends there).
  json Upload(const std::string& name, const std::string& content) const {
    const std::string hash = utils::Sha1s(content), size = std::to_string(content.size());
    json r = Api("/api/file/create", {{"type", "file"}, {"name", name}, {"driveid", drive_}, {"p_file_id", "root"},
                                      {"filehash", hash}, {"filesize", size}});
    // Status 2 means that the server wants the bytes. With another status there is nothing to
    // send, so the reply goes back to the caller as the final answer, be it success or failure.
    if (r["status"] != 2) return r;
    // One chunk, number 0, carries the whole content, so len is the full size. The name is escaped
    // for the query, while md5name is taken from its plain bytes.
    const std::string target = "/api/file/putfilechunk?hash=" + hash + "&filename=" + Escape(name) +
                               "&p_file_id=root&driveid=" + drive_ + "&savename=0&len=" + size +
                               "&md5name=" + utils::Md5(name);
    auto put = server_->Request("PUT", target, content, {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(put.Json()["status"], 1) << put.body;
    return Api("/api/file/complateuploadv2",
               {{"hash", hash}, {"filename", name}, {"filesize", size}, {"p_file_id", "root"}, {"driveid", drive_}});
  }

  // Both names of every pair, with `prefix`, are two rows of the top and two entries on disk;
  // files hold their own bytes (`with_content`) and their rows their own sizes and hashes.
  void ExpectPairsApart(const std::string& prefix, bool with_content, const std::string& road) const {
    // Called after a road has written every pair: a second name that overwrote or replaced the
    // first would only show once both were written.
    for (const auto& [a, b] : kPairs) {
      for (const std::string& n : {prefix + a, prefix + b}) {
        // Must be exactly 1 for either name. If the engine took the two for one name, the
        // comparison would match both rows and count 2; if the write had merged them, one of the
        // names would count 0.
        EXPECT_EQ(Sql("select count(*) from dravo_files where uid=1 and p_file_id='root' and status=1 and name=" +
                      Quoted(n)), "1") << road << " " << n;
        EXPECT_TRUE(fs::exists(root_ / n)) << road << " " << n;
        if (!with_content) continue;
        // Reading the bytes catches what exists() cannot: on a disk that ignores case both names
        // would exist, but as the same file.
        EXPECT_EQ(ReadFile(root_ / n), Content(n)) << road << " " << n;
        EXPECT_EQ(Sql("select size from dravo_files where uid=1 and p_file_id='root' and name=" + Quoted(n)),
                  std::to_string(Content(n).size())) << road << " " << n;
        // The size alone does not separate each pair: the contents of "u Docs" and "u docs" are
        // both 21 bytes long, so only the hash shows that a row belongs to its own file.
        EXPECT_EQ(Sql("select content_hash from dravo_files where uid=1 and p_file_id='root' and name=" + Quoted(n)),
                  utils::Sha1s(Content(n))) << road << " " << n;
      }
    }
  }

  // Kept as text, the form in which the drive's own routes take it. The sync and hosting routes
  // get a number, so the tests convert it there.
  std::string drive_;
  fs::path root_;
};

// Folders, new files, uploads and renames of the drive: each name of a pair is an entry of its
// own, and the case-only rename goes through.
TEST_P(NamesTest, TreeRoadsKeepEveryNameApart) {
  for (const auto& [a, b] : kPairs) {
    // Each road has its own prefix, so entries of different roads cannot collide and a clash can
    // come only from the two names of a pair.
    for (const std::string& n : {"f " + a, "f " + b}) {
      auto r = Api("/api/file/create", {{"type", "folder"}, {"name", n}, {"driveid", drive_}, {"p_file_id", "root"}});
      EXPECT_EQ(r["status"], 1) << n << " " << r;
    }
    for (const std::string& n : {"n " + a, "n " + b}) {
      // The suffix moves the blank of "pad " inside the name, so this road tests it before the
      // extension and not at the end.
      auto r = Api("/api/file/addnewfile", {{"name", n + ".txt"}, {"p_file_id", "root"}, {"driveid", drive_}});
      EXPECT_EQ(r["status"], 1) << n << " " << r;
    }
    for (const std::string& n : {"u " + a, "u " + b}) {
      auto r = Upload(n, Content(n));
      EXPECT_EQ(r["status"], 1) << n << " " << r;
    }
  }
  ExpectPairsApart("f ", false, "folder");
  ExpectPairsApart("u ", true, "upload");
  for (const auto& [a, b] : kPairs) {
    for (const std::string& n : {"n " + a + ".txt", "n " + b + ".txt"})
      EXPECT_EQ(Sql("select count(*) from dravo_files where uid=1 and status=1 and name=" + Quoted(n)), "1") << n;
  }
  // An instant upload of the second file's content copies the second file's bytes.
  for (const auto& [a, b] : kPairs) {
    // The copy takes only the hash and size of the second file, under a new name, and sends no
    // bytes. If the lookup picked the partner's row, the copy would hold the first file's content.
    const std::string n = "u " + b, copy = "c " + b;
    auto r = Api("/api/file/create", {{"type", "file"}, {"name", copy}, {"driveid", drive_}, {"p_file_id", "root"},
                                      {"filehash", utils::Sha1s(Content(n))}, {"filesize", std::to_string(Content(n).size())}});
    EXPECT_EQ(r["msg"], "秒传成功") << copy << " " << r;
    EXPECT_EQ(ReadFile(root_ / copy), Content(n)) << copy;
  }

  // Renames: to the other name of a pair while it exists, and to another case of its own name.
  for (const auto& [a, b] : kPairs) {
    auto r = Api("/api/file/create", {{"type", "folder"}, {"name", "r " + a}, {"driveid", drive_}, {"p_file_id", "root"}});
    ASSERT_EQ(r["status"], 1) << r;
    const std::string id = Sql("select file_id from dravo_files where uid=1 and p_file_id='root' and name=" + Quoted("r " + a));
    // The folder made above under the second name of the pair. It is first renamed to the name its
    // partner holds.
    const std::string other = Sql("select file_id from dravo_files where uid=1 and p_file_id='root' and name=" +
                                  Quoted("f " + b));
    // Must be refused, since "f " + a exists exactly: telling similar names apart must not weaken
    // the check for equal ones.
    r = Api("/api/file/rename", {{"name", "f " + a}, {"driveid", drive_}, {"fileid", other}});
    EXPECT_EQ(r["msg"], "已存在该名称") << a << " " << r;
    // Nothing is called "r " + b yet, and the entry's own old name must not count as a clash. For
    // Docs to docs this is a change of case alone.
    r = Api("/api/file/rename", {{"name", "r " + b}, {"driveid", drive_}, {"fileid", id}});
    EXPECT_EQ(r["status"], 1) << a << " -> " << b << " " << r;
    // The row is found by id and its name compared in the test, byte for byte, so the engine's own
    // idea of equal names plays no part. The trailing blank of "r pad " must survive.
    EXPECT_EQ(Sql("select name from dravo_files where file_id=" + Quoted(id)), "r " + b);
    EXPECT_TRUE(fs::is_directory(root_ / ("r " + b))) << b;
    // The old name has to be gone from the disk, which proves a move and not a second folder.
    EXPECT_FALSE(fs::exists(root_ / ("r " + a))) << a;
  }

  // Library folders.
  ASSERT_EQ(Api("/api/library/save", {{"name", "lib"}})["status"], 1);
  const std::string lib = Sql("select id from dravo_library where name='lib'");
  for (const auto& [a, b] : kPairs) {
    // No prefix is needed: library entries are counted in a table of their own and within this one
    // library.
    for (const std::string& n : {a, b}) {
      auto r = Api("/api/library/createfolder", {{"name", n}, {"libid", lib}, {"p_file_id", "root"}});
      EXPECT_EQ(r["status"], 1) << n << " " << r;
      EXPECT_EQ(Sql("select count(*) from dravo_libfiles where libid=" + lib + " and name=" + Quoted(n)), "1") << n;
    }
  }

  // Searches tell emoji apart; letter case is ignored alike on both engines.
  auto found = Api("/api/file/search", {{"keywords", "😎"}, {"driveid", drive_}, {"page", 1}, {"limit", 100}});
  std::set<std::string> names;
  for (const auto& f : found["data"]) names.insert(f["name"].get<std::string>());
  // One entry for each road: folder, new file, upload, instant copy and rename. "r 😎" is there
  // because the folder created with the other emoji was renamed to it. The limit of 100 keeps the
  // result on one page.
  EXPECT_EQ(names, (std::set<std::string>{"f 😎", "n 😎.txt", "u 😎", "c 😎", "r 😎"})) << found;
  found = Api("/api/file/search", {{"keywords", "u doc"}, {"driveid", drive_}, {"page", 1}, {"limit", 100}});
  names.clear();
  for (const auto& f : found["data"]) names.insert(f["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"u Docs", "u docs"})) << found;
}

// WebDAV PUT, MOVE and COPY and the sync client's upload write each name of a pair as an entry
// of its own with its own bytes; a later instant upload copies the right bytes.
TEST_P(NamesTest, WebdavAndSyncKeepEveryNameApart) {
  auto made = Api("/api/file/addwebdav", {{"name", "top"}, {"driveid", drive_}, {"fileid", "root"}});
  ASSERT_EQ(made["status"], 1) << made;
  // The password is made by the server and comes back in this reply; the requests below use it
  // together with the user name admin.
  const std::string password = made["data"]["password"];
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->port()) + "/webdav/";
  // The headers are taken by value, so adding the authorization leaves the caller's map alone. The
  // name is escaped here, and callers pass it plain.
  auto dav = [&](const std::string& method, const std::string& name, const std::string& body,
                 std::map<std::string, std::string> headers = {}) {
    headers["Authorization"] = "Basic " + Base64("admin:" + password);
    return server_->Request(method, "/webdav/" + Escape(name), body, headers);
  };
  for (const auto& [a, b] : kPairs) {
    // 201 stands for a newly created resource, so the second name of a pair must not be answered
    // as an overwrite of the first.
    for (const std::string& n : {"p " + a, "p " + b}) EXPECT_EQ(dav("PUT", n, Content(n)).status, 201) << n;
    for (const std::string& n : {"m " + a, "m " + b}) {
      ASSERT_EQ(dav("PUT", "src", Content(n)).status, 201) << n;
      // The destination is escaped too: header values lose blanks at their end, so "m pad " would
      // arrive as "m pad". The move also takes src away, which lets the next PUT of src create it
      // again and answer 201.
      EXPECT_EQ(dav("MOVE", "src", "", {{"Destination", base + Escape(n)}}).status, 201) << n;
    }
    for (const std::string& n : {"k " + a, "k " + b}) {
      // A copy leaves its source in place, so each source needs a name of its own. With a shared
      // one the second PUT would meet an existing file.
      ASSERT_EQ(dav("PUT", "orig " + n, Content(n)).status, 201) << n;
      EXPECT_EQ(dav("COPY", "orig " + n, "", {{"Destination", base + Escape(n)}}).status, 201) << n;
    }
  }
  ExpectPairsApart("p ", true, "PUT");
  ExpectPairsApart("m ", true, "MOVE");
  ExpectPairsApart("k ", true, "COPY");

  // The sync client: start, one chunk through the form, completion.
  auto sync = [&](const std::string& route, const json& body) {
    return server_->Post("/api/sync/" + route, body, {{"Authorization", "Bearer " + token_}}).Json();
  };
  const int drive = std::stoi(drive_);
  for (const auto& [a, b] : kPairs) {
    for (const std::string& n : {"s " + a, "s " + b}) {
      const std::string content = Content(n), hash = utils::Sha1s(content);
      // Here the drive id and the size go as numbers. The reply names the file and its parent
      // folder, and the chunk and the completion must repeat those two values.
      auto start = sync("createfile", {{"driveid", drive}, {"folderid", "root"}, {"truepath", "/" + n},
                                       {"filehash", hash}, {"filesize", content.size()}});
      ASSERT_EQ(start["status"], 2) << n << " " << start;
      const std::string bd = "----names-boundary";
      std::string form;
      // The map yields its fields sorted by key, and they all precede the file part, so the form
      // names its target before the content begins.
      for (const auto& [k, v] : std::map<std::string, std::string>{
               {"filehash", hash}, {"filename", start["filename"]}, {"pfileid", start["pfileid"]},
               {"chunkname", "0"}, {"driveid", drive_}})
        form += "--" + bd + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
      // The part's own filename is only "blob"; the real name travels in the filename field above.
      // The closing delimiter with two more dashes ends the form.
      form += "--" + bd + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + bd + "--\r\n";
      // The boundary has to be repeated in the Content-Type, since the server can split the body
      // only with it.
      auto chunk = server_->Request("POST", "/api/sync/uploadfilechunk", form,
                                    {{"Authorization", "Bearer " + token_},
                                     {"Content-Type", "multipart/form-data; boundary=" + bd}});
      EXPECT_EQ(chunk.Json()["status"], 1) << chunk.body;
      auto done = sync("complatefileupload", {{"driveid", drive}, {"filehash", hash}, {"filesize", content.size()},
                                              {"filename", start["filename"]}, {"pfileid", start["pfileid"]}});
      EXPECT_EQ(done["status"], 1) << n << " " << done;
    }
  }
  ExpectPairsApart("s ", true, "sync");
}

// Album backups and hosted files keep each name of a pair as an entry of its own.
TEST_P(NamesTest, AlbumAndHostingKeepEveryNameApart) {
  for (const auto& [a, b] : kPairs) {
    for (const std::string& n : {"a " + a + ".jpg", "a " + b + ".jpg"}) {
      const std::string content = Content(n), hash = utils::Sha1s(content), size = std::to_string(content.size());
      // Each name gets an identifier of its own along with its own hash, so the two pictures of a
      // pair differ in everything but the similarity of their names.
      auto r = Api("/api/album/create", {{"name", n}, {"driveid", drive_}, {"filehash", hash}, {"filesize", size},
                                         {"localIdentifier", "L-" + n}, {"deviceid", "phone"}});
      ASSERT_EQ(r["status"], 2) << n << " " << r;
      auto put = server_->Request("PUT", "/api/file/putalbumchunk?hash=" + hash + "&filename=" + Escape(n) +
                                             "&localidentifier=L&savename=0&driveid=" + drive_ + "&chunksize=" + size,
                                  content, {{"Authorization", "Bearer " + token_}});
      EXPECT_EQ(put.Json()["status"], 1) << put.body;
      r = Api("/api/album/complateupload", {{"hash", hash}, {"filename", n}, {"filesize", size},
                                            {"localIdentifier", "L-" + n}, {"driveid", drive_}, {"deviceid", "phone"},
                                            {"createDate", "2024-05-01 09:30:00"}, {"thumbcover", ""}});
      EXPECT_EQ(r["status"], 1) << n << " " << r;
      EXPECT_EQ(Sql("select count(*) from dravo_album where name=" + Quoted(n)), "1") << n;
      // The hash shows that the row found under this name describes this picture and not its
      // partner; the count alone would not reveal swapped rows.
      EXPECT_EQ(Sql("select filehash from dravo_album where name=" + Quoted(n)), hash) << n;
    }
  }

  // The hosted files need a place to go first: this entry ties them to the top folder of the
  // drive. Its id is read back by title and sent with each later request.
  ASSERT_EQ(Post("/api/tuchuang/savetuchuang", {{"title", "t"}, {"driveid", std::stoi(drive_)}, {"folderid", "root"}, {"def", 1}})["msg"],
            "保存成功");
  const int64_t tc = std::stoll(Sql("select id from dravo_tuchuang where title='t'"));
  for (const auto& [a, b] : kPairs) {
    for (const std::string& n : {"h " + a + ".png", "h " + b + ".png"}) {
      const std::string content = Content(n), hash = utils::Sha1s(content);
      auto s = Api("/api/tuchuang/createfile", {{"tcid", tc}, {"truepath", "/" + n}, {"folderid", "x"},
                                                {"filehash", hash}, {"filesize", content.size()}});
      ASSERT_EQ(s["status"], 2) << n << " " << s;
      // The chunk is addressed with the filename and parent from the start's reply, not with n,
      // because the name under which the file is stored is the server's to give.
      auto put = server_->Request("PUT", "/api/tuchuang/putfilechunk?hash=" + hash + "&filename=" +
                                             Escape(s["filename"].get<std::string>()) + "&p_file_id=" +
                                             s["pfileid"].get<std::string>() + "&savename=0&tcid=" + std::to_string(tc) +
                                             "&len=" + std::to_string(content.size()),
                                  content, {{"Authorization", "Bearer " + token_}});
      EXPECT_EQ(put.Json()["status"], 1) << put.body;
      auto r = Api("/api/tuchuang/complatefileupload", {{"filehash", hash}, {"filename", s["filename"]},
                                                        {"filesize", content.size()}, {"pfileid", s["pfileid"]},
                                                        {"tcid", tc}});
      EXPECT_EQ(r["status"], 1) << n << " " << r;
      const std::string stored = s["filename"];
      // Accepts the given or the stored name, whichever the row carries, but exactly one row in
      // total.
      EXPECT_EQ(Sql("select count(*) from dravo_tuchuangfile where name in (" + Quoted(n) + "," + Quoted(stored) + ")"), "1")
          << n;
      // The query has no folder condition, so the stored name must belong to a single live row:
      // with two, the result would hold two sizes and match neither.
      EXPECT_EQ(Sql("select size from dravo_files where status=1 and name=" + Quoted(stored)),
                std::to_string(content.size())) << stored;
      EXPECT_EQ(Sql("select content_hash from dravo_files where status=1 and name=" + Quoted(stored)), hash) << stored;
    }
  }
}

// Names of 255 bytes (the disks' limit), far more characters than the name columns once held,
// are whole entries on both engines through every road that writes one.
TEST_P(NamesTest, NamesOf255BytesFitEveryRoad) {
  // 251 letters and the four bytes of ".txt" make 255. Each road passes its own letter, so the
  // long names do not collide.
  auto name = [](char c) { return std::string(251, c) + ".txt"; };
  auto made = Api("/api/file/addwebdav", {{"name", "top"}, {"driveid", drive_}, {"fileid", "root"}});
  ASSERT_EQ(made["status"], 1) << made;
  const std::string password = made["data"]["password"];
  EXPECT_EQ(Api("/api/file/create", {{"type", "folder"}, {"name", name('f')}, {"driveid", drive_}, {"p_file_id", "root"}})["status"], 1);
  EXPECT_EQ(Api("/api/file/addnewfile", {{"name", name('n')}, {"p_file_id", "root"}, {"driveid", drive_}})["status"], 1);
  EXPECT_EQ(Upload(name('u'), "upload")["status"], 1);
  // Needs no escaping, since the name consists of letters and a dot.
  EXPECT_EQ(server_->Request("PUT", "/webdav/" + name('p'), "put", {{"Authorization", "Basic " + Base64("admin:" + password)}})
                .status, 201);
  ASSERT_EQ(Api("/api/file/addnewfile", {{"name", "short.txt"}, {"p_file_id", "root"}, {"driveid", drive_}})["status"], 1);
  // The rename starts from a short name, so it is the change to 255 bytes that is tested and not
  // the creation.
  const std::string id = Sql("select file_id from dravo_files where name='short.txt'");
  auto r = Api("/api/file/rename", {{"name", name('r')}, {"driveid", drive_}, {"fileid", id}});
  EXPECT_EQ(r["status"], 1) << r;
  // The letters stand for the roads above: folder, new file, upload, WebDAV put and rename. A name
  // cut short on the way would count 0 here.
  for (char c : {'f', 'n', 'u', 'p', 'r'}) {
    EXPECT_EQ(Sql("select count(*) from dravo_files where uid=1 and status=1 and name=" + Quoted(name(c))), "1") << c;
    EXPECT_TRUE(fs::exists(root_ / name(c))) << c;
  }
  // Nothing of the upload stays behind in the staging folder.
  std::error_code ec;
  // The folder may not exist at all, which is fine too. With an error code is_empty returns false
  // instead of throwing, so an unreadable folder fails the check and does not abort the test.
  EXPECT_TRUE(!fs::exists(server_->home() / "tmp") || fs::is_empty(server_->home() / "tmp", ec));

  ASSERT_EQ(Api("/api/library/save", {{"name", "lib"}})["status"], 1);
  const std::string lib = Sql("select id from dravo_library where name='lib'");
  r = Api("/api/library/createfolder", {{"name", name('l')}, {"libid", lib}, {"p_file_id", "root"}});
  EXPECT_EQ(r["status"], 1) << r;
  EXPECT_EQ(Sql("select count(*) from dravo_libfiles where name=" + Quoted(name('l'))), "1");
}

// A share id is found only as it was given out, letter for letter.
TEST_P(NamesTest, ShareIdsCompareLetterForLetter) {
  ASSERT_EQ(Api("/api/file/addnewfile", {{"name", "s.txt"}, {"p_file_id", "root"}, {"driveid", drive_}})["status"], 1);
  const std::string id = Sql("select file_id from dravo_files where name='s.txt'");
  auto r = Api("/api/file/setshare", {{"fileids", {id}}, {"driveid", drive_}, {"linkshare", 1}, {"canpreview", true}});
  ASSERT_EQ(r["status"], 1) << r;
  const std::string sid = Sql("select share_id from dravo_share where file_id=" + Quoted(id));
  std::string swapped = sid;
  // Flips the case of each letter and leaves other characters as they are: "aB3" becomes "Ab3".
  // The cast to unsigned char keeps islower defined.
  for (char& c : swapped) c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c))
                                                                           : static_cast<char>(std::tolower(c));
  // An id without letters would come out unchanged, and the comparison below would then test
  // nothing.
  ASSERT_NE(swapped, sid);
  // The share as given out is found (its passcode is asked for next); with the case swapped it is not.
  const json real = server_->Post("/api/getshare", {{"shareid", sid}}).Json();
  EXPECT_EQ(real["data"]["name"], "s.txt") << real;
  const json other = server_->Post("/api/getshare", {{"shareid", swapped}}).Json();
  // The swapped id must get another status, and its reply must not give away the name of the
  // shared file.
  EXPECT_NE(other["status"], real["status"]) << other;
  EXPECT_FALSE(other.contains("data") && other["data"].is_object() && other["data"].contains("name")) << other;
}

// Runs the tests once on each engine. The lambda uses the engine as the suffix of the test name,
// which googletest allows only for letters, digits and underscores, so a new value here must keep
// to those.
INSTANTIATE_TEST_SUITE_P(Engines, NamesTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
