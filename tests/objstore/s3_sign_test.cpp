/*
 * Compares the S3 signer and client with botocore, and object addresses with fixed texts. Both
 * signing tests use the same inputs twice, in calls to the C++ code and as a JSON list, then hand
 * the list to sigv4_reference.py in one run and compare by index, so results and inputs must be
 * pushed in the same order. Time is pinned to kFixed on both sides because it enters the
 * signature. When the reference cannot run, these two tests are skipped; the address test needs no
 * helper.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive/s3/client.h"
#include "drive/s3/digest.h"
#include "drive/s3/sigv4.h"
#include "peers.h"

namespace dravo::drive::s3 {
namespace {

using nlohmann::json;
using test::objstore::RunPython;

constexpr std::time_t kFixed = 1767323096;  // 2026-01-02T03:04:56Z
std::time_t FixedClock() { return kFixed; }

// Gives the value of the first parameter with this name, or an empty text when the address has
// none.
std::string QueryValue(const std::string& url, const std::string& name) {
  UrlParts u;
  SplitUrl(url, u);
  for (auto& [k, v] : ParseQuery(u.query))
    if (k == name) return v;
  return {};
}

// Drops our X-Amz-* parameters so the reference signer sees the address before signing.
std::string Unsigned(const std::string& presigned) {
  UrlParts u;
  SplitUrl(presigned, u);
  std::string q;
  // Splits by hand instead of through ParseQuery, so the items that stay keep the exact encoding
  // the client gave them.
  for (const auto& item : [&] {
         std::vector<std::string> parts;
         size_t pos = 0;
         // With <= an empty query or a trailing '&' still yields one empty item, which the loop
         // body drops.
         while (pos <= u.query.size()) {
           size_t amp = u.query.find('&', pos);
           if (amp == std::string::npos) amp = u.query.size();
           parts.push_back(u.query.substr(pos, amp - pos));
           pos = amp + 1;
         }
         return parts;
       }()) {
    // "X-Amz-Date=d&partNumber=7" becomes "partNumber=7"; the '&' is added once q already holds an
    // item.
    if (item.empty() || item.rfind("X-Amz-", 0) == 0) continue;
    q += (q.empty() ? "" : "&") + item;
  }
  u.query = q;
  return u.String();
}

struct HeaderCase {
  const char* name;
  const char* method;
  const char* host;
  std::string key;  // object key, encoded into the path like the client does
  const char* query;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* body;
};

// Header signatures equal botocore's for keys with spaces, Chinese names, query strings and ranges.
TEST(S3Signing, AuthorizationHeaderEqualsBotocore) {
  // The rows pick inputs where encoders and header rules can differ. "  two   spaces " has to be
  // signed as "two spaces", since Signature Version 4 trims header values and folds runs of
  // spaces.
  const std::vector<HeaderCase> cases = {
      {"space in key", "GET", "127.0.0.1:9000", "bucket/dir/a b.txt", "", {}, ""},
      {"chinese key", "PUT", "photos.s3.us-west-2.amazonaws.com", "文档/报告 2024.pdf", "",
       {{"Content-Type", "application/pdf"}}, "hello"},
      {"range", "GET", "bucket.example.com", "video/big file.mp4", "", {{"Range", "bytes=100-199"}}, ""},
      {"query string", "POST", "127.0.0.1:9000", "bucket", "delete=",
       {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, {"Content-Type", "application/xml"}}, "<Delete/>"},
      {"multipart query", "PUT", "b.example.com", "a+b=c&d.txt", "partNumber=3&uploadId=x%2By%2Fz", {}, "part"},
      {"reserved characters", "GET", "b.example.com", "~tilde!(x)*'$@:;,.txt", "", {{"X-Amz-Meta-Note", "  two   spaces "}}, ""},
  };
  json input = json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    UrlParts u{"http", c.host, "/" + UriEncode(c.key, true), c.query, ""};
    // Sign adds its results to this copy, so c.headers still holds what the reference has to start
    // from.
    HeaderList headers = c.headers;
    SigV4Signer signer({"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}, "us-west-2");
    signer.Sign(c.method, u, headers, Sha256Hex(c.body), kFixed);
    for (const auto& [k, v] : headers)
      if (k == "Authorization") ours.push_back(v);
    json h = json::object();
    for (const auto& [k, v] : c.headers) h[k] = v;
    // The reference gets the body itself, while Sign was given its SHA-256 in hex.
    input.push_back({{"kind", "header"}, {"method", c.method}, {"url", u.String()}, {"headers", h},
                     {"body", c.body}, {"time", kFixed}, {"access_key", "AKIDEXAMPLE"},
                     {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}, {"region", "us-west-2"}});
  }
  auto ref = RunPython("sigv4_reference.py", input.dump());
  if (!ref.ok) GTEST_SKIP() << "botocore reference unavailable: " << ref.why;
  auto expected = json::parse(ref.out);
  // Guards the indexing below: an answer list of another length stops the test here.
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ours[i], expected[i].get<std::string>()) << cases[i].name;
}

// Presigned part uploads and downloads made by the client carry botocore's signature.
TEST(S3Signing, PresignedLinksEqualBotocore) {
  struct Case {
    const char* name;
    bool path_style;
    std::string endpoint;
    std::string key;
    QueryList query;
    bool part;
  };
  const std::vector<Case> cases = {
      {"path style get", true, "127.0.0.1:9000", "dir/a b.txt", {}, false},
      {"virtual host chinese", false, "s3.us-west-2.amazonaws.com", "相册/照片 一.jpg", {}, false},
      {"download disposition", false, "s3.us-west-2.amazonaws.com", "x/y.zip",
       {{"response-content-disposition", "attachment;filename=\"a%20b.zip\""}}, false},
      {"part upload", true, "minio.local:9000", "2026/1/2/abcdefghij_a+b c.bin", {}, true},
  };
  json input = json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    S3Client client({c.endpoint, "us-west-2", "AKIDEXAMPLE", "secret/key+x", c.path_style, true});
    // Must come before presigning, or the signature would use a time other than the kFixed sent to
    // the reference.
    client.SetClock(&FixedClock);
    std::string url = c.part ? client.PresignUploadPart({"bucket", c.key, "up/id+1=="}, 7, 3600)
                             : client.PresignGetObject("bucket", c.key, 900, c.query);
    // Runs before the reference is called, so the lifetimes are checked even where the comparison
    // is skipped.
    EXPECT_EQ(QueryValue(url, "X-Amz-Expires"), c.part ? "3600" : "900") << c.name;
    ours.push_back(QueryValue(url, "X-Amz-Signature"));
    // The reference signs the client's own address with the signing parameters taken off, so this
    // row compares signing, not how the address was built.
    input.push_back({{"kind", "presign"}, {"method", c.part ? "PUT" : "GET"}, {"url", Unsigned(url)},
                     {"time", kFixed}, {"expires", c.part ? 3600 : 900}, {"access_key", "AKIDEXAMPLE"},
                     {"secret_key", "secret/key+x"}, {"region", "us-west-2"}});
  }
  auto ref = RunPython("sigv4_reference.py", input.dump());
  if (!ref.ok) GTEST_SKIP() << "botocore reference unavailable: " << ref.why;
  auto expected = json::parse(ref.out);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(ours[i], QueryValue(expected[i].get<std::string>(), "X-Amz-Signature")) << cases[i].name;
}

// Addresses follow the policy: path style and plain HTTP only when asked, an IP endpoint always path style.
TEST(S3Client, ObjectAddressesFollowThePolicy) {
  struct Case {
    S3Config cfg;
    const char* want;
  };
  const Case cases[] = {
      {{"s3.example.com", "r", "k", "s", false, false}, "https://b.s3.example.com/a%20b/%E4%B8%AD.txt"},
      {{"s3.example.com", "r", "k", "s", true, true}, "http://s3.example.com/b/a%20b/%E4%B8%AD.txt"},
      {{"127.0.0.1:9000", "r", "k", "s", false, true}, "http://127.0.0.1:9000/b/a%20b/%E4%B8%AD.txt"},
      {{"http://10.0.0.1:9000/", "r", "k", "s", false, false}, "http://10.0.0.1:9000/b/a%20b/%E4%B8%AD.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(S3Client(c.cfg).ObjectUrl("b", "a b/中.txt"), c.want);
}

}  // namespace
}  // namespace dravo::drive::s3
