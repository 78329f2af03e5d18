#include "drive/thumb/thumb.h"

#include <Poco/JWT/Signer.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/stub_http_server.h"
#include "support/support.h"
#include "utils/subprocess.h"

namespace dravo::drive::thumb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using response::FileRSCloser;
using response::StringRSCloser;

// Makes a picture or video with ffmpeg's test sources.
void MakeMedia(const fs::path& out, const std::string& source, bool single_frame = true) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", source};
  if (single_frame) argv.insert(argv.end(), {"-frames:v", "1"});
  argv.push_back(out.string());
  auto r = utils::RunProgram(argv, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::pair<int, int> Dimensions(const fs::path& p) {
  static const bool vips_ready = VIPS_INIT("test_thumb") == 0;
  EXPECT_TRUE(vips_ready);
  vips::VImage img = vips::VImage::new_from_file(p.string().c_str());
  return {img.width(), img.height()};
}

std::string Magic(const fs::path& p) { return test::ReadFile(p).substr(0, 12); }
bool IsJpeg(const fs::path& p) { return Magic(p).rfind("\xFF\xD8\xFF", 0) == 0; }
bool IsWebp(const fs::path& p) { return Magic(p).substr(0, 4) == "RIFF" && Magic(p).substr(8, 4) == "WEBP"; }

std::uint32_t Crc32(const std::string& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG whose header claims width x height, with a token data chunk.
std::string PngClaiming(std::uint32_t width, std::uint32_t height) {
  auto chunk = [](const std::string& type, const std::string& data) {
    return Be32(static_cast<std::uint32_t>(data.size())) + type + data + Be32(Crc32(type + data));
  };
  std::string ihdr = Be32(width) + Be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  std::string idat("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// A stream that cannot seek, as answers from a store arrive.
class PipeStream : public response::RSCloser {
 public:
  explicit PipeStream(std::string data) : inner_(std::move(data)) {}
  void Close() override {}
  std::size_t Read(char* b, std::size_t n) override { return inner_.Read(b, std::min<std::size_t>(n, 1000)); }
  std::int64_t Seek(std::int64_t, int) override { throw std::runtime_error("not implemented"); }

 private:
  StringRSCloser inner_;
};

class ThumbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.thumbpath = (dir.path() / "thumb").string();
    settings.thumb.libvips.path = "vips";
    settings.thumb.libvips.exts = "svg,gif,png,jpg,jpeg,webp,tif,tiff,pdf,heic,heif,avif,raw";
    settings.thumb.ffmpeg.path = "ffmpeg";
    settings.thumb.ffmpeg.exts = "avi,mp4,m4v,mov,mpg,mpeg,mkv,gif";
    settings.thumb.ffmpeg.seek = "1";
    settings.thumb.office.exts = "doc,docx,xls,xlsx,ppt,pptx,pdf,csv";
    settings.office.view_type = "onlyoffice";
  }

  Source Fields(const std::string& name, int w = 300, int h = 300, const std::string& type = "file") {
    return {name, "f" + std::to_string(++counter), type, w, h};
  }

  fs::path Abs(const Result& r) { return fs::path(settings.thumbpath) / r.Path; }

  Result GenerateFile(const fs::path& file, const Source& f, const std::string& local = "") {
    FileRSCloser stream(file.string());
    return Generate(Context(), settings, stream, local, f);
  }

  test::TempDir dir;
  Settings settings;
  int counter = 0;
};

// The thumbnail of a moment lies at <year>-<month>/<day>/thumb_<id>_<w>x<h>.jpg, local time, no
// leading zeros.
TEST_F(ThumbTest, RelativePathFollowsTheDate) {
  std::tm tm{};
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  EXPECT_EQ(ThumbRelativePath(std::mktime(&tm), "F", 300, 300), "2025-3/5/thumb_F_300x300.jpg");
}

// The first enabled maker whose list holds the extension takes it; the built-in scaler takes the
// common picture formats; anything else fails with "error". GetThumbExts lists the common four
// and the lists of enabled makers.
TEST_F(ThumbTest, MakerChoiceAndOfferedExtensions) {
  test::WriteFile(dir.path() / "junk", "not used");
  FileRSCloser junk((dir.path() / "junk").string());
  auto fails_with = [&](const std::string& name) {
    try {
      Generate(Context(), settings, junk, "", Fields(name));
      return std::string("no failure");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(fails_with("archive.tar"), "error");
  EXPECT_EQ(fails_with("noext"), "error");
  EXPECT_EQ(GetThumbExts(settings), (std::vector<std::string>{"png", "jpeg", "jpg", "gif"}));

  settings.thumb.office.enable = true;
  settings.office.view_type = "";
  EXPECT_EQ(fails_with("x.docx"), "error");
  auto exts = GetThumbExts(settings);
  EXPECT_NE(std::find(exts.begin(), exts.end(), "docx"), exts.end());
  EXPECT_EQ(std::find(exts.begin(), exts.end(), "tiff"), exts.end());

  settings.thumb.libvips.enable = true;
  settings.thumb.ffmpeg.enable = true;
  exts = GetThumbExts(settings);
  EXPECT_EQ(exts.size(), 4u + 13u + 8u + 8u);
  EXPECT_EQ(exts[4], "svg");
}

// The built-in scaler: pictures inside the box keep their size, wider ones are scaled to the box's
// width, taller ones are scaled to the width and cut around the centre; every output is JPEG.
TEST_F(ThumbTest, BuiltinScalesEachFormat) {
  if (!test::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    std::string file;
    int w, h;
    std::pair<int, int> want;
  } cases[] = {
      {"small.png", 200, 100, {200, 100}},  {"wide.jpg", 1200, 800, {300, 200}},
      {"tall.png", 100, 1000, {300, 300}},  {"anim.gif", 640, 480, {300, 225}},
      {"scan.tiff", 1200, 800, {300, 200}}, {"A.PNG", 900, 900, {300, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path src = dir.path() / c.file;
    std::string lower = c.file;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    fs::path made = dir.path() / ("made_" + lower);
    MakeMedia(made, "testsrc=size=" + std::to_string(c.w) + "x" + std::to_string(c.h));
    fs::rename(made, src);
    Result r = GenerateFile(src, Fields(c.file));
    EXPECT_FALSE(r.Redirect);
    EXPECT_TRUE(r.Url.empty());
    ASSERT_TRUE(fs::exists(Abs(r)));
    EXPECT_TRUE(IsJpeg(Abs(r)));
    EXPECT_EQ(Dimensions(Abs(r)), c.want);
  }
}

// The built-in scaler reads streams that cannot seek, and refuses content that is no picture and
// pictures whose size exceeds the pixel limit, before decoding them.
TEST_F(ThumbTest, BuiltinRefusesCorruptAndHugePictures) {
  if (!test::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  MakeMedia(dir.path() / "p.png", "testsrc=size=640x480");
  PipeStream pipe(test::ReadFile(dir.path() / "p.png"));
  Result r = Generate(Context(), settings, pipe, "", Fields("p.png"));
  EXPECT_EQ(Dimensions(Abs(r)), (std::pair{300, 225}));

  struct Case {
    std::string name, content, error;
  } cases[] = {
      {"huge.png", PngClaiming(100000, 100000), "image too large: 100000x100000"},
      {"garbage.png", std::string(4096, 'z'), ""},
      {"cut.jpg", test::ReadFile(dir.path() / "p.png").substr(0, 200), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringRSCloser stream(c.content);
    try {
      Generate(Context(), settings, stream, "", Fields(c.name));
      ADD_FAILURE() << "made a thumbnail";
    } catch (const std::exception& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

// The vips program reads the content and writes WebP that fits the box; a failed run is reported.
TEST_F(ThumbTest, VipsMaker) {
  if (!test::HaveProgram("vips") || !test::HaveProgram("ffmpeg")) GTEST_SKIP() << "vips or ffmpeg is not installed";
  settings.thumb.libvips.enable = true;
  settings.thumb.ffmpeg.enable = true;  // "gif" is in both lists: vips goes first
  for (std::string name : {"a.png", "b.jpg", "c.gif", "d.tif"}) {
    SCOPED_TRACE(name);
    MakeMedia(dir.path() / name, "testsrc=size=1200x800");
    Result r = GenerateFile(dir.path() / name, Fields(name));
    EXPECT_TRUE(IsWebp(Abs(r)));
    EXPECT_EQ(Dimensions(Abs(r)), (std::pair{300, 200}));
  }
  // No temporary copy stays behind.
  for (const auto& e : fs::recursive_directory_iterator(settings.thumbpath))
    EXPECT_EQ(e.path().filename().string().rfind("vips_", 0), std::string::npos) << e.path();

  StringRSCloser garbage(std::string(2048, 'q'));
  try {
    Generate(Context(), settings, garbage, "", Fields("bad.png"));
    ADD_FAILURE() << "made a thumbnail";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "failed to invoke vips: exit status 1");
  }
  settings.thumb.libvips.path = (dir.path() / "no-such-vips").string();
  FileRSCloser again((dir.path() / "a.png").string());
  EXPECT_ANY_THROW(Generate(Context(), settings, again, "", Fields("a.png")));
}

// ffmpeg takes one frame at the seek position from the local file or a copy of the stream; a video
// shorter than the seek, or no video at all, fails instead of answering a missing picture.
TEST_F(ThumbTest, FfmpegMaker) {
  if (!test::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  settings.thumb.ffmpeg.enable = true;
  fs::path two = dir.path() / "two.mp4", one = dir.path() / "one.mp4";
  MakeMedia(two, "testsrc=duration=2:size=320x240:rate=10", false);
  MakeMedia(one, "testsrc=duration=1:size=320x240:rate=10", false);

  Result from_stream = GenerateFile(two, Fields("clip.MP4"));
  EXPECT_TRUE(IsJpeg(Abs(from_stream)));
  EXPECT_EQ(Dimensions(Abs(from_stream)), (std::pair{300, 225}));
  Result from_disk = GenerateFile(two, Fields("clip.mp4", 160, 160), two.string());
  EXPECT_EQ(Dimensions(Abs(from_disk)), (std::pair{160, 120}));
  for (const auto& e : fs::recursive_directory_iterator(settings.thumbpath))
    EXPECT_EQ(e.path().filename().string().rfind("ffmpeg_", 0), std::string::npos) << e.path();

  settings.thumb.ffmpeg.seek = "0";
  EXPECT_TRUE(IsJpeg(Abs(GenerateFile(one, Fields("short.mp4")))));

  settings.thumb.ffmpeg.seek = "1";
  auto failure = [&](const fs::path& file, const std::string& name) {
    try {
      GenerateFile(file, Fields(name));
      return std::string("no failure");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(failure(one, "short.mp4"), "failed to invoke ffmpeg: no frame written");
  test::WriteFile(dir.path() / "bad.mp4", std::string(5000, 'x'));
  EXPECT_EQ(failure(dir.path() / "bad.mp4", "bad.mp4").rfind("failed to invoke ffmpeg: ", 0), 0u);
  // A playlist posing as a video cannot reach out: only file and pipe are allowed.
  test::WriteFile(dir.path() / "list.mp4", "#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1:9/x.ts\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(failure(dir.path() / "list.mp4", "list.mp4").rfind("failed to invoke ffmpeg: ", 0), 0u);
}

// The document server gets a token signed with office.token that names the signed link to the
// file; its converted picture is stored, its refusals and errors are reported.
class OfficeTest : public ThumbTest {
 protected:
  void SetUp() override {
    ThumbTest::SetUp();
    settings.thumb.office.enable = true;
    settings.office.token = "doc-secret";
    settings.sign_uri = [](const std::string& path, std::int64_t ttl) {
      return path + "?expires=" + std::to_string(ttl) + "&sign=abc";
    };
    server = std::make_unique<test::StubHttpServer>([this](const test::StubRequest& r) { return Answer(r); });
    settings.office.view_url = server->base();
    jpeg = (dir.path() / "converted.jpg").string();
    if (test::HaveProgram("ffmpeg")) MakeMedia(jpeg, "testsrc=size=300x200");
  }

  test::StubReply Answer(const test::StubRequest& r) {
    test::StubReply out;
    if (r.uri == "/converted.jpg") {
      out.body = test::ReadFile(jpeg);
      return out;
    }
    ++posts;
    last = r;
    if (mode == "slow") slow_release.Wait();
    if (mode == "status") {
      out.status = 500;
      return out;
    }
    if (mode == "failed") {
      out.body = R"({"endConvert":false,"error":-4,"percent":0})";
      return out;
    }
    out.body = nlohmann::json{{"endConvert", true}, {"fileUrl", server->base() + "/converted.jpg"},
                              {"fileType", "jpg"}, {"percent", 100}}.dump();
    return out;
  }

  std::string Failure(const Source& f, const Context& ctx) {
    StringRSCloser unused("");
    try {
      Generate(ctx, settings, unused, "", f);
      return "no failure";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // A "slow" document server answers only once this opens; it outlives the server's threads.
  test::Gate slow_release;
  std::unique_ptr<test::StubHttpServer> server;
  std::string jpeg, mode = "ok";
  std::atomic<int> posts{0};
  test::StubRequest last;
  // Opens the gate when the test ends, before the server joins its threads.
  struct ReleaseAtEnd {
    test::Gate& gate;
    ~ReleaseAtEnd() { gate.Open(); }
  } release_at_end{slow_release};
};

TEST_F(OfficeTest, ConvertsThroughTheDocumentServer) {
  if (!test::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  Context ctx = Context().WithBaseURL("http://site.example:3030");
  StringRSCloser unused("");
  Source f = Fields("Report.DOCX", 300, 300, "libfile");
  Result r = Generate(ctx, settings, unused, "", f);
  EXPECT_EQ(test::ReadFile(Abs(r)), test::ReadFile(jpeg));

  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.uri, "/ConvertService.ashx");
  EXPECT_EQ(last.headers["Content-Type"], "application/json;charset=UTF-8");
  EXPECT_EQ(last.headers["Accept"], "application/json");
  auto body = nlohmann::json::parse(last.body);
  Poco::JWT::Signer verifier("doc-secret");
  Poco::JWT::Token token = verifier.verify(body.at("token").get<std::string>());
  const auto& claims = token.payload();
  EXPECT_EQ(claims.getValue<std::string>("async"), "false");
  EXPECT_EQ(claims.getValue<std::string>("filetype"), "docx");
  EXPECT_EQ(claims.getValue<std::string>("outputtype"), "jpg");
  EXPECT_EQ(claims.getValue<std::string>("title"), "Report.DOCX");
  EXPECT_EQ(claims.getValue<std::string>("url"),
            "http://site.example:3030/getlibfile/" + f.file_id + "?expires=900&sign=abc");
  std::string key = claims.getValue<std::string>("key");
  EXPECT_EQ(key.size(), f.file_id.size() + 10);
  EXPECT_EQ(key.rfind(f.file_id, 0), 0u);
  auto thumb = claims.getObject("thumbnail");
  EXPECT_EQ(thumb->getValue<int>("aspect"), 1);
  EXPECT_TRUE(thumb->getValue<bool>("first"));
  EXPECT_EQ(thumb->getValue<int>("width"), 300);
  EXPECT_EQ(thumb->getValue<int>("height"), 300);
  EXPECT_ANY_THROW(Poco::JWT::Signer("other").verify(body.at("token").get<std::string>()));
}

TEST_F(OfficeTest, ReportsRefusalsAndErrors) {
  Context ctx = Context().WithBaseURL("http://127.0.0.1:3030");
  mode = "failed";
  EXPECT_EQ(Failure(Fields("a.xlsx"), ctx), "生成失败: -4");
  mode = "status";
  EXPECT_EQ(Failure(Fields("a.xlsx"), ctx), "服务器返回非正常HTTP状态500");
  int before = posts;
  // Chat files and requests without the site's address are refused before anything is sent.
  EXPECT_NE(Failure(Fields("a.docx", 1200, 1200, "chat"), ctx), "no failure");
  EXPECT_NE(Failure(Fields("a.docx"), Context()), "no failure");
  EXPECT_EQ(posts, before);
  // A document server that never answers is given up when the caller's context ends.
  mode = "slow";
  EXPECT_EQ(Failure(Fields("a.pptx"), ctx.WithTimeout(300ms)), "context deadline exceeded");
  EXPECT_FALSE(slow_release.IsOpen());
}

}  // namespace
}  // namespace dravo::drive::thumb
