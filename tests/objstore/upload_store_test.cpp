#include <gtest/gtest.h>

#include <ctime>

#include "drive/obs/client.h"
#include "drive/oss/client.h"
#include "drive/s3/digest.h"
#include "drive/upyun/upyun.h"
#include "files/upload/common.h"
#include "files/upload/multipart.h"
#include "peers.h"
#include "standin.h"
#include "support/support.h"
#include "utils/utils.h"

namespace dravo::files::upload {
namespace {

using dravo::files::stores::drivecommon::DriveInfo;
using test::objstore::Standin;
using test::objstore::StandinRequest;
namespace s3c = drive::s3;

// Turns an UploadError into its text so a test can compare it in one line. A normal return gives
// "no refusal", which fails such a comparison readably; exceptions of other types pass through to
// the test.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const UploadError& e) {
    return e.what();
  }
  return "no refusal";
}

// The bytes of a file of `size`, different in every part so a misplaced part shows.
std::string Content(std::int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  // The letter changes every 4093 bytes: offsets 0 to 4092 hold 'a', 4093 starts 'b', and the
  // cycle repeats after 26 * 4093 = 106418 bytes.
  for (std::int64_t i = 0; i < size; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + (i / 4093) % 26);
  return s;
}

// Sends every part the way a browser does: a plain PUT to its presigned address, no credentials.
std::vector<CompletedPart> PutParts(const StartedMultipart& started, const std::string& content) {
  std::vector<CompletedPart> parts;
  for (size_t i = 0; i < started.part_urls.size(); ++i) {
    s3c::StoreRequest req;
    req.method = "PUT";
    req.url = started.part_urls[i];
    // substr stops at the end of the content, so the last part may be short: for a size of 2 *
    // kPartSize + 1, i = 2 sends one byte. An offset past the end would throw.
    req.body = s3c::Body::FromText(content.substr(i * kPartSize, kPartSize));
    auto resp = s3c::Perform(req);
    // EXPECT, because gtest's ASSERT macros only work in functions returning void. After a failed
    // PUT the loop therefore goes on to the next part.
    EXPECT_EQ(resp.status, 200) << req.url << "\n" << resp.body;
    // Part numbers start at 1 while the address list starts at 0. The ETag is kept just as the
    // store returned it, since completion must name the same value.
    parts.push_back({static_cast<int>(i + 1), resp.headers["ETag"]});
  }
  return parts;
}

// One upload through a store: plan, start, browser PUTs, a completion with a wrong ETag that is
// refused and leaves the upload usable, then the right completion; the object is the file.
void UploadThrough(MultipartStore& store, const std::string& key, std::int64_t size,
                   const std::function<std::string(const std::string&)>& read_back) {
  const std::string content = Content(size);
  auto started = StartMultipart(store, key, PartCount(std::to_string(size)));
  ASSERT_EQ(started.upload.key, key);
  ASSERT_FALSE(started.upload.upload_id.empty());
  // Callers must pass a size of two full parts plus a remainder, such as 2 * kPartSize + 7, which
  // rounds up to 3 parts. The check also guarantees that wrong[1] exists below.
  ASSERT_EQ(started.part_urls.size(), 3u);
  auto parts = PutParts(started, content);
  auto wrong = parts;
  // Only the second part's ETag is replaced, with a value still shaped like a quoted ETag, so the
  // refusal is about the mismatch and not about a malformed list.
  wrong[1].etag = "\"0123456789abcdef0123456789abcdef\"";
  // The wrong completion has to come first: a successful one ends the upload, and the same upload
  // id is needed again on the next line.
  EXPECT_EQ(Message([&] { CompleteMultipart(store, started.upload, wrong); }), "保存数据失败");
  CompleteMultipart(store, started.upload, parts);
  EXPECT_EQ(read_back(key), content);
}

// A presigned multipart upload to moto, the parts sent by plain HTTP; "cos" and "qiniu" drives
// go the same way through the S3 API.
TEST(UploadStore, S3MultipartThroughMoto) {
  std::string why;
  auto* moto = test::objstore::Moto::Get(why);
  if (!moto) GTEST_SKIP() << why;
  for (const char* kind : {"s3", "cos", "qiniu"}) {
    DriveInfo d{kind, 0, "p", "us-east-1", moto->endpoint(), "testing", "testing", "", 1, 1, "", "", 0};
    // The kind keeps the loop's buckets apart, and the time in seconds keeps them apart from those
    // of an earlier run on the same moto.
    d.bucket = std::string("up-") + kind + "-" + std::to_string(std::time(nullptr));
    s3c::StoreRequest mk;
    mk.method = "PUT";
    mk.url = "http://" + moto->endpoint() + "/" + d.bucket;
    // The bucket must exist before the upload starts, as UploadThrough only creates objects.
    ASSERT_EQ(s3c::Perform(mk).status, 200);
    auto store = OpenMultipartStore(d);
    ASSERT_TRUE(store);
    // All three kinds report "s3", not the kind they were configured with.
    EXPECT_EQ(store->DriveType(), "s3");
    s3c::S3Client reader({moto->endpoint(), "us-east-1", "testing", "testing", true, true});
    test::TempDir dir;
    // The key mixes non-ASCII letters, a space and a plus sign, so an escaping difference between
    // signing and sending would show.
    UploadThrough(*store, "p/2026/5/9/abcdefghij_视频 a+b.bin", 2 * kPartSize + 1, [&](const std::string& key) {
      reader.GetObject(d.bucket, key, (dir.path() / "got").string());
      return test::ReadFile(dir.path() / "got");
    });
  }
}

