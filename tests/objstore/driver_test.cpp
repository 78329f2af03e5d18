/*
 * Runs the object-store drivers through uploads, signed links and thumbnails and checks what they
 * send and hand out. The s3 and qiniu cases talk to moto. The OSS, OBS, COS and Upyun cases talk
 * to a Standin built from two callbacks: one returns an empty string to accept a request or a
 * reason to refuse it, the other turns the request path into the stored key. For OSS, OBS and COS
 * the first callback recomputes the signature with a checker client. That client needs the
 * Standin's origin, so it is assigned after the Standin exists and before any request is sent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "drive/cos/client.h"
#include "drive/obs/client.h"
#include "drive/oss/client.h"
#include "drive/response/response.h"
#include "drive/s3/digest.h"
#include "drive/upyun/upyun.h"
#include "files/stores/cos/cos.h"
#include "files/stores/newhandler.h"
#include "files/stores/obs/obs.h"
#include "files/stores/oss/oss.h"
#include "files/stores/qiniu/qiniu.h"
#include "files/stores/s3/s3.h"
#include "files/stores/stores/stores.h"
#include "files/stores/upyun/upyun.h"
#include "peers.h"
#include "standin.h"
#include "support/support.h"
#include "utils/utils.h"

namespace dravo::files::stores {
namespace {

using drivecommon::DriveInfo;
using drivecommon::ThumbFields;
using drive::response::ReadAll;
using drive::response::StringRSCloser;
using test::objstore::Standin;
using test::objstore::StandinRequest;
namespace s3c = drive::s3;

// The HTTP status of a plain GET of `url` (a link a store handed out).
long GetStatus(const std::string& url) {
  // No header or signature is added, so the answer depends on what the link itself carries. A
  // refused link comes back as a status, such as 403, and not as an exception.
  s3c::StoreRequest req;
  req.url = url;
  return s3c::Perform(req).status;
}

// Returns the decoded value of the first query parameter with this name. A missing parameter and
// an empty one both give an empty string, and only `found` tells them apart.
std::string Param(const std::string& url, const std::string& name, bool* found = nullptr) {
  s3c::UrlParts u;
  s3c::SplitUrl(url, u);
  for (auto& [k, v] : s3c::ParseQuery(u.query))
    if (k == name) {
      if (found) *found = true;
      return v;
    }
  if (found) *found = false;
  return {};
}
bool HasParam(const std::string& url, const std::string& name) {
  bool f = false;
  Param(url, name, &f);
  return f;
}
long long Now() { return static_cast<long long>(std::time(nullptr)); }

// `size` is only the declared size. The limit tests pass gigabytes here while the stream holds a
// single byte, so nothing large is ever sent.
ThumbFields Entry(const std::string& name, std::int64_t size, const std::string& object = "obj/a.jpg") {
  ThumbFields f;
  f.Type = "file";
  f.Size = {300, 300};
  f.Leixing = "thumb";
  f.Info.name = name;
  f.Info.size = size;
  f.Info.object = object;
  return f;
}

// Stores `content` through Put and fetches it back through GetForThumb (a signed link).
void RoundTrip(Handler& h, const std::string& key, const std::string& content) {
  // The entry declares 10 bytes whatever the content holds; the true length goes to GetForThumb
  // below. A failed ASSERT leaves only this helper, so the calling test still goes on.
  StringRSCloser in(content);
  h.Put({}, in, Entry("a.jpg", 10), key);
  EXPECT_TRUE(in.closed());
  auto body = h.GetForThumb({}, key, static_cast<std::int64_t>(content.size()), "a.jpg");
  ASSERT_TRUE(body);
  EXPECT_EQ(ReadAll(*body), content);
  body->Close();
}

// The dispatch: kinds are compared exactly, and every object store answers the stubs alike.
TEST(Dispatch, KindsAndStubs) {
  // "S3" differs from a known kind only in case and must be refused like the empty and the unknown
  // one. FAIL returns from the test without throwing, so the catch below cannot hide a missing
  // exception.
  for (const char* kind : {"S3", "", "ftp"}) {
    DriveInfo d;
    d.type = kind;
    try {
      NewHandler(d);
      FAIL() << kind;
    } catch (const PolicyError& e) {
      EXPECT_STREQ(e.what(), "策略错误");
    }
  }
  // Only the type is set: building the Upyun handler must work without an endpoint, bucket or
  // keys.
  DriveInfo odd;
  odd.type = "upyun";
  EXPECT_NE(NewHandler(odd), nullptr);
  for (const char* kind : {"s3", "qiniu", "cos", "oss", "obs"}) {
    // The fields are filled by position, so a field added in the middle of DriveInfo shifts the
    // values of each such list in these tests.
    DriveInfo d{kind, 0, "p", "us-east-1", "127.0.0.1:9", "ak", "sk", "bucket-1", 1, 1, "", "", 0};
    auto h = NewHandler(d);
    EXPECT_EQ(h->Get({}, "k"), nullptr) << kind;
    EXPECT_TRUE(h->List({}, "/", true).empty()) << kind;
    EXPECT_EQ(h->Token({}, 60), "") << kind;
    // Nothing is compared for these two calls; they pass by returning without an exception.
    h->Delete({}, {"k"});
    h->CancelToken({}, "t");
  }
  // Capitals and an underscore break the naming rules for OSS buckets, and the handler refuses
  // them while it is being built, before any upload or link is asked for.
  DriveInfo bad{"oss", 0, "", "", "oss.example.com", "ak", "sk", "Bad_Bucket", 0, 0, "", "", 0};
  EXPECT_THROW(NewHandler(bad), std::invalid_argument);
  EXPECT_THROW(s3::Driver(nullptr), std::invalid_argument);
}

// Gives each case a fresh bucket on moto and skips the case, with the reason, when moto is
// unavailable. The server belongs to a static inside Moto::Get, so the fixture must not delete it.
class S3DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    moto_ = test::objstore::Moto::Get(why);
    if (!moto_) GTEST_SKIP() << why;
    // Key and secret are both "testing". The qiniu case recomputes its token from the same two
    // values, so they have to change together.
    drive_ = {"s3", 0, "p", "us-east-1", moto_->endpoint(), "testing", "testing", "", 1, 1, "", "", 0};
    // The run's moto is shared by the cases of every process: the bucket is this process's.
    drive_.bucket = "drv-" + std::to_string(counter_++) + "-" + std::to_string(::getpid()) + "-" + std::to_string(Now());
    // The bucket is created by an unsigned PUT to its path-style address. If that fails, the
    // ASSERT in SetUp keeps the test body from running against a bucket that is not there.
    s3c::StoreRequest req;
    req.method = "PUT";
    req.url = "http://" + moto_->endpoint() + "/" + drive_.bucket;
    ASSERT_EQ(s3c::Perform(req).status, 200);
  }
  test::objstore::Moto* moto_ = nullptr;
  DriveInfo drive_;
  // Static because gtest builds a new fixture object for each case: a plain member would restart
  // at 0, and two cases within one second would get the same bucket name.
  static inline int counter_ = 0;
};

// s3: Put streams to the store below 1 GiB, links are presigned for 900 s, public links have no query.
TEST_F(S3DriverTest, PutSourceAndThumbForThumb) {
  s3::Driver h(&drive_);
  // The key holds a Chinese character and a space, so upload and link must percent-encode it alike
  // for the same object to come back.
  RoundTrip(h, "dir/图 1.jpg.thumb", std::string(100000, 'q'));

  // 1073741823 is 1 GiB less one byte and still goes through; the next byte up is refused.
  StringRSCloser ok("x");
  h.Put({}, ok, Entry("a.jpg", 1073741823), "big-ok");
  StringRSCloser refused("x");
  try {
    h.Put({}, refused, Entry("a.jpg", 1073741824), "big-no");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "too large");
  }
  // A refused upload closes its stream too, so a caller has nothing left to close after the
  // exception.
  EXPECT_TRUE(refused.closed());

  // The link is asked for 60 seconds but is still signed for 900. In the plain file name each of
  // the two Chinese characters becomes one underscore, while filename* keeps them as UTF-8 bytes,
  // so 报 turns into %E6%8A%A5.
  std::string link = h.Source({}, "dir/图 1.jpg.thumb", 60, true, 5, "报告 a.jpg");
  EXPECT_EQ(Param(link, "X-Amz-Expires"), "900");
  EXPECT_EQ(Param(link, "response-content-disposition"), "attachment;filename=\"__ a.jpg\";filename*=UTF-8''%E6%8A%A5%E5%91%8A%20a.jpg");
  EXPECT_EQ(GetStatus(link), 200);

  // 31457281 is 30 MiB plus one byte: an object that does exist is reported as not existing once
  // its size is over the limit.
  EXPECT_THROW(h.GetForThumb({}, "dir/图 1.jpg.thumb", 31457281, "a.jpg"), drivecommon::ErrNotExist);
  EXPECT_THROW(h.Thumb({}, Entry("x.JPG", 100)), drivecommon::ErrUnsupport);
  // Only the thumbnail mark and Leixing differ from the entry above, and that turns ErrUnsupport
  // into ErrThumbDisabled.
  auto marked = Entry("x.JPG", 100);
  marked.Info.thumbnail = "unsupport";
  marked.Leixing = "view";
  EXPECT_THROW(h.Thumb({}, marked), drivecommon::ErrThumbDisabled);

  // The domain's own path is dropped and the bucket and key take its place. The download flag and
  // the file name leave no trace in a public link.
  DriveInfo pub = drive_;
  pub.alc = "public";
  pub.domain = "https://cdn.example.com/ignored";
  EXPECT_EQ(s3::Driver(&pub).Source({}, "a b.txt", 900, true, 0, "a b.txt"),
            "https://cdn.example.com/" + drive_.bucket + "/a%20b.txt");
}

// qiniu: stored through the S3 API; links carry Qiniu's deadline and token, pictures imageView2.
TEST_F(S3DriverTest, QiniuLinks) {
  drive_.type = "qiniu";
  qiniu::Driver stored(&drive_);
  StringRSCloser in("thumb bytes");
  stored.Put({}, in, Entry("a.jpg", 10), "k.thumb");
  EXPECT_TRUE(in.closed());

  // From here on the links are only compared as text and never followed, so the endpoint can be a
  // real Qiniu host name.
  DriveInfo d = drive_;
  d.endpoint = "s3-cn-east-1.qiniucs.com";
  d.bucket = "bkt";
  qiniu::Driver h(&d);
  std::string link = h.Source({}, "dir/a b.jpg", 900, true, 0, "a b.jpg");
  // rfind from position 0 can match only at the start, which makes this a prefix test; what
  // follows "e=" changes with the clock.
  EXPECT_EQ(link.rfind("https://bkt.s3-cn-east-1.qiniucs.com/dir/a%20b.jpg?attname=a%20b.jpg&e=", 0), 0u) << link;
  long long e = std::stoll(Param(link, "e"));
  EXPECT_NEAR(e, Now() + 900, 2);
  // The token signs the whole link up to "&token=", scheme and host included. It is the access
  // key, a colon and the HMAC-SHA1 in URL-safe Base64.
  std::string signed_part = link.substr(0, link.find("&token="));
  EXPECT_EQ(Param(link, "token"), "testing:" + s3c::Base64UrlSafe(s3c::HmacSha1Raw("testing", signed_part)));

  // 20971520 is exactly 20 MiB, the largest picture accepted, and the upper-case extension counts
  // as well. One byte more is refused below, and so is an svg of any size tried here.
  auto thumb = h.Thumb({}, Entry("x.JPG", 20971520, "p/x.JPG"));
  EXPECT_TRUE(thumb.Redirect);
  EXPECT_EQ(thumb.URL.rfind("https://bkt.s3-cn-east-1.qiniucs.com/p/x.JPG?imageView2/0/w/300/h/300/q/80&e=", 0), 0u)
      << thumb.URL;
  EXPECT_THROW(h.Thumb({}, Entry("x.svg", 10)), drivecommon::ErrUnsupport);
  EXPECT_THROW(h.Thumb({}, Entry("x.jpg", 20971521)), drivecommon::ErrUnsupport);

  // On a public domain the key follows the host directly, without the bucket that the s3 driver
  // puts into the path.
  d.domain = "http://img.example.com";
  d.alc = "public";
  EXPECT_EQ(qiniu::Driver(&d).Source({}, "k.jpg", 900, false, 0, "k.jpg"), "http://img.example.com/k.jpg");
}

// OSS: the stand-in checks every signature; links honour the time to live and the traffic floor.
TEST(OssDriver, AgainstStandin) {
  std::unique_ptr<drive::oss::OssClient> checker;
  Standin store(
      [&](const StandinRequest& r) -> std::string {
        // Requests arrive in path style, so "/bkt/hdr" gives the key "hdr". A batch delete has an
        // empty key, and a path shorter than five characters would make substr throw.
        std::string key = r.decoded_path.substr(std::string("/bkt/").size());
        // The signature cannot cover itself, so the three parameters that carry the access are
        // left out and the remaining ones are handed over for signing.
        s3c::QueryList sub;
        for (const auto& p : r.query)
          if (p.first != "OSSAccessKeyId" && p.first != "Expires" && p.first != "Signature") sub.push_back(p);
        s3c::HeaderList headers(r.headers.begin(), r.headers.end());
        // Uploads and deletes are signed in the Authorization header, over the request's headers
        // and its Date. A link has no signed headers, and its Expires value stands where the date
        // would be.
        if (r.headers.count("authorization")) {
          std::string want = "OSS ak:" + s3c::Base64(s3c::HmacSha1Raw("sk", checker->StringToSign(r.method, key, headers, r.headers.at("date"), sub)));
          return r.headers.at("authorization") == want ? "" : "bad header signature";
        }
        // Param wants a full address, so the raw query is put behind a made-up host. The check for
        // an empty value comes first because stoll throws on empty text.
        std::string exp = Param("http://h/?" + r.raw_query, "Expires");
        if (exp.empty() || std::stoll(exp) < Now()) return "expired";
        std::string want = s3c::Base64(s3c::HmacSha1Raw("sk", checker->StringToSign(r.method, key, {}, exp, sub)));
        return Param("http://h/?" + r.raw_query, "Signature") == want ? "" : "bad link signature";
      },
      [](const StandinRequest& r) { return r.decoded_path.substr(5); });
  DriveInfo d{"oss", 0, "", "", store.origin(), "ak", "sk", "bkt", 0, 0, "", "", 0};
  checker = stores::Oss(d);
  oss::Driver h(&d);
  // A space and a plus sign in one key bring out any mix-up of form and percent encoding, in which
  // "+" would be read back as a space.
  RoundTrip(h, "相册/a b+c.jpg.thumb", "rendition");
  EXPECT_EQ(store.Rejected(), 0);

  // The tree's deletes take the same client: the endpoint keeps the scheme it is written with.
  store.Store("gone/1", "a");
  store.Store("gone/2", "b");
  // The count is 1 for two keys because OSS takes both in one batch request; Upyun, with one
  // request per key, returns 2 for the same call.
  EXPECT_EQ(stores::DeleteObjects(d, {"gone/1", "gone/2"}), 1u);
  EXPECT_FALSE(store.Has("gone/1"));
  EXPECT_FALSE(store.Has("gone/2"));
  EXPECT_EQ(store.Rejected(), 0);

  StringRSCloser s("x");
  h.Put({}, s, Entry("a.jpg", 10), "hdr");
  // Headers are looked up in lower case. The value "false" lets a repeated Put replace the object
  // already stored under the key.
  EXPECT_EQ(store.Last().headers["x-oss-forbid-overwrite"], "false");
  EXPECT_FALSE(store.Last().headers["expires"].empty());
  // The OSS limit is 5 GiB: 5368709120 declared bytes are refused, one byte less is stored under
  // "k", which the links below then fetch.
  StringRSCloser big("x");
  EXPECT_THROW(h.Put({}, big, Entry("a.jpg", 5368709120), "k"), std::runtime_error);
  StringRSCloser fits("x");
  h.Put({}, fits, Entry("a.jpg", 5368709119), "k");

  EXPECT_NEAR(std::stoll(Param(h.Source({}, "k", 60, false, 0, "k"), "Expires")), Now() + 60, 2);
  // The speed is given in bytes per second and the parameter in bits. 200000 becomes 1600000,
  // 102400 lands exactly on the floor of 819200, and 200000000 would be 1600000000 but is capped
  // at 838860800.
  const std::pair<int, const char*> speeds[] = {{102400, "819200"}, {200000, "1600000"}, {200000000, "838860800"}};
  for (auto [speed, want] : speeds) EXPECT_EQ(Param(h.Source({}, "k", 60, false, speed, "k"), "x-oss-traffic-limit"), want);
  // Speed 0 means no limit, so the parameter is left out and not raised to the floor.
  EXPECT_FALSE(HasParam(h.Source({}, "k", 60, false, 0, "k"), "x-oss-traffic-limit"));
  std::string dl = h.Source({}, "k", 60, true, 0, "a b.txt");
  EXPECT_EQ(Param(dl, "response-content-disposition"), "attachment;filename=\"a b.txt\"");
  EXPECT_EQ(GetStatus(dl), 200);
  EXPECT_EQ(GetStatus(dl + "x"), 403);  // the stand-in does check

  // The processing instruction is part of what is signed, so the 200 below shows that the link was
  // signed with it included.
  auto thumb = h.Thumb({}, Entry("x.JPG", 20971520, "k"));
  EXPECT_EQ(Param(thumb.URL, "x-oss-process"), "image/resize,m_lfit,h_300,w_300/quality,q_80");
  EXPECT_EQ(GetStatus(thumb.URL), 200);

  // The custom domain replaces the host while the bucket stays in the path. Of the signed link's
  // parameters only Expires has to remain.
  d.alc = "public";
  d.domain = "https://cdn.example.com";
  std::string pub = oss::Driver(&d).Source({}, "k", 60, true, 100000, "a.txt");
  EXPECT_EQ(pub.rfind("https://cdn.example.com/bkt/k?Expires=", 0), 0u) << pub;
  for (const char* gone : {"OSSAccessKeyId", "Signature", "response-content-disposition", "x-oss-traffic-limit"})
    EXPECT_FALSE(HasParam(pub, gone)) << gone;
}

// OBS: signature version 2 checked by the stand-in; links are valid 900 seconds whatever asked.
TEST(ObsDriver, AgainstStandin) {
  std::unique_ptr<drive::obs::ObsClient> checker;
  Standin store(
      [&](const StandinRequest& r) -> std::string {
        std::string key = r.decoded_path.substr(std::string("/bkt/").size());
        s3c::HeaderList headers(r.headers.begin(), r.headers.end());
        if (r.headers.count("authorization")) {
          // The bucket is an argument of its own here, and the whole query is passed on.
          // StringToSign has to leave out the signature parameters itself, where the OSS check
          // strips them first.
          std::string want = "AWS ak:" + s3c::Base64(s3c::HmacSha1Raw("sk", checker->StringToSign(r.method, "bkt", key, headers, r.headers.at("date"), r.query)));
          return r.headers.at("authorization") == want ? "" : "bad header signature";
        }
        std::string exp = Param("http://h/?" + r.raw_query, "Expires");
        if (exp.empty() || std::stoll(exp) < Now()) return "expired";
        std::string want = s3c::Base64(s3c::HmacSha1Raw("sk", checker->StringToSign(r.method, "bkt", key, {}, exp, r.query)));
        return Param("http://h/?" + r.raw_query, "Signature") == want ? "" : "bad link signature";
      },
      [](const StandinRequest& r) { return r.decoded_path.substr(5); });
  DriveInfo d{"obs", 0, "", "", store.origin(), "ak", "sk", "bkt", 0, 0, "", "", 0};
  checker = stores::Obs(d);
  obs::Driver h(&d);
  RoundTrip(h, "dir/中 文~!.png.thumb", "obs rendition");
  EXPECT_EQ(store.Last().method, "GET");
  EXPECT_EQ(store.Rejected(), 0);
  StringRSCloser s("x");
  h.Put({}, s, Entry("a.jpg", 1), "hdr");
  EXPECT_EQ(store.Last().headers["x-amz-expires"], "3600");
  // The limit is 1 GiB as for s3, not the 5 GiB of OSS. The refused Put stores nothing, which is
  // why the links that follow use "hdr".
  StringRSCloser big("x");
  EXPECT_THROW(h.Put({}, big, Entry("a.jpg", 1073741824), "k"), std::runtime_error);

  EXPECT_NEAR(std::stoll(Param(h.Source({}, "hdr", 60, false, 0, "k"), "Expires")), Now() + 900, 2);
  auto thumb = h.Thumb({}, Entry("x.JPG", 20971520, "hdr"));
  EXPECT_EQ(Param(thumb.URL, "x-image-process"), "image/resize,m_mfit,w_300,h_300/quality,q_85");
  EXPECT_EQ(GetStatus(thumb.URL), 200);
  EXPECT_EQ(store.Rejected(), 0);

  // No domain is set in this case, and the access key, signature and file name must still
  // disappear from the public link.
  d.alc = "public";
  std::string pub = obs::Driver(&d).Source({}, "hdr", 60, true, 0, "a.txt");
  EXPECT_TRUE(HasParam(pub, "Expires"));
  for (const char* gone : {"AWSAccessKeyId", "Signature", "response-content-disposition"}) EXPECT_FALSE(HasParam(pub, gone));
}

// COS: the stand-in recomputes the q-sign authorisation from the signed names.
TEST(CosDriver, AgainstStandin) {
  std::unique_ptr<drive::cos::CosClient> checker;
  Standin store(
      [&](const StandinRequest& r) -> std::string {
        // COS writes the same name=value text into the header and into a link's query, so one
        // parser serves both forms.
        std::string auth = r.headers.count("authorization") ? r.headers.at("authorization") : r.raw_query;
        auto q = s3c::ParseQuery(auth);
        auto get = [&](const std::string& n) {
          for (auto& [k, v] : q)
            if (k == n) return v;
          return std::string();
        };
        // The value is "start;end" in Unix seconds. A start up to one second ahead of this clock
        // is still accepted.
        std::string times = get("q-sign-time");
        size_t semi = times.find(';');
        if (semi == std::string::npos) return "no sign time";
        long long start = std::stoll(times.substr(0, semi)), end = std::stoll(times.substr(semi + 1));
        if (end < Now() || start > Now() + 1) return "outside the sign time";
        // Splits at semicolons: "a;b" gives "a" and "b". The test for an empty list matters,
        // because without it one empty name would be returned and signed.
        auto names = [](std::string list) {
          std::vector<std::string> out;
          size_t p = 0;
          while (!list.empty() && p <= list.size()) {
            size_t s = list.find(';', p);
            out.push_back(list.substr(p, s == std::string::npos ? std::string::npos : s - p));
            if (s == std::string::npos) break;
            p = s + 1;
          }
          return out;
        };
        s3c::HeaderList hs;
        // Only the names the request claims to have signed are rebuilt. A listed header that did
        // not arrive gets an empty value, so it shows up as a wrong signature and not as an
        // exception.
        for (auto& n : names(get("q-header-list"))) hs.emplace_back(n, r.headers.count(n) ? r.headers.at(n) : "");
        s3c::QueryList ps;
        for (auto& n : names(get("q-url-param-list"))) ps.emplace_back(n, Param("http://h/?" + r.raw_query, n));
        // The start and end are taken from the request, as a fresh time would give another
        // signature. The path without its slash is the whole key, since this store's paths hold no
        // bucket.
        std::string want = checker->Authorization(r.method, r.decoded_path.substr(1), ps, hs, start, end);
        return get("q-signature") == Param("http://h/?" + want, "q-signature") ? "" : "bad signature";
      },
      [](const StandinRequest& r) { return r.decoded_path.substr(1); });
  DriveInfo d{"cos", 0, "", "ap-guangzhou", store.origin(), "AKID", "sk", "bkt-125", 0, 0, "", "", 0};
  checker = stores::Cos(d);
  cos::Driver h(&d);
  RoundTrip(h, "a b/照片.jpg.view", "cos rendition");
  EXPECT_EQ(store.Rejected(), 0);

  std::string link = h.Source({}, "a b/照片.jpg.view", 60, true, 1, "照片.jpg");
  std::string times = Param(link, "q-sign-time");
  // Both ends come from the same link, so the difference is exactly the 60 seconds asked for and
  // needs no slack.
  EXPECT_EQ(std::stoll(times.substr(times.find(';') + 1)) - std::stoll(times.substr(0, times.find(';'))), 60);
  // A speed of 1 byte per second would be 8 bits and is raised to the floor of 819200.
  EXPECT_EQ(Param(link, "x-cos-traffic-limit"), "819200");
  EXPECT_EQ(GetStatus(link), 200);
  EXPECT_EQ(store.Rejected(), 0);
  EXPECT_EQ(GetStatus(link + "0"), 403);
  // Eight times this speed is 16000000000, more than 32 bits can hold, and it must still end at
  // the cap.
  EXPECT_EQ(Param(h.Source({}, "k", 60, false, 2000000000, "k"), "x-cos-traffic-limit"), "838860800");
  EXPECT_FALSE(HasParam(h.Source({}, "k", 60, false, 0, "k"), "x-cos-traffic-limit"));

  auto thumb = h.Thumb({}, Entry("x.JPG", 20971520, "a b/照片.jpg.view"));
  // The picture operation is itself the parameter's name, with its slashes encoded and an empty
  // value. Only the width is given, as "300x".
  EXPECT_NE(thumb.URL.find("imageMogr2%2Fthumbnail%2F300x%2Fformat%2Fjpg%2Finterlace%2F1%2Fquality%2F85="), std::string::npos)
      << thumb.URL;
  EXPECT_EQ(GetStatus(thumb.URL), 200);
  EXPECT_EQ(store.Rejected(), 1);  // only the tampered link

  // Without a scheme in the endpoint the link gets https, and the bucket becomes the first part of
  // the host name.
  DriveInfo pub{"cos", 0, "", "ap-guangzhou", "cos.ap-guangzhou.myqcloud.com", "AKID", "sk", "bkt-125", 0, 0, "", "public", 0};
  EXPECT_EQ(cos::Driver(&pub).Source({}, "a b.txt", 60, true, 5, "a b.txt"),
            "https://bkt-125.cos.ap-guangzhou.myqcloud.com/a%20b.txt");
}

// Upyun: REST uploads signed with the operator's password; links protected by the "_upt" token.
TEST(UpyunDriver, AgainstStandin) {
  Standin store(
      [](const StandinRequest& r) -> std::string {
        // Paths under "/svc/" are uploads and deletes, signed over the path as sent, still
        // encoded, with the MD5 of the password. Other paths are links, whose token covers the
        // decoded path.
        if (r.decoded_path.rfind("/svc/", 0) == 0) {
          std::string want = dravo::drive::upyun::UpyunSign("op", utils::Md5s("pw"), r.method, r.raw_path, r.headers.at("date"), "", "");
          return r.headers.count("authorization") && r.headers.at("authorization") == want ? "" : "bad rest signature";
        }
        std::string upt = Param("http://h/?" + r.raw_query, "_upt");
        // A token is eight hex characters followed by the deadline, so fewer than nine characters
        // leave no digit for stoll. The eight are characters 12 to 19 of the MD5 of secret,
        // deadline and path.
        if (upt.size() < 9) return "no token";
        std::string e = upt.substr(8);
        if (std::stoll(e) < Now()) return "expired";
        std::string md5 = utils::Md5s("tokensecret&" + e + "&" + r.decoded_path);
        return upt.substr(0, 8) == md5.substr(12, 8) ? "" : "bad token";
      },
      [](const StandinRequest& r) {
        // "/svc/k" and "/k" both become "k", so a link finds what an upload stored.
        return r.decoded_path.rfind("/svc/", 0) == 0 ? r.decoded_path.substr(5) : r.decoded_path.substr(1);
      });
  DriveInfo d{"upyun", 0, "", "tokensecret", store.origin(), "op", "pw", "svc", 0, 0, store.origin(), "", 0};
  upyun::Driver h(d);
  RoundTrip(h, "dir/a b+c.jpg.thumb", "upyun rendition");
  EXPECT_EQ(store.Rejected(), 0);

  // Deletes go to the policy's endpoint like uploads do, one request per key.
  store.Store("gone/1", "a");
  store.Store("gone/2", "b");
  EXPECT_EQ(stores::DeleteObjects(d, {"gone/1", "gone/2"}), 2u);
  EXPECT_FALSE(store.Has("gone/1"));
  EXPECT_FALSE(store.Has("gone/2"));
  EXPECT_EQ(store.Rejected(), 0);

  std::string link = h.Source({}, "dir/a b.jpg", 60, false, 0, "a b.jpg");
  // Slashes inside the key are encoded as well, so the link's path is a single segment.
  EXPECT_EQ(link.rfind(store.origin() + "/dir%2Fa%20b.jpg?_upt=", 0), 0u) << link;
  std::string upt = Param(link, "_upt");
  // Eight hash characters and a ten-digit Unix time make 18.
  EXPECT_EQ(upt.size(), 18u);
  EXPECT_NEAR(std::stoll(upt.substr(8)), Now() + 60, 2);
  std::string wrong = link;
  // "_upt=" is five characters long, so this is the first one of the hash. Choosing between 'a'
  // and 'b' makes sure that it really changes.
  wrong[wrong.find("_upt=") + 5] = wrong[wrong.find("_upt=") + 5] == 'a' ? 'b' : 'a';
  EXPECT_EQ(GetStatus(wrong), 403);

  auto thumb = h.Thumb({}, Entry("a.PNG", 20971520, "p/a.png"));
  EXPECT_TRUE(thumb.Redirect);
  // The processing suffix is appended to the path, with its "!" written as %21, and comes before
  // the query.
  EXPECT_NE(thumb.URL.find("/p%2Fa.png%21%2Ffwfh%2F300x300%2Fquality%2F85?_upt="), std::string::npos) << thumb.URL;
  EXPECT_THROW(h.Thumb({}, Entry("a.PNG", 20971521)), drivecommon::ErrUnsupport);
  EXPECT_THROW(h.Thumb({}, Entry("a.tiff", 10)), drivecommon::ErrUnsupport);

  d.alc = "public";
  std::string pub = upyun::Driver(d).Source({}, "k.txt", 60, true, 0, "k.txt");
  EXPECT_TRUE(HasParam(pub, "_upd"));
  EXPECT_FALSE(HasParam(pub, "_upt"));
  // The host of a link comes from the domain and not from the endpoint, so an empty domain leaves
  // only the path.
  d.domain = "";
  EXPECT_EQ(upyun::Driver(d).Source({}, "k.txt", 60, false, 0, "k.txt"), "/k.txt");
}

}  // namespace
}  // namespace dravo::files::stores
