/*
 * Checks the signatures of the OSS, OBS, COS, Qiniu and Upyun drivers against the stores' own
 * JavaScript SDKs. Each test signs its inputs in C++, pushes the results to ours and the same
 * inputs to cases, and lets REFERENCE run sdk_reference.js once over the list. Answers are matched
 * by position, so a push to ours needs its push to cases in the same order. Fixed times make both
 * sides sign the same moment, and where the reference cannot run the test is skipped.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive/cos/client.h"
#include "drive/obs/client.h"
#include "drive/oss/client.h"
#include "drive/qiniu/link.h"
#include "drive/s3/digest.h"
#include "drive/s3/escape.h"
#include "drive/upyun/client.h"
#include "drive/upyun/upyun.h"
#include "peers.h"
#include "utils/utils.h"

namespace dravo::drive {
namespace {

using nlohmann::json;
using test::objstore::RunNode;

constexpr std::time_t kFixed = 1767323096;
std::time_t FixedClock() { return kFixed; }

// Gives the first parameter with this name, or an empty text when the link has none.
std::string Param(const std::string& url, const std::string& name) {
  s3::UrlParts u;
  s3::SplitUrl(url, u);
  for (auto& [k, v] : s3::ParseQuery(u.query))
    if (k == name) return v;
  return {};
}

// Runs the SDK reference and returns its answers, or skips the test with the reason.
#define REFERENCE(cases, answers)                                           \
  auto ref_ = RunNode("sdk_reference.js", (cases).dump());                 \
  if (!ref_.ok) GTEST_SKIP() << "SDK reference unavailable: " << ref_.why; \
  json answers = json::parse(ref_.out);                                    \
  ASSERT_EQ(answers.size(), (cases).size())

// The keys mix a space, Chinese letters, characters that have a meaning in a query (+ = &) and
// marks that URL encoders treat differently (~ ! * ' ( )), so a difference in escaping shows up as
// a different signature.
const std::vector<std::string> kKeys = {"dir/a b.txt", "相册/照片 一.jpg", "a+b=c&d.txt", "x/~!*'().bin"};

// OSS header and link signatures equal ali-oss for odd keys, sub-resources and ranges.
TEST(StoreSigning, OssEqualsAliOss) {
  oss::OssClient client({"oss-cn-hangzhou.aliyuncs.com", "LTAIkey", "oss/secret+x", "my-bucket"});
  client.SetClock(&FixedClock);
  json cases = json::array();
  std::vector<std::string> ours;
  const std::string date = oss::HttpDate(kFixed);
  for (const auto& key : kKeys) {
    // The mixed-case x-oss-meta-Note with blanks around its value exercises the OSS rule that such
    // names are lower-cased and values trimmed before signing. Range is not among the headers an
    // OSS signature covers.
    s3::HeaderList headers{{"Content-Type", "image/jpeg"}, {"Range", "bytes=0-99"}, {"x-oss-meta-Note", " v "},
                           {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}};
    // Given with uploadId first, while OSS signs sub-resources sorted by name, so the client has
    // to reorder them.
    s3::QueryList sub{{"uploadId", "ABC+/="}, {"partNumber", "2"}};
    // The client supplies the string to sign; the test does the HMAC-SHA1, the Base64 and the
    // prefix itself. SignUrl below covers the whole way to a finished link.
    ours.push_back("OSS LTAIkey:" + s3::Base64(s3::HmacSha1Raw("oss/secret+x", client.StringToSign("PUT", key, headers, date, sub))));
    json h = json::object();
    for (auto& [k, v] : headers) h[k] = v;
    // The resource holds the plain, unencoded key, which is the form OSS signs.
    cases.push_back({{"store", "oss"}, {"kind", "header"}, {"method", "PUT"}, {"resource", "/my-bucket/" + key},
                     {"headers", h}, {"parameters", {{"uploadId", "ABC+/="}, {"partNumber", "2"}}}, {"date", date},
                     {"access_key", "LTAIkey"}, {"secret_key", "oss/secret+x"}});

    std::string url = client.SignUrl("GET", key, 60,
                                     {{"response-content-disposition", "attachment; filename=\"a%20b.txt\""},
                                      {"x-oss-process", "image/resize,m_lfit,h_300,w_300/quality,q_80"},
                                      {"x-oss-traffic-limit", "819200"}});
    // A lifetime turns into an absolute deadline: 1767323096 + 60 = 1767323156. The reference is
    // handed that sum, not the 60 seconds.
    EXPECT_EQ(Param(url, "Expires"), std::to_string(kFixed + 60));
    ours.push_back(Param(url, "Signature"));
    cases.push_back({{"store", "oss"}, {"kind", "url"}, {"method", "GET"}, {"resource", "/my-bucket/" + key},
                     {"disposition", "attachment; filename=\"a%20b.txt\""},
                     {"process", "image/resize,m_lfit,h_300,w_300/quality,q_80"}, {"traffic", 819200},
                     {"expires", kFixed + 60}, {"secret_key", "oss/secret+x"}});

    // A browser's part PUT of a multipart upload.
    std::string part = client.SignUrl("PUT", key, 3600, {{"partNumber", "1"}, {"uploadId", "0004B9+/=="}});
    ours.push_back(Param(part, "Signature"));
    cases.push_back({{"store", "oss"}, {"kind", "url"}, {"method", "PUT"}, {"resource", "/my-bucket/" + key},
                     {"subresource", {{"partNumber", "1"}, {"uploadId", "0004B9+/=="}}}, {"expires", kFixed + 3600},
                     {"secret_key", "oss/secret+x"}});
  }
  // Three results per key make 12 for the four keys. The macro compares the number of answers with
  // cases, which has to match ours for the loop below.
  REFERENCE(cases, want);
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], want[i].get<std::string>()) << cases[i].dump();
}

// OBS (signature version 2) header and link signatures equal esdk-obs-nodejs.
TEST(StoreSigning, ObsEqualsEsdkObs) {
  obs::ObsClient client({"obs.cn-north-4.myhuaweicloud.com", "OBSAK", "obs/sk+1"});
  // Needed for the links, whose deadline counts from the client's clock; the header signature
  // takes its date as an argument.
  client.SetClock(&FixedClock);
  json cases = json::array();
  std::vector<std::string> ours;
  const std::string date = oss::HttpDate(kFixed);
  for (const auto& key : kKeys) {
    s3::HeaderList headers{{"Content-Type", "text/plain"}, {"Date", date}, {"x-amz-expires", "3600"},
                           {"Range", "bytes=5-"}};
    // A signature of version 2 covers known sub-resources such as uploadId and partNumber and
    // leaves out other parameters, so "unsigned" must not change the result.
    s3::QueryList q{{"uploadId", "u1"}, {"partNumber", "3"}, {"unsigned", "x"}};
    ours.push_back("AWS OBSAK:" + s3::Base64(s3::HmacSha1Raw("obs/sk+1", client.StringToSign("PUT", "bkt", key, headers, date, q))));
    json h = json::object();
    for (auto& [k, v] : headers) h[k] = v;
    // StringToSign was given the plain key, while the reference receives the path already encoded,
    // so the two sides must agree on the encoding.
    cases.push_back({{"store", "obs"}, {"kind", "header"}, {"method", "PUT"}, {"headers", h},
                     {"uri", "/bkt/" + s3::UriEncode(key, true)}, {"url_path", "?uploadId=u1&partNumber=3&unsigned=x"},
                     {"server", "obs.example.com"}, {"access_key", "OBSAK"}, {"secret_key", "obs/sk+1"}});

    s3::QueryList params{{"x-image-process", "image/resize,m_mfit,w_300,h_300/quality,q_85"},
                         {"response-content-disposition", "attachment;filename=\"%E4%B8%AD.jpg\""}};
    std::string url = client.SignUrl("GET", "bkt", key, 900, params);
    ours.push_back(Param(url, "Signature"));
    json query = json::object();
    for (auto& [k, v] : params) query[k] = v;
    // Unlike the OSS case, this one passes the lifetime and the current time apart, and the
    // reference has to reach the same deadline, 1767323096 + 900 = 1767323996. The server name
    // differs from the client's endpoint, which does not matter because version 2 signs bucket and
    // key, not the host.
    cases.push_back({{"store", "obs"}, {"kind", "url"}, {"method", "GET"}, {"bucket", "bkt"}, {"key", key},
                     {"expires", 900}, {"time", kFixed}, {"query", query}, {"server", "obs.example.com"},
                     {"access_key", "OBSAK"}, {"secret_key", "obs/sk+1"}});

    std::string part = client.SignUrl("PUT", "bkt", key, 3600, {{"uploadId", "u+1/="}, {"partNumber", "2"}});
    ours.push_back(Param(part, "Signature"));
    cases.push_back({{"store", "obs"}, {"kind", "url"}, {"method", "PUT"}, {"bucket", "bkt"}, {"key", key},
                     {"expires", 3600}, {"time", kFixed}, {"query", {{"uploadId", "u+1/="}, {"partNumber", "2"}}},
                     {"server", "obs.example.com"}, {"access_key", "OBSAK"}, {"secret_key", "obs/sk+1"}});
  }
  REFERENCE(cases, want);
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], want[i].get<std::string>()) << cases[i].dump();
}

// The COS request signature equals cos-nodejs-sdk-v5's getAuthorization.
TEST(StoreSigning, CosEqualsCosSdk) {
  // No clock is set here, as Authorization takes the start and end of its validity as arguments.
  cos::CosClient client({cos::BucketUrl("photos-1250000000", "ap-guangzhou"), "AKIDcos", "cos/key+2"});
  const std::string host = "photos-1250000000.cos.ap-guangzhou.myqcloud.com";
  json cases = json::array();
  std::vector<std::string> ours;
  for (const auto& key : kKeys) {
    s3::QueryList q{{"response-content-disposition", "attachment; filename=\"a b.txt\""}, {"x-cos-traffic-limit", "819200"}};
    // COS signs header names in lower case and values URL-encoded, which the mixed-case name and
    // the Chinese value with a space put to the test.
    s3::HeaderList h{{"host", host}, {"Content-Type", "image/png"}, {"x-cos-meta-Tag", "中 文"}};
    ours.push_back(client.Authorization("PUT", key, q, h, kFixed, kFixed + 600));
    json jq = json::object(), jh = json::object();
    for (auto& [k, v] : q) jq[k] = v;
    for (auto& [k, v] : h) jh[k] = v;
    // The validity is passed as one text, "1767323096;1767323696", covering the 600 seconds given
    // to Authorization.
    cases.push_back({{"store", "cos"}, {"method", "PUT"}, {"key", key}, {"query", jq}, {"headers", jh},
                     {"key_time", std::to_string(kFixed) + ";" + std::to_string(kFixed + 600)},
                     {"secret_id", "AKIDcos"}, {"secret_key", "cos/key+2"}});
  }
  REFERENCE(cases, want);
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], want[i].get<std::string>()) << cases[i].dump();
}

// Qiniu private links carry the deadline and the URL-safe token of the qiniu SDK.
TEST(StoreSigning, QiniuLinksEqualQiniuSdk) {
  json cases = json::array();
  std::vector<std::string> ours;
  // The last two keys already carry a query, so the deadline and token have to be joined to it
  // with '&' and not with a second '?'.
  const std::vector<std::string> keys = {"dir/a b.txt", "相册/照片 一.jpg",
                                         "x.zip?attname=" + s3::PathSegmentEscape("报告 1.zip"),
                                         "p.jpg?imageView2/0/w/300/h/300/q/80"};
  for (const auto& key : keys) {
    // The public link is built first and then signed, because the token covers the address
    // together with its deadline. The whole link is compared, so escaping and parameter order
    // count too.
    ours.push_back(qiniu::PrivateDownloadUrl(qiniu::PublicDownloadUrl("https://cdn.example.com", key), "QAK",
                                             "q/sk+==", kFixed + 900));
    cases.push_back({{"store", "qiniu"}, {"domain", "https://cdn.example.com"}, {"key", key},
                     {"deadline", kFixed + 900}, {"access_key", "QAK"}, {"secret_key", "q/sk+=="}});
  }
  REFERENCE(cases, want);
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], want[i].get<std::string>()) << keys[i];
}

// The Upyun REST authorisation and the browser form signature equal the upyun SDK's.
TEST(StoreSigning, UpyunEqualsUpyunSdk) {
  upyun::UpyunClient client({"svc", "op", "pass word", ""});
  json cases = json::array();
  std::vector<std::string> ours;
  const std::string date = oss::HttpDate(kFixed);
  for (const auto& key : kKeys) {
    // Both sides sign this same encoded path, so the comparison covers the signature and not how
    // the path is made.
    std::string uri = client.RequestUri(key);
    // UpyunSign takes the MD5 of the password, while the reference gets the plain password and has
    // to hash it itself.
    ours.push_back(dravo::drive::upyun::UpyunSign("op", utils::Md5s("pass word"), "PUT", uri, date, "", ""));
    cases.push_back({{"store", "upyun"}, {"service", "svc"}, {"operator", "op"}, {"password", "pass word"},
                     {"method", "PUT"}, {"path", uri}, {"date", date}});
  }
  // The path goes in already escaped, and the reference expects it as "/svc/" plus the same text,
  // so "%20" must not be escaped again to "%2520".
  auto form = upyun::MakeUploadForm("svc", "op", "pass word", "v0.api.upyun.com", "2026/5/9/abcdefghij_a%20b%20c.txt", kFixed);
  // This is kFixed written as an HTTP date; the form's own date is then passed on, so the
  // reference signs the same text.
  EXPECT_EQ(form.date, "Fri, 02 Jan 2026 03:04:56 GMT");
  ours.push_back(form.sign);
  cases.push_back({{"store", "upyun"}, {"service", "svc"}, {"operator", "op"}, {"password", "pass word"},
                   {"method", "PUT"}, {"path", "/svc/2026/5/9/abcdefghij_a%20b%20c.txt"}, {"date", form.date}});
  REFERENCE(cases, want);
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], want[i].get<std::string>()) << cases[i].dump();
}

}  // namespace
}  // namespace dravo::drive