// OSS (signature version 1) and OBS (version 2) stand-ins check every signature, the browser's
// presigned part PUTs included.
TEST(UploadStore, OssAndObsMultipartAgainstStandins) {
  std::unique_ptr<drive::oss::OssClient> oss_checker;
  Standin oss(
      [&](const StandinRequest& r) -> std::string {
        std::string key = r.decoded_path.substr(std::string("/bkt/").size());
        s3c::QueryList sub;
        // The three parameters that carry the link signature are not signed themselves; the
        // remaining ones are passed on to the string to sign.
        for (const auto& p : r.query)
          if (p.first != "OSSAccessKeyId" && p.first != "Expires" && p.first != "Signature") sub.push_back(p);
        s3c::HeaderList headers(r.headers.begin(), r.headers.end());
        // Requests with an Authorization header are signed over their Date; presigned links have
        // no such header and are signed over Expires instead.
        if (r.headers.count("authorization"))
          return r.headers.at("authorization") ==
                         "OSS ak:" + s3c::Base64(s3c::HmacSha1Raw(
                                         "sk", oss_checker->StringToSign(r.method, key, headers, r.headers.at("date"), sub)))
                     ? ""
                     : "bad header signature";
        std::string exp, sig;
        for (const auto& p : r.query) {
          if (p.first == "Expires") exp = p.second;
          if (p.first == "Signature") sig = p.second;
        }
        // The empty test must come first, because stoll throws on empty text. A link whose expiry
        // equals the current second still passes.
        if (exp.empty() || std::stoll(exp) < std::time(nullptr)) return "expired";
        return sig == s3c::Base64(s3c::HmacSha1Raw("sk", oss_checker->StringToSign(r.method, key, headers, exp, sub)))
                   ? ""
                   : "bad link signature";
      },
      [](const StandinRequest& r) { return r.decoded_path.substr(5); });
  std::unique_ptr<drive::obs::ObsClient> obs_checker;
  Standin obs(
      [&](const StandinRequest& r) -> std::string {
        std::string key = r.decoded_path.substr(std::string("/bkt/").size());
        s3c::HeaderList headers(r.headers.begin(), r.headers.end());
        // Unlike the OSS check, the bucket is passed separately and the header case takes the
        // whole query; only the link case filters out the signature parameters.
        if (r.headers.count("authorization"))
          return r.headers.at("authorization") ==
                         "AWS ak:" + s3c::Base64(s3c::HmacSha1Raw("sk", obs_checker->StringToSign(
                                                                             r.method, "bkt", key, headers,
                                                                             r.headers.at("date"), r.query)))
                     ? ""
                     : "bad header signature";
        std::string exp, sig;
        s3c::QueryList signed_query;
        for (const auto& p : r.query) {
          if (p.first == "Expires") exp = p.second;
          if (p.first == "Signature") sig = p.second;
          if (p.first != "Expires" && p.first != "Signature" && p.first != "AWSAccessKeyId") signed_query.push_back(p);
        }
        if (exp.empty() || std::stoll(exp) < std::time(nullptr)) return "expired";
        return sig == s3c::Base64(s3c::HmacSha1Raw(
                          "sk", obs_checker->StringToSign(r.method, "bkt", key, headers, exp, signed_query)))
                   ? ""
                   : "bad link signature";
      },
      [](const StandinRequest& r) { return r.decoded_path.substr(5); });

  struct Case {
    const char* kind;
    Standin* store;
    const char* init_text;
  } cases[] = {{"oss", &oss, "生成上传错误"}, {"obs", &obs, "生成上传错误"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    DriveInfo d{c.kind, 0, "", "", c.store->origin(), "ak", "sk", "bkt", 0, 0, "", "", 0};
    // Both checkers are rebuilt on each pass, though only the one for the current kind is
    // consulted. This must happen before UploadThrough sends its first request.
    oss_checker = std::make_unique<drive::oss::OssClient>(drive::oss::OssConfig{d.endpoint, "ak", "sk", "bkt"});
    obs_checker = std::make_unique<drive::obs::ObsClient>(drive::obs::ObsConfig{d.endpoint, "ak", "sk"});
    auto store = OpenMultipartStore(d);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->DriveType(), c.kind);
    EXPECT_STREQ(store->Texts().init, c.init_text);
    UploadThrough(*store, "2026/5/9/abcdefghij_报告 a+b.pdf", 2 * kPartSize + 7,
                  [&](const std::string& key) { return c.store->Content(key); });
    // UploadThrough's refused completion must not count here: its signature is right and only its
    // ETag is wrong.
    EXPECT_EQ(c.store->Rejected(), 0);
  }
}

