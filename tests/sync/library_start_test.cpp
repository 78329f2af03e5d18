// The library sync client's upload start on either database engine: the client tells the name
// and the content hash, not the size, and the start still finds what the library already holds.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include "support/engine_server_fixture.h"
#include "support/support.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// The system's content hash of a file of at most 50 MiB: the SHA-1 of the whole of it.
std::string Sha1(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string r;
  for (unsigned i = 0; i < len; ++i) {
    r += hex[out[i] >> 4];
    r += hex[out[i] & 15];
  }
  return r;
}

constexpr long long kBig = 60LL << 20;  // beyond what a hash covers whole

class LibrarySyncStart : public EngineServerTest {
 protected:
  void SetUp() override {
    EngineServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(Root());
    Sql("insert into dravo_library (id,uid,name,path,status,type) values (9,1,'team'," + Quoted(Root().string()) +
        ",1,'local')");
  }
  std::filesystem::path Root() const { return server_->home() / "lib9"; }
  // A file of the library's top level: its row and, unless `size` is given, its content on disk.
  void AddFile(const std::string& id, const std::string& name, const std::string& content, long long size = -1) const {
    Sql("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
        "category,content_hash,content_hash_name,content_type,size,type,labels,path,deep) values (1,9," +
        Quoted(id) + ",'root'," + Quoted(name) + ",'txt',1000,1000,1,'doc'," + Quoted(Sha1(content)) +
        ",'sha1','application/octet-stream'," + std::to_string(size < 0 ? content.size() : size) + ",'file','',"+
        Quoted("/" + name) + ",1)");
    if (size < 0) WriteFile(Root() / name, content);
  }
  // The upload start of `name` at the library's top with the hash of `content`; the size only
  // when `size` is given.
  json Start(const std::string& name, const std::string& content, long long size = -1) const {
    json body = {{"libid", 9}, {"folderid", "root"}, {"truepath", "/" + name}, {"filehash", Sha1(content)}};
    if (size >= 0) body["filesize"] = size;
    return Post("/api/sync/createlibfile", body);
  }
  // id, hash and size of the live entry `name` of the top level, tab-separated.
  std::string Entry(const std::string& name) const {
    return Sql("select file_id,content_hash,size from dravo_libfiles where libid=9 and p_file_id='root' and "
               "status=1 and name=" + Quoted(name));
  }
};

// The same name and hash answers "文件已存在" and changes nothing; content held under another name
// is copied in at once ("秒传成功"), as a new entry or over the entry of the name, which keeps its
// id; a hash that covers only samples of a large file stands for nothing. The same with the size
// told.
TEST_P(LibrarySyncStart, SameNameAndInstantUploadByHash) {
  const std::string hello = "hello", longer = "an older and much longer content";
  AddFile("f-hello", "hello.txt", hello);
  AddFile("f-big", "big.bin", "sampled", kBig);
  for (const bool told : {false, true}) {
    SCOPED_TRACE(told ? "size told" : "no size");
    const std::string n = told ? "1" : "0";
    auto size = [&](long long s) { return told ? s : -1; };

    EXPECT_EQ(Start("hello.txt", hello, size(5)), (json{{"status", 1}, {"msg", "文件已存在"}}));
    EXPECT_EQ(Entry("hello.txt"), "f-hello\t" + Sha1(hello) + "\t5");

    json r = Start("copy" + n + ".txt", hello, size(5));
    ASSERT_EQ(r["msg"], "秒传成功") << r;
    EXPECT_EQ(r["status"], 1);
    EXPECT_EQ(r["drivetype"], "local");
    EXPECT_EQ(r["pfileid"], "root");
    EXPECT_EQ(r["filename"], "copy" + n + ".txt");
    EXPECT_EQ(Entry("copy" + n + ".txt"), r["fileid"].get<std::string>() + "\t" + Sha1(hello) + "\t5");
    EXPECT_EQ(ReadFile(Root() / ("copy" + n + ".txt")), hello);

    AddFile("f-over" + n, "over" + n + ".txt", longer);
    r = Start("over" + n + ".txt", hello, size(5));
    ASSERT_EQ(r["msg"], "秒传成功") << r;
    EXPECT_EQ(r["fileid"], "f-over" + n);
    EXPECT_EQ(Entry("over" + n + ".txt"), "f-over" + n + "\t" + Sha1(hello) + "\t5");
    EXPECT_EQ(ReadFile(Root() / ("over" + n + ".txt")), hello);

    for (const std::string& name : {std::string("big.bin"), "big" + n + ".bin"}) {
      r = Start(name, "sampled", size(kBig));
      EXPECT_EQ(r, (json{{"status", 2}, {"chunkList", json::array()}, {"drivetype", "local"}, {"pfileid", "root"},
                         {"filename", name}}));
    }
    EXPECT_EQ(Entry("big" + n + ".bin"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, LibrarySyncStart, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
