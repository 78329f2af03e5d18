#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "drive/cache/cache.h"
#include "files/tree/onedrive.h"
#include "fixture.h"

namespace dravo::test::onedrive {
namespace {

namespace db = database;
namespace od = drive::onedrive;
namespace tree = dravo::files::tree;
using drive::response::StringRSCloser;
using Ctx = drive::request::Context;

long long Now() { return static_cast<long long>(std::time(nullptr)); }

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Graph addresses: the drive resource, cleaned paths and escaped names; the base's own path kept.
TEST(Addressing, GraphAddressesAndSignInHosts) {
  models::Ploy p;
  p.domain = "https://graph.example.com/v1.0";
  od::Settings s;
  od::Client me(p, s);
  p.oddriver = "sites/S1/drive";
  od::Client site(p, s);
  struct Case {
    od::Client* c;
    std::string relative;
    bool resource;
    std::string want;
  } cases[] = {
      {&me, od::PathForm("/7/docs/a b.txt") + ":/content", true,
       "https://graph.example.com/v1.0/me/drive/root:/7/docs/a%20b.txt:/content"},
      {&site, "root/children", true, "https://graph.example.com/v1.0/sites/S1/drive/root/children"},
      {&me, "root:/a/../b", true, "https://graph.example.com/v1.0/me/drive/root:/b"},
      {&me, "root:/a/b/", true, "https://graph.example.com/v1.0/me/drive/root:/a/b"},
      {&me, "root:/x?#%y/中$&+,;=@", true, "https://graph.example.com/v1.0/me/drive/root:/x%3F%23%25y/%E4%B8%AD$&+,;=@"},
      {&me, "$batch", false, "https://graph.example.com/v1.0/$batch"},
      {&me, od::PathForm(""), true, "https://graph.example.com/v1.0/me/drive/root:"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.c->getRequestURL(c.relative, {od::WithDriverResource(c.resource)}), c.want) << c.relative;
  p.domain = "::bad::";
  EXPECT_EQ(od::Client(p, s).getRequestURL("root"), "");
  p.domain = "";
  EXPECT_EQ(od::Client(p, s).getRequestURL("root"), "https://graph.microsoft.com/v1.0/sites/S1/drive/root");

  struct Host {
    std::string endpoint, token, authorize;
  } hosts[] = {
      {"https://login.live.com", "https://login.live.com/oauth20_token.srf", "https://login.live.com/oauth20_authorize.srf"},
      {"https://login.chinacloudapi.cn/common", "https://login.chinacloudapi.cn/common/oauth2/v2.0/token",
       "https://login.chinacloudapi.cn/common/oauth2/v2.0/authorize"},
      {"", "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
      {"https://LOGIN.live.com", "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
      {"login.live.com", "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
  };
  for (const auto& h : hosts) {
    p.endpoint = h.endpoint;
    od::Client c(p, s);
    EXPECT_EQ(c.endpoints().TokenURL, h.token) << h.endpoint;
    EXPECT_EQ(c.endpoints().AuthorizeURL, h.authorize) << h.endpoint;
  }
  for (const char* bad : {"::not a url::", "https://[::1", "http://host:port/", "https://a/%zz"}) {
    p.endpoint = bad;
    EXPECT_EQ(ErrorOf([&] { od::Client(p, s); }), "无法解析授权端点地址") << bad;
  }

  p.endpoint = "";
  p.bucket = "app id";
  p.odredirect = "https://site.example.com/api/callback/onedrive/auth";
  EXPECT_EQ(od::Client(p, s).OAuthURL({}, {"offline_access", "files.readwrite.all"}),
            "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=app+id&redirect_uri="
            "https%3A%2F%2Fsite.example.com%2Fapi%2Fcallback%2Fonedrive%2Fauth&response_type=code&scope="
            "offline_access+files.readwrite.all");

  EXPECT_EQ(od::ReplaceHost("https://dl.example.com/a%20b/c?x=1&y=2", "http://proxy.local:8080"),
            "http://proxy.local:8080/a%20b/c?x=1&y=2");
  EXPECT_EQ(od::ReplaceHost("https://dl.example.com/a", ""), "https://dl.example.com/a");
  EXPECT_THROW(od::ReplaceHost("https://dl.example.com/a", "::bad"), od::Error);
}

class CredentialTest : public OneDriveTest {};

// One refresh serves every client of the policy until 60 seconds before it expires; the new
// refresh token is written back to the policy row.
TEST_F(CredentialTest, RefreshOnceThenReuse) {
  client->Get({}, "", "");
  EXPECT_EQ(graph.TokenRequests(), 1);
  EXPECT_EQ(graph.Count("/v1.0/"), 1);
  EXPECT_NEAR(client->credential().ExpiresIn, Now() + 3540, 2);
  EXPECT_EQ(client->Policy().accesskeyid, "rt-1");
  EXPECT_EQ(ReadPolicy(policy.id).accesskeyid, "rt-1");
  auto cached = drive::cache::Get(od::CredentialCacheKey(policy));
  ASSERT_TRUE(cached);
  EXPECT_EQ(nlohmann::json::parse(*cached)["access_token"], "at-1");
  EXPECT_EQ(nlohmann::json::parse(*cached)["refresh_token"], "");

  auto second = NewClient(ReadPolicy(policy.id));
  second->Get({}, "", "");
  client->Get({}, "", "");
  EXPECT_EQ(graph.TokenRequests(), 1);
  EXPECT_EQ(graph.Count("/v1.0/"), 3);

  // A credential whose expiry is this very second is not used.
  od::Credential stale = second->credential();
  stale.ExpiresIn = Now();
  drive::cache::Set(od::CredentialCacheKey(policy), nlohmann::json(stale).dump(), std::chrono::seconds(60));
  NewClient(ReadPolicy(policy.id))->Get({}, "", "");
  EXPECT_EQ(graph.TokenRequests(), 2);
}

// Two policies on one application keep their own tokens: each refreshes with its own refresh
// token and neither overwrites the other's cache entry.
TEST_F(CredentialTest, TokensAreKeptPerPolicy) {
  client->Get({}, "", "");
  // The second policy was authorised on its own; the stand-in accepts the token it holds.
  models::Ploy other = AddPolicy("app-1", "rt-1");
  EXPECT_NE(od::CredentialCacheKey(other), od::CredentialCacheKey(policy));
  NewClient(other)->Get({}, "", "");
  EXPECT_EQ(graph.RefreshTokensUsed(), (std::vector<std::string>{"rt-0", "rt-1"}));
  EXPECT_EQ(ReadPolicy(policy.id).accesskeyid, "rt-1");
  EXPECT_EQ(ReadPolicy(other.id).accesskeyid, "rt-2");
  EXPECT_EQ(nlohmann::json::parse(*drive::cache::Get(od::CredentialCacheKey(policy)))["access_token"], "at-1");
  EXPECT_EQ(nlohmann::json::parse(*drive::cache::Get(od::CredentialCacheKey(other)))["access_token"], "at-2");
}

// Without a refresh token the call fails and the row's token is cleared; a refused refresh
// reports the platform's description and changes nothing.
TEST_F(CredentialTest, MissingAndRefusedRefresh) {
  models::Ploy empty = AddPolicy("app-2", "");
  EXPECT_EQ(ErrorOf([&] { NewClient(empty)->Get({}, "", ""); }), "上传策略无有效的RefreshToken");
  EXPECT_EQ(graph.TokenRequests(), 0);

  db::GetDB().Exec("update dravo_ploy set accesskeyid=? where id=?", "stale", empty.id);
  EXPECT_EQ(ErrorOf([&] { NewClient(ReadPolicy(empty.id))->CreateFolder({}, "files", "9"); }),
            "AADSTS700082: The refresh token has expired due to inactivity.");
  EXPECT_EQ(ReadPolicy(empty.id).accesskeyid, "stale");
  EXPECT_FALSE(drive::cache::Get(od::CredentialCacheKey(empty)));

  models::Ploy gone = AddPolicy("app-3", "");
  try {
    NewClient(gone)->Get({}, "", "");
  } catch (const od::Error&) {
  }
  EXPECT_EQ(ReadPolicy(gone.id).accesskeyid, "");
  db::GetDB().Exec("update dravo_ploy set accesskeyid=? where id=?", "x", gone.id);
  try {
    NewClient(gone)->Get({}, "", "");  // built from the row read before: no token
  } catch (const od::Error&) {
  }
  EXPECT_EQ(ReadPolicy(gone.id).accesskeyid, "");
}

// The authorisation code is exchanged with the code grant; a wrong code is the platform's text.
TEST_F(CredentialTest, CodeExchange) {
  od::Credential c = client->ObtainToken({}, {od::WithCode("the-code")});
  EXPECT_EQ(c.AccessToken, "at-1");
  EXPECT_EQ(c.RefreshToken, "rt-1");
  EXPECT_EQ(c.ExpiresIn, 3600);
  EXPECT_EQ(ErrorOf([&] { client->ObtainToken({}, {od::WithCode("other")}); }), "AADSTS70008: The code has expired.");
  auto form = graph.Requests().back().body;
  for (const char* key : {"client_id=app-1", "client_secret=secret", "grant_type=authorization_code", "code=other"})
    EXPECT_NE(form.find(key), std::string::npos) << form;
}

// Throttled answers (429, 503) are sent again after their Retry-After; a wait beyond the bound,
// or throttling that does not stop, fails with Graph's message rather than passing for success.
TEST_F(CredentialTest, ThrottledAnswersAreRetried) {
  graph.AddFile("files/a.txt", "x");
  struct Case {
    int times, status;
    std::string after;
    bool ok;
  } cases[] = {
      {1, 429, "1", true}, {2, 503, "0", true}, {1, 429, "Thu, 01 Jan 1970 00:00:00 GMT", true},
      {1, 429, "100000", false}, {9, 429, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.times) + " after " + c.after);
    graph.Throttle(c.times, c.status, c.after);
    graph.ClearRequests();
    try {
      od::FileInfo f = client->Get({}, "", "files/a.txt");
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(f.Name, "a.txt");
    } catch (const od::Error& e) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_STREQ(e.what(), "throttled");
      EXPECT_FALSE(e.NotFound());
    }
    graph.Throttle(0, 429, "");
  }
  // The token endpoint is paced the same way.
  drive::cache::Install(drive::cache::MakeMemoryStore());
  graph.Throttle(1, 429, "0");
  EXPECT_EQ(NewClient(ReadPolicy(policy.id))->Get({}, "", "files/a.txt").Name, "a.txt");
}

class ItemsTest : public OneDriveTest {};

// A listing follows every continuation link: no caller sees a truncated folder.
TEST_F(ItemsTest, ListingFollowsEveryPage) {
  for (int i = 0; i < 7; ++i) graph.AddFile("files/7/f" + std::to_string(i), std::string(i, 'x'));
  graph.AddFolder("files/7/sub");
  graph.AddFolder("top");
  auto kids = client->ListChildren({}, "/files/7");
  ASSERT_EQ(kids.size(), 8u);
  EXPECT_EQ(kids[0].Name, "f0");
  EXPECT_EQ(kids[6].Size, 6u);
  EXPECT_TRUE(kids[7].IsFolder());
  EXPECT_FALSE(kids[6].DownloadURL.empty());
  EXPECT_EQ(kids[0].LastModified, 1772600767);
  EXPECT_EQ(graph.Count("/v1.0/_page/"), 2);
  EXPECT_NE(graph.Requests()[1].query.find("$top=999999999"), std::string::npos);
  for (const char* root : {"", "/"}) {
    auto top = client->ListChildren({}, root);
    ASSERT_EQ(top.size(), 2u) << root;
    EXPECT_EQ(top[0].Name, "files");
  }
  EXPECT_THROW(client->ListChildren({}, "missing"), od::Error);
}

// Folder creation makes the missing folders of the parent from the top, and an existing
// folder is success without a creating request.
TEST_F(ItemsTest, CreateFolder) {
  client->CreateFolder({}, "a/b/", "new");
  EXPECT_TRUE(graph.IsFolder("a/b/new"));
  EXPECT_EQ(graph.Count("/v1.0/", "POST"), 3);

  graph.ClearRequests();
  client->CreateFolder({}, "a/b", "new");
  client->CreateFolder({}, "root", "a");
  EXPECT_EQ(graph.Count("/v1.0/", "POST"), 0);

  client->CreateFolder({}, "root", "fresh");
  client->CreateFolder({}, "/lead/x", "7");
  client->CreateFolder({}, "", "8");
  for (const char* p : {"fresh", "lead/x/7", "8"}) EXPECT_TRUE(graph.IsFolder(p)) << p;
}

// Whole uploads: up to 4 MiB one PUT; above, a session fed in 5 MiB pieces with exact ranges and
// no token sent to the session's address.
TEST_F(ItemsTest, UploadSizes) {
  struct Case {
    std::int64_t size;
    std::vector<std::string> ranges;
  } cases[] = {
      {4194304, {}},
      {4194305, {"bytes 0-4194304/4194305"}},
      {10485760, {"bytes 0-5242879/10485760", "bytes 5242880-10485759/10485760"}},
      {5242881, {"bytes 0-5242879/5242881", "bytes 5242880-5242880/5242881"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    graph.ClearRequests();
    std::string data = Bytes(static_cast<std::size_t>(c.size));
    StringRSCloser in(data);
    std::string path = "files/7/up-" + std::to_string(c.size) + ".bin";
    client->Upload({}, path, c.size, in);
    std::string stored = graph.Content(path);
    EXPECT_EQ(stored.size(), data.size());
    EXPECT_TRUE(stored == data);
    std::vector<std::string> ranges;
    for (const auto& r : graph.Requests())
      if (r.path.rfind("/upload/", 0) == 0) ranges.push_back(r.content_range);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(graph.Count("/v1.0/me/drive/root:/" + path + ":/content", "PUT"), c.ranges.empty() ? 1 : 0);
  }
  EXPECT_EQ(graph.TokensLeaked(), 0);

  StringRSCloser again("y");
  od::Error e("");
  try {
    client->SimpleUpload({}, "files/7/up-0.bin", again, 1);
  } catch (const od::Error& err) {
    e = err;
  }
  EXPECT_EQ(e.status(), 409);
  EXPECT_EQ(e.code(), "nameAlreadyExists");
  StringRSCloser edit("edited");
  EXPECT_EQ(client->SimpleUploadEdit({}, "files/7/up-0.bin", edit, 6, {od::WithConflictBehavior("replace")}).Size, 6u);
  EXPECT_EQ(graph.Content("files/7/up-0.bin"), "edited");

  StringRSCloser shorter(Bytes(4194305));
  EXPECT_EQ(ErrorOf([&] { client->Upload({}, "files/7/short.bin", 6000000, shorter); }), "文件内容比声明的大小短");
  StringRSCloser cancelled(Bytes(4194305));
  Ctx ctx;
  ctx.Cancel();
  EXPECT_EQ(ErrorOf([&] { client->Upload(ctx, "files/7/cancel.bin", 4194305, cancelled); }), "客户端取消操作");
  EXPECT_FALSE(graph.Exists("files/7/cancel.bin"));
}

// A piece is tried at most three times; the session can be read and cancelled without a token.
TEST_F(ItemsTest, PieceRetriesAndSessions) {
  graph.fail_pieces = 2;
  StringRSCloser in(Bytes(4194305));
  client->Upload({}, "files/r.bin", 4194305, in);
  EXPECT_EQ(graph.Count("/upload/", "PUT"), 3);
  EXPECT_EQ(graph.Content("files/r.bin").size(), 4194305u);

  graph.fail_pieces = 3;
  StringRSCloser in2(Bytes(4194305));
  EXPECT_EQ(ErrorOf([&] { client->Upload({}, "files/r2.bin", 4194305, in2); }), "piece failed");

  std::string url = client->CreateUploadSession({}, "files/s.bin");
  std::string piece = Bytes(10);
  od::Chunk first{0, 4, 10, 0, piece.data()};
  auto progress = client->UploadChunk({}, url, first);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->NextExpectedRanges, std::vector<std::string>{"4-"});
  EXPECT_EQ(client->GetUploadSessionStatus({}, url).NextExpectedRanges, std::vector<std::string>{"4-"});
  client->DeleteUploadSession({}, url);
  EXPECT_THROW(client->GetUploadSessionStatus({}, url), od::Error);
  EXPECT_EQ(ErrorOf([&] { client->CreateUploadSession({}, "files/r.bin"); }), "The specified item name already exists.");
  EXPECT_EQ(graph.TokensLeaked(), 0);
}

// Copies report a refusal, and their monitor is followed to the new item without a token.
TEST_F(ItemsTest, CopyWithMonitor) {
  graph.AddFile("files/7/a.txt", "content");
  graph.copy_polls = 2;
  std::string monitor = client->CopyItem({}, "files/7/a.txt", "files/8/docs", "b.txt");
  ASSERT_EQ(monitor.rfind(graph.origin() + "/monitor/", 0), 0u);
  EXPECT_EQ(client->GetCopyStatus({}, monitor).Status, "inProgress");
  EXPECT_EQ(client->WaitCopy({}, monitor, std::chrono::seconds(10)), graph.IdOf("files/8/docs/b.txt"));
  EXPECT_EQ(graph.Content("files/8/docs/b.txt"), "content");
  EXPECT_EQ(graph.TokensLeaked(), 0);
  std::string copy_body;
  for (const auto& r : graph.Requests())
    if (r.path.size() > 5 && r.path.compare(r.path.size() - 5, 5, "/copy") == 0) copy_body = r.body;
  EXPECT_NE(copy_body.find("\"path\":\"/drive/root:/files/8/docs\""), std::string::npos) << copy_body;

  // A monitor that redirects to the new item is not followed (the item would want a token).
  graph.copy_redirect = true;
  monitor = client->CopyItem({}, "files/7/a.txt", "files/8", "d.txt");
  EXPECT_EQ(client->WaitCopy({}, monitor, std::chrono::seconds(10)), graph.IdOf("files/8/d.txt"));
  EXPECT_EQ(graph.TokensLeaked(), 0);
  EXPECT_EQ(graph.Count("/v1.0/me/drive/items/" + graph.IdOf("files/8/d.txt")), 0);

  graph.refuse_copy = true;
  EXPECT_EQ(ErrorOf([&] { client->CopyItem({}, "files/7/a.txt", "files/9", "c.txt"); }), "The copy was refused.");
  EXPECT_EQ(ErrorOf([&] { client->CopyItem({}, "files/7/none.txt", "files/9", "c.txt"); }),
            "The resource could not be found.");
}

// Renames and moves (the tree's OneDrive step) change the item first and then the row's object: dravo_files for library 0,
// dravo_libfiles of that library otherwise; only a "trash" destination is made when missing.
TEST_F(ItemsTest, RenameAndMoveUpdateRows) {
  auto& h = db::GetDB();
  auto row = [&](const char* table, std::int64_t libid) {
    return h.Exec(std::string("insert into ") + table + " (file_id,name,object," + (libid ? "libid" : "drive_id") +
                      ") values (?,?,?,?)",
                  "f", "a.txt", "files/7/a.txt", libid ? libid : 1)
        .last_insert_id;
  };
  auto object = [&](const char* table, std::int64_t id) {
    return h.QueryOne(std::string("select object from ") + table + " where id=?", id)->Text("object");
  };
  std::int64_t mine = row("dravo_files", 0), lib = row("dravo_libfiles", 3), lib_other = row("dravo_libfiles", 4);
  auto Move = [&](const tree::OneDriveMove& m) { tree::MoveOneDriveItem(*client, {}, m); };
  graph.AddFile("files/7/a.txt", "x");
  graph.AddFile("files/7/b.txt", "y");

  Move({"files/7/a.txt", "files/7", "renamed.txt", mine, 0, true});
  EXPECT_TRUE(graph.Exists("files/7/renamed.txt"));
  EXPECT_EQ(object("dravo_files", mine), "files/7/renamed.txt");

  Move({"files/7/renamed.txt", "files/7/trash", "renamed_1.txt", lib, 3, false});
  EXPECT_TRUE(graph.Exists("files/7/trash/renamed_1.txt"));
  EXPECT_EQ(object("dravo_libfiles", lib), "files/7/trash/renamed_1.txt");
  EXPECT_EQ(object("dravo_libfiles", lib_other), "files/7/a.txt");
  EXPECT_EQ(object("dravo_files", mine), "files/7/renamed.txt");

  EXPECT_EQ(ErrorOf([&] { Move({"files/7/b.txt", "files/7/elsewhere", "b.txt", mine, 0, false}); }),
            "The resource could not be found.");
  EXPECT_FALSE(graph.Exists("files/7/elsewhere"));
  graph.AddFile("files/7/c.txt", "z");
  EXPECT_EQ(ErrorOf([&] { Move({"files/7/b.txt", "files/7", "c.txt", mine, 0, true}); }),
            "The specified item name already exists.");
  EXPECT_EQ(object("dravo_files", mine), "files/7/renamed.txt");
}

// Batch deletion: 20 paths per request; a missing item counts as deleted, a refused one is
// listed with "无法删除文件"; an item the batch answered as throttled is sent again.
TEST_F(ItemsTest, BatchDelete) {
  std::vector<std::string> paths;
  for (int i = 0; i < 45; ++i) {
    paths.push_back("/files/7/d" + std::to_string(i));
    if (i % 2 == 0) graph.AddFile(paths.back().substr(1), "x");
  }
  graph.delete_status["files/7/d3"] = 403;
  graph.delete_status["files/7/d4"] = 429;
  od::DeleteResult r = client->BatchDelete({}, paths);
  EXPECT_EQ(r.failed, std::vector<std::string>{"/files/7/d3"});
  EXPECT_EQ(r.error, "");  // the last batch went through
  EXPECT_EQ(graph.Count("/v1.0/$batch"), 4);  // 20, 20, 5 and the throttled one again
  EXPECT_FALSE(graph.Exists("files/7/d4"));
  EXPECT_FALSE(graph.Exists("files/7/d0"));
  std::string first = graph.Requests()[1].body;
  EXPECT_NE(first.find("\"url\":\"/me/drive/root:/files/7/d0\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"id\":\"files/7/d0\""), std::string::npos) << first;

  graph.ClearRequests();
  EXPECT_TRUE(client->BatchDelete({}, {}).ok());
  EXPECT_EQ(graph.Count("/v1.0/"), 0);
  r = client->Delete({}, {"files/7/d3"});
  EXPECT_EQ(r.failed, std::vector<std::string>{"files/7/d3"});
  EXPECT_EQ(r.error, "无法删除文件");
  std::vector<std::string> forty(40, "files/none");
  for (int i = 0; i < 40; ++i) forty[i] += std::to_string(i);
  graph.ClearRequests();
  EXPECT_TRUE(client->BatchDelete({}, forty).ok());
  EXPECT_EQ(graph.Count("/v1.0/$batch"), 2);
}

// Site lookup addresses the site by host (port dropped) and path, outside the drive resource;
// thumbnails ask for the cropped set of the size.
TEST_F(ItemsTest, SiteLookupAndThumbnails) {
  EXPECT_EQ(client->GetSiteIDByURL({}, "https://contoso.sharepoint.com:443/sites/Team/"),
            "contoso.sharepoint.com,site-guid,web-guid");
  EXPECT_EQ(graph.Requests().back().path, "/v1.0/sites/contoso.sharepoint.com:/sites/Team");
  EXPECT_THROW(client->GetSiteIDByURL({}, "::bad"), od::Error);

  graph.AddFile("files/p.jpg", "jpeg");
  od::ThumbResponse t = client->GetThumbnails({}, "files/p.jpg", "300x300");
  ASSERT_EQ(t.Value.size(), 1u);
  EXPECT_EQ(t.Value[0].at("c300x300_crop").URL, graph.origin() + "/thumb/" + graph.IdOf("files/p.jpg"));
  EXPECT_EQ(t.Value[0].count("id"), 0u);
  EXPECT_EQ(graph.Requests().back().query, "select=c300x300_crop");

  // A SharePoint policy addresses its site's drive.
  db::GetDB().Exec("update dravo_ploy set oddriver=? where id=?", "sites/S1/drive", policy.id);
  NewClient(ReadPolicy(policy.id))->Get({}, "", "files/p.jpg");
  EXPECT_EQ(graph.Requests().back().path, "/v1.0/sites/S1/drive/root:/files/p.jpg");
}

// Graph's failures carry its message and status; a body that is not JSON is the parser's error.
TEST_F(ItemsTest, GraphFailures) {
  try {
    client->Get({}, "", "files/none");
    FAIL();
  } catch (const od::Error& e) {
    EXPECT_STREQ(e.what(), "The resource could not be found.");
    EXPECT_TRUE(e.NotFound());
    EXPECT_EQ(e.code(), "itemNotFound");
  }
  models::Ploy p = policy;
  p.domain = graph.origin() + "/elsewhere";
  try {
    NewClient(p)->Get({}, "", "x");
    FAIL();
  } catch (const od::Error& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_STREQ(e.what(), "unknown address");
  }
  p.domain = "http://127.0.0.1:1/v1.0";
  EXPECT_THROW(NewClient(p)->Get({}, "", "x"), od::Error);
}

}  // namespace
}  // namespace dravo::test::onedrive