// Each kind's refusal text when its client cannot be built or its store cannot be reached; kinds
// without multipart uploads get no store.
TEST(UploadStore, ClientAndStartFailures) {
  struct Case {
    const char* kind;
    const char* endpoint;
    const char* bucket;
    const char* want;
  } cases[] = {
      {"oss", "oss.example.com", "Bad_Bucket", "获取bucket失败"},
      {"oss", "", "bkt", "链接oss失败"},
      {"obs", "", "bkt", "链接obs失败"},
      {"s3", "http://h/x/y", "bkt", "aws初始错误"},
  };
  for (const auto& c : cases) {
    DriveInfo d{c.kind, 0, "", "us-east-1", c.endpoint, "ak", "sk", c.bucket, 1, 1, "", "", 0};
    // These refusals come from opening the store, before StartMultipart is ever called.
    EXPECT_EQ(Message([&] { OpenMultipartStore(d); }), c.want) << c.kind << " " << c.endpoint;
  }
  for (const char* kind : {"local", "upyun", "onedrive", "ftp"}) {
    DriveInfo d{kind, 0, "", "", "h", "ak", "sk", "bkt", 0, 0, "", "", 0};
    // An unsupported kind is answered with a null pointer, not an exception, so callers have to
    // test the result.
    EXPECT_EQ(OpenMultipartStore(d), nullptr) << kind;
  }
  // Nothing listens on port 9: the start fails with the kind's initiation text.
  const std::pair<const char*, const char*> unreachable[] = {
      {"s3", "创建任务失败"}, {"cos", "创建任务失败"}, {"oss", "生成上传错误"}, {"obs", "生成上传错误"}};
  for (auto [kind, want] : unreachable) {
    DriveInfo d{kind, 0, "", "us-east-1", "127.0.0.1:9", "ak", "sk", "bkt", 1, 1, "", "", 0};
    auto store = OpenMultipartStore(d);
    // Opening succeeds even with an unreachable endpoint; the failure only appears once
    // StartMultipart needs an answer.
    ASSERT_TRUE(store) << kind;
    EXPECT_EQ(Message([&] { StartMultipart(*store, "k", 1); }), want) << kind;
  }
}

// The Upyun form: a browser PUT to "//baseurl/bucket/savepath" with its Authorization and X-Date is
// accepted by Upyun's REST signature check, and the key keeps the name's Upyun form.
TEST(UploadStore, UpyunFormAgainstStandin) {
  Standin store(
      [](const StandinRequest& r) -> std::string {
        // Both headers are checked first because at() throws on a missing one.
        if (!r.headers.count("x-date") || !r.headers.count("authorization")) return "unsigned";
        // The signature covers the path as sent, still escaped, whereas the OSS and OBS checks use
        // the decoded path. The password enters as its MD5.
        std::string want = dravo::drive::upyun::UpyunSign("op", utils::Md5s("pw"), r.method, r.raw_path, r.headers.at("x-date"), "", "");
        return r.headers.at("authorization") == want ? "" : "bad form signature";
      },
      [](const StandinRequest& r) { return r.decoded_path.substr(5); });
  DriveInfo d{"upyun", 0, "/up", "", "127.0.0.1:" + std::to_string(store.port()), "op", "pw", "svc", 0, 0, "", "", 0};
  // One timestamp serves both the key and the form, so the two cannot fall on different dates.
  const std::time_t now = std::time(nullptr);
  const std::string savepath = DatedObjectKey(d.path, "a+b c.txt", true, now);
  // Plus sign and space both become %20, so "a+b c.txt" ends the key as "_a%20b%20c.txt", 14
  // characters. Only this tail is compared, as the rest depends on the date.
  EXPECT_EQ(savepath.substr(savepath.size() - 14), "_a%20b%20c.txt") << savepath;
  auto form = MakeUpyunForm(d, savepath, now);
  EXPECT_EQ(form.bucket, "svc");
  EXPECT_EQ(form.baseurl, d.endpoint);
  EXPECT_EQ(form.savepath, savepath);
  EXPECT_EQ(form.date.substr(form.date.size() - 3), "GMT");

  s3c::StoreRequest put;
  put.method = "PUT";
  // The savepath is already escaped and goes into the address unchanged; escaping it again would
  // alter the signed path.
  put.url = "http://" + form.baseurl + "/" + form.bucket + "/" + form.savepath;
  put.headers = {{"Authorization", form.sign}, {"X-Date", form.date}};
  put.body = s3c::Body::FromText("upyun bytes");
  EXPECT_EQ(s3c::Perform(put).status, 200);
  EXPECT_EQ(store.Content(s3c::PercentDecode(savepath)), "upyun bytes");
  // Index 0 is Authorization, so the header order above matters. Nothing else changes, which ties
  // the 403 to the signature.
  put.headers[0].second = "UPYUN op:forged";
  EXPECT_EQ(s3c::Perform(put).status, 403);
}

}  // namespace
}  // namespace dravo::files::upload
