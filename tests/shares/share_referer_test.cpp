// The anti-hotlink rules an administrator saves take effect on the next direct link.
#include "../files/tree_fixture.h"

namespace dravo::test::files {
namespace {

// Shares one file as a direct link, then saves a run of referer rules over HTTP and, after each
// save, fetches the same link with no Referer, with the listed site and with another site. The
// link is built from the share id read back from the database. The cases share one server and run
// in order, so each save replaces the rule left by the case before it.
class ShareRefererTest : public TreeTest {};

TEST_F(ShareRefererTest, SavedRuleEnforcedOnDirectLinks) {
  Add({.file_id = "f1", .parent = "root", .name = "p.txt", .type = "file", .path = "/p.txt", .size = 14});
  ASSERT_EQ(Call("setshare", {{"fileids", {"f1"}}, {"driveid", "1"}, {"linkshare", 3}, {"canpreview", true}})["status"],
            1);
  const auto rows = Rows("select share_id from dravo_share where file_id='f1'");
  ASSERT_EQ(rows.size(), 1u);
  const std::string link = "/p/" + rows[0]["share_id"].get<std::string>() + "/p.txt";
  const std::map<std::string, std::string> none, good = {{"Referer", "https://good.example/blog"}},
                                                 evil = {{"Referer", "https://evil.example/"}};
  auto save = [&](bool open, bool canempty) {
    auto r = server_->Post("/api/zarn/savereferer",
                           {{"open", open}, {"referers", {"good.example"}}, {"canempty", canempty}},
                           {{"Authorization", "Bearer " + token_}});
    ASSERT_EQ(r.Json()["msg"], "保存成功") << r.body;
  };
  EXPECT_EQ(server_->Get(link, evil).status, 200) << "no rule yet";

  // With the rule open, canempty decides only the request without a Referer: 403 for {true,
  // false}, 200 for {true, true}. The closed rule comes last, so its 200 for evil_referer shows
  // that an enforced rule is lifted again.
  struct Case {
    bool open, canempty;
    int no_referer, good_referer, evil_referer;
  } cases[] = {{true, false, 403, 200, 403}, {true, true, 200, 200, 403}, {false, false, 200, 200, 200}};
  for (const auto& c : cases) {
    save(c.open, c.canempty);
    EXPECT_EQ(server_->Get(link, none).status, c.no_referer) << c.open << c.canempty;
    EXPECT_EQ(server_->Get(link, good).status, c.good_referer) << c.open << c.canempty;
    EXPECT_EQ(server_->Get(link, evil).status, c.evil_referer) << c.open << c.canempty;
  }
}

}  // namespace
}  // namespace dravo::test::files
