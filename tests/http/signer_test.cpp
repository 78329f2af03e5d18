// Signed links: the format, expiry and what is and is not signed.
#include <gtest/gtest.h>

#include <chrono>

#include "drive/auth/auth.h"

namespace dravo::drive::auth {
namespace {

std::string QueryOf(const std::string& url, const std::string& key) {
  auto at = url.find(key + "=");
  if (at == std::string::npos) return "";
  auto end = url.find('&', at);
  return url.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// A link keeps its path, gets "expires" and a 43-character "sign" in a sorted query, and checks
// until its expiry; changes of the path or "expires" break it, other keys do not.
TEST(SignerTest, SignAndCheck) {
  Auth a{"secret-key"};
  auto s = a.SignURI("/getfile/ABC?type=download&sign=old&expires=1", 900);
  ASSERT_TRUE(s.error.empty());
  EXPECT_EQ(s.url.rfind("/getfile/ABC?expires=", 0), 0u) << s.url;
  EXPECT_EQ(QueryOf(s.url, "sign").size(), 43u);
  EXPECT_NE(s.url.find("&type=download"), std::string::npos);

  std::string url = s.url;
  EXPECT_EQ(a.CheckURI(url), std::nullopt);
  EXPECT_EQ(url, "/getfile/ABC?type=download");

  std::string changed_type = s.url;
  changed_type.replace(changed_type.find("type=download"), 13, "type=view");
  EXPECT_EQ(a.CheckURI(changed_type), std::nullopt);

  struct Case {
    std::string url;
    std::optional<std::string> error;
  } cases[] = {
      {"/getfile/ABD?" + s.url.substr(s.url.find('?') + 1), "auth failed"},
      {"/getfile/ABC?expires=" + std::to_string(std::stoll(QueryOf(s.url, "expires")) + 1) + "&sign=" + QueryOf(s.url, "sign"),
       "auth failed"},
      {"/getfile/ABC?sign=x", "expires is empty"},
      {"/getfile/ABC?expires=12ab&sign=x", "strconv.ParseInt: parsing \"12ab\": invalid syntax"},
      {"/getfile/ABC?expires=5&sign=" + a.Sign("/getfile/ABC", 5), "auth expired"},
      {"/getfile/ABC?expires=0&sign=" + a.Sign("/getfile/ABC", 0), std::nullopt},
  };
  for (auto c : cases) EXPECT_EQ(a.CheckURI(c.url), c.error) << c.url;

  // Another key rejects the link.
  std::string other = s.url;
  EXPECT_EQ(Auth{"other"}.CheckURI(other), std::string("auth failed"));
}

// A bound link holds as signed, and fails once "type" or "q" is added, changed or removed; other
// keys stay free. A plain link of the same path does not verify a bound one's signature.
TEST(SignerTest, BoundUse) {
  Auth a{"secret-key"};
  const auto view = a.SignBoundURI("/getfile/ABC/a.mp4", 900);
  const auto down = a.SignBoundURI("/getfile/ABC?type=download", 900);
  ASSERT_TRUE(view.error.empty() && down.error.empty());
  EXPECT_NE(QueryOf(view.url, "sign"), QueryOf(a.SignURI("/getfile/ABC/a.mp4", 900).url, "sign"));
  struct Case {
    std::string url;
    bool holds;
  } cases[] = {
      {view.url, true},
      {view.url + "&method=head", true},
      {view.url + "&type=download", false},
      {view.url + "&q=720", false},
      {down.url, true},
      {down.url.substr(0, down.url.find("&type=download")), false},
      {[&] {
         std::string u = down.url;
         return u.replace(u.find("type=download"), 13, "type=view");
       }(),
       false},
  };
  for (auto c : cases) {
    std::string url = c.url;
    EXPECT_EQ(a.CheckURI(url) == std::nullopt, c.holds) << c.url;
  }
}

// Paths with control characters are never signed nor accepted; a one-use value is bound into a
// bound link's signature.
TEST(SignerTest, ControlCharactersAndOnce) {
  Auth a{"secret-key"};
  for (const char* path : {"/getfile/A%00type=%00q=", "/getfile/A%0Ab", "/getfile/A%7F", "/getfile/A%1F"}) {
    EXPECT_FALSE(a.SignURI(path, 900).error.empty()) << path;
    EXPECT_FALSE(a.SignBoundURI(path, 900).error.empty()) << path;
  }
  const auto once = a.SignBoundURI("/getfile/ABC?once=abc123", 900);
  ASSERT_TRUE(once.error.empty());
  std::string kept = once.url, dropped = once.url, changed = once.url;
  dropped.erase(dropped.find("once=abc123"), 12);
  changed.replace(changed.find("once=abc123"), 11, "once=abc124");
  EXPECT_EQ(a.CheckURI(kept), std::nullopt);
  EXPECT_EQ(a.CheckURI(dropped), std::optional<std::string>("auth failed")) << dropped;
  EXPECT_EQ(a.CheckURI(changed), std::optional<std::string>("auth failed")) << changed;
}

// A link checked in its expiry second holds; a second later it has expired.
TEST(SignerTest, ExpirySecond) {
  Auth a{"k"};
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(a.Check("/p", a.Sign("/p", now + 1), std::to_string(now + 1)), std::nullopt);
  EXPECT_EQ(a.Check("/p", a.Sign("/p", now - 1), std::to_string(now - 1)), std::string("auth expired"));
  auto zero = a.SignURI("/videotmp/a/b.m3u8", 0);
  EXPECT_NE(zero.url.find("expires=0"), std::string::npos);
}

}  // namespace
}  // namespace dravo::drive::auth
