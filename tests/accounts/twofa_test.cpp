#include "drive/twofa/twofa.h"

#include <gtest/gtest.h>

#include <string>

namespace tf = dravo::drive::twofa;

// The codes are the last six digits of the SHA-1 test values of RFC 6238, appendix B.
TEST(Twofa, MatchesRfc6238Vectors) {
  const std::string key = "12345678901234567890";
  tf::Twofa t{tf::Base32Code(key), 30, 6};
  struct Case {
    int64_t time;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) {
    std::string code, err;
    ASSERT_TRUE(t.TotpAt(c.time, code, err)) << err;
    EXPECT_EQ(code, c.code) << c.time;
  }
  EXPECT_EQ(t.secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

// Only unpadded standard-alphabet Base32 decodes; anything else is an error.
TEST(Twofa, RejectsInvalidSecrets) {
  for (const char* bad : {"gezdgnbv", "GEZDGNBV====", "GEZDG1BV", "A"}) {
    tf::Twofa t{bad, 30, 6};
    std::string code, err;
    EXPECT_FALSE(t.Totp(code, err)) << bad;
    EXPECT_FALSE(err.empty());
  }
  std::string secret = tf::NewSecret();
  EXPECT_EQ(secret.size(), 32u);
  std::string raw, err;
  ASSERT_TRUE(tf::Base32Decode(secret, raw, err));
  EXPECT_EQ(raw.size(), 20u);
}

// The URI escapes the label as a query component; the QR image is a whole PNG in a data URL.
TEST(Twofa, UriAndQrImage) {
  tf::Twofa t{"ABCDEFGH", 30, 6};
  std::string issuer = "Site(example.org)";
  std::string uri = t.QrString(tf::EscapeQuery(issuer + ":my user"), issuer);
  EXPECT_EQ(uri,
            "otpauth://totp/Site%28example.org%29%3Amy+user?secret=ABCDEFGH&issuer=Site(example.org)"
            "&algorithm=SHA1&digits=6&period=30");
  std::string url = tf::QrPngDataURL(uri, 200);
  const std::string head = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(head, 0), 0u);
  std::string b64 = url.substr(head.size());
  EXPECT_EQ(b64.size() % 4, 0u);
  EXPECT_EQ(b64.substr(0, 8), "iVBORw0K");  // "\x89PNG\r\n"
}

// A code of one time step is accepted once per account.
TEST(Twofa, TimeStepClaimedOnce) {
  EXPECT_TRUE(tf::ClaimTimeStep(7, 1000));
  EXPECT_FALSE(tf::ClaimTimeStep(7, 1000));
  EXPECT_TRUE(tf::ClaimTimeStep(8, 1000));
  EXPECT_TRUE(tf::ClaimTimeStep(7, 1001));
}
