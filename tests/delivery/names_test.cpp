// Downloads of awkward names as real clients save them: curl with --remote-header-name (which
// reads the ASCII fallback) and Chromium (which reads the UTF-8 form).
#include "fixture.h"
#include "utils/subprocess.h"

namespace dravo::test::delivery {
namespace {

// One awkward name and what each client must save it as. In the fallback curl reads, each
// non-ASCII character becomes one underscore, not one per UTF-8 byte: 报告 gives "__". Quotes and
// the percent sign are replaced too.
struct Name {
  std::string stored, curl, chromium;
};
const Name kNames[] = {
    {"with space.txt", "with space.txt", "with space.txt"},
    {"say \"hi\".txt", "say _hi_.txt", "say _hi_.txt"},
    {"报告 2024.txt", "__ 2024.txt", "报告 2024.txt"},
    {"50% off; it's (1).txt", "50_ off; it's (1).txt", "50% off; it's (1).txt"},
};

class Names : public DeliveryTest {
 public:
  static void SetUpTestSuite() {
    // The base setup runs with whatever config_yaml holds, so it has to be emptied first.
    config_yaml.clear();
    DeliveryTest::SetUpTestSuite();
  }

 protected:
  // Lays out every name and returns the absolute download links.
  std::vector<std::string> Links() {
    std::vector<std::string> links;
    int i = 0;
    for (const auto& n : kNames) {
      // The index ties everything together: kNames[2] has id nm2, the third link and the body
      // "content of nm2". The awkward name itself never appears in the link.
      const std::string id = "nm" + std::to_string(i++);
      AddFile(Entry(id, n.stored, "/names/" + id + ".txt"), "content of " + id);
      links.push_back(server_->base() + Signed("/getfile/" + id) + "&type=download");
    }
    return links;
  }
};

TEST_F(Names, CurlRemoteHeaderName) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  auto links = Links();
  TempDir out("dravo-curl-names");
  for (std::size_t i = 0; i < links.size(); ++i) {
    // -f turns an HTTP error into a non-zero exit instead of a saved error page. Without -J, curl
    // would name the file after the URL, such as nm0.
    auto r = utils::RunProgram({"curl", "-sS", "-f", "-O", "-J", "--output-dir", out.str(), links[i]}, std::chrono::seconds(30));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto saved = out.path() / kNames[i].curl;
    ASSERT_TRUE(std::filesystem::exists(saved)) << kNames[i].stored;
    EXPECT_EQ(ReadFile(saved), "content of nm" + std::to_string(i));
  }
}

TEST_F(Names, ChromiumSavesTheUtf8Name) {
  const std::filesystem::path e2e = DRAVO_SOURCE_DIR "/tests/e2e";
  if (!HaveProgram("node") || !HaveProgram("/usr/bin/chromium")) GTEST_SKIP() << "node or chromium is not installed";
  if (!std::filesystem::exists(e2e / "node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed in tests/e2e (npm ci there)";
  auto links = Links();
  // env sets E2E_DIR for the node process alone; the links follow as its arguments.
  std::vector<std::string> argv = {"env", "E2E_DIR=" + e2e.string(), "node", DRAVO_SOURCE_DIR "/tests/delivery/download_names.mjs"};
  argv.insert(argv.end(), links.begin(), links.end());
  auto r = utils::RunProgram(argv, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  auto saved = json::parse(r.out);
  // Must stop the test on a mismatch, since the loop indexes kNames by the script's result count
  // and expects link order.
  ASSERT_EQ(saved.size(), std::size(kNames));
  for (std::size_t i = 0; i < saved.size(); ++i) {
    EXPECT_EQ(saved[i]["name"], kNames[i].chromium) << kNames[i].stored;
    EXPECT_EQ(saved[i]["content"], "content of nm" + std::to_string(i));
  }
}

}  // namespace
}  // namespace dravo::test::delivery
