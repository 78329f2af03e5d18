#include "utils/url.h"

#include <gtest/gtest.h>

#include <string>

namespace dravo::utils {
namespace {

// Only the unreserved characters and those a caller keeps go out as they are; every other byte,
// NUL and bytes above 0x7f included, becomes "%" and two upper-case hexadecimal digits.
TEST(UrlCodec, PercentEncode) {
  struct Case {
    std::string in, keep;
    bool keep_escapes;
    std::string want;
  } cases[] = {
      {"AZaz09-_.~", "", false, "AZaz09-_.~"},
      {"a b/c?d=e&f", "", false, "a%20b%2Fc%3Fd%3De%26f"},
      {"a b/c", "/", false, "a%20b/c"},
      {"$&+,/:;=@!", "$&+,/:;=@", false, "$&+,/:;=@%21"},
      {std::string("a\0b", 3), "", false, "a%00b"},
      {std::string("a\0b", 3), std::string("/\0", 2), false, "a%00b"},  // NUL is never kept
      {"\xe4\xb8\xad\xff", "", false, "%E4%B8%AD%FF"},
      {"100%", "", false, "100%25"},
      {"%41%zz%4", "", true, "%41%25zz%254"},  // only whole escapes are kept
      {"%41", "", false, "%2541"},
      {"", "", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.keep, c.keep_escapes), c.want) << c.in;
}

// Form encoding writes a space as "+" and a "+" as "%2B"; decoding undoes both ways and leaves
// a "%" that starts no escape as it is, however the text ends.
TEST(UrlCodec, FormEncodingAndDecoding) {
  EXPECT_EQ(QueryEscape("a b+c&d=é"), "a+b%2Bc%26d%3D%C3%A9");
  struct Case {
    std::string in;
    bool plus_as_space;
    std::string want;
  } cases[] = {
      {"a+b%20c", true, "a b c"},
      {"a+b%20c", false, "a+b c"},
      {"%e4%B8%ad", false, "\xe4\xb8\xad"},
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"a%", false, "a%"},
      {"%zz%4g%g4", false, "%zz%4g%g4"},
      {"%%41", false, "%A"},
      {"%2541", false, "%41"},  // decoded once, not twice
      {"a%00b", false, std::string("a\0b", 3)},
      {"%2e%2E/", false, "../"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus_as_space), c.want) << c.in;
  for (const std::string& s : {std::string("a b+c"), std::string("%zz"), std::string("100%"), std::string("\0\xff", 2)})
    EXPECT_EQ(PercentDecode(QueryEscape(s), true), s);
}

// A query parses into its items in order, repeated names kept, empty items skipped; the two
// writers give the items in the given order or sorted by name.
TEST(UrlCodec, Queries) {
  const QueryList parsed = ParseQuery("b=2&&a=1+1&a=%zz&flag&=v&c=x%3Dy=z&");
  const QueryList want = {{"b", "2"}, {"a", "1 1"}, {"a", "%zz"}, {"flag", ""}, {"", "v"}, {"c", "x=y=z"}};
  EXPECT_EQ(parsed, want);
  EXPECT_TRUE(ParseQuery("").empty());
  EXPECT_TRUE(ParseQuery("&&&").empty());
  EXPECT_EQ(EncodeForm({{"b", "x y"}, {"a", "&="}}), "b=x+y&a=%26%3D");
  EXPECT_EQ(EncodeQuerySorted({{"b", "1"}, {"a", "2"}, {"B", "3"}, {"a", "1"}}), "B=3&a=2&a=1&b=1");
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(ParseQuery(EncodeForm(want)), want);
}

}  // namespace
}  // namespace dravo::utils
