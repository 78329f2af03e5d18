/*
 * Exercises the OneDrive storage driver through the generic handler that `NewHandler` returns,
 * against a local Graph server. The base fixture supplies the server and a policy row; `SetUp`
 * adds renditions on disk, the settings and one remote file, then points `drive` at the row. Each
 * test builds a handler, calls it, and judges the outcome by the result or exception and by what
 * the server holds or has recorded. The request log keeps growing within a test, so
 * `ClearRequests` has to come before a zero count once earlier calls have sent something.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "database/database.h"
#include "files/stores/newhandler.h"
#include "files/stores/onedrive/onedrive.h"
#include "fixture.h"

namespace dravo::test::onedrive {
namespace {

namespace db = database;
namespace fs = std::filesystem;
namespace drv = dravo::files::stores;
using drv::drivecommon::DriveInfo;
using drv::drivecommon::ThumbFields;
using drive::response::ReadAll;
using drive::response::StringRSCloser;

class DriverTest : public OneDriveTest {
 protected:
  // The base `SetUp` has to run first: it creates the program folder and fills `policy`, whose id
  // is copied into `drive` at the end.
  void SetUp() override {
    OneDriveTest::SetUp();
    thumbs = ProgramDir() / "thumb";
    fs::create_directories(thumbs / "2026-3" / "4");
    fs::create_directories(ProgramDir() / "outside");
    // The two renditions hold different bytes, so a test can tell from the content which one was
    // opened.
    WriteFile(thumbs / "2026-3" / "4" / "thumb_F_300x300.jpg", "thumb-bytes");
    WriteFile(thumbs / "2026-3" / "4" / "thumb_F_1200x1200.jpg", "view-bytes");
    // This file really exists beside the thumbnail folder, so the `../outside/secret.txt` case in
    // `ThumbCases` must fail on its path and not because nothing is there.
    WriteFile(ProgramDir() / "outside" / "secret.txt", "secret");
    // The client the dispatch builds reads its sign-in host from the settings.
    WriteFile(ProgramDir() / "conf" / "config.yaml",
              "thumbpath: " + thumbs.string() + "\nonedrive:\n  global_login: " + graph.origin() + "\n");
    graph.AddFile("files/7/a.jpg", "picture");
    drive.type = "onedrive";
    drive.ployid = policy.id;
  }

  // Goes through the dispatch on every call, so a test that updates the policy row calls this
  // again to get a driver with the new values.
  std::unique_ptr<drv::Handler> Handler() { return drv::NewHandler(drive); }

  // `thumbnail` is the recorded path for kind "thumb" and `url` the one for kind "view"; leaving
  // one empty means nothing is recorded for that kind. `size` matters when Graph is asked, where
  // it ends up in the name of the requested set.
  ThumbFields Fields(const std::string& leixing, const std::string& thumbnail, const std::string& url = "",
                     int size = 300) {
    ThumbFields f;
    f.Type = "file";
    f.Size = {size, size};
    f.Leixing = leixing;
    f.Info.file_id = "F";
    f.Info.name = "a.jpg";
    f.Info.object = "files/7/a.jpg";
    f.Info.thumbnail = thumbnail;
    f.Info.url = url;
    return f;
  }

  fs::path thumbs;
  DriveInfo drive;
};

// The dispatch builds the OneDrive driver from the drive's policy row; a missing row, a row of
// another kind and an unparsable sign-in address are construction errors.
TEST_F(DriverTest, DispatchReadsThePolicy) {
  auto h = Handler();
  auto* d = dynamic_cast<drv::onedrive::Driver*>(h.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Policy().bucket, "app-1");
  EXPECT_EQ(d->GraphClient().endpoints().TokenURL, graph.origin() + "/common/oauth2/v2.0/token");

  auto s3 = db::GetDB().Exec("insert into dravo_ploy (title,name) values (?,?)", "s3", "s3").last_insert_id;
  auto bad = db::GetDB()
                 .Exec("insert into dravo_ploy (title,name,endpoint) values (?,?,?)", "od", "onedrive", "::bad::")
                 .last_insert_id;
  // A row of another kind and an id without a row give the same message, so callers can't tell
  // them apart by text; only the bad address has its own.
  const std::pair<std::int64_t, const char*> cases[] = {{s3, "获取策略错误"}, {999999, "获取策略错误"},
                                                        {bad, "无法解析授权端点地址"}};
  for (auto [ployid, want] : cases) {
    DriveInfo other = drive;
    other.ployid = ployid;
    try {
      drv::NewHandler(other);
      ADD_FAILURE() << ployid;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), want) << ployid;
    }
  }
  // Neither the good construction nor the three failing ones contact the server, so not even a
  // token is fetched at this stage.
  EXPECT_EQ(graph.Requests().size(), 0u);
}

// The operations this kind leaves alone succeed without a request; Get is not served.
TEST_F(DriverTest, StubsSendNothing) {
  auto h = Handler();
  h->Delete({}, {"files/7/a.jpg"});
  h->CancelToken({}, "t");
  EXPECT_EQ(h->Token({}, 60), "");
  EXPECT_TRUE(h->List({}, "/", true).empty());
  try {
    h->Get({}, "files/7/a.jpg");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "sss");
  }
  EXPECT_EQ(graph.Requests().size(), 0u);
  EXPECT_TRUE(graph.Exists("files/7/a.jpg"));
}

// Source is Graph's download address (scheme and host of the `region` proxy when set);
// GetForThumb fetches it without a token, up to 30 MiB.
TEST_F(DriverTest, SourceAndContent) {
  auto h = Handler();
  std::string link = h->Source({}, "files/7/a.jpg", 900, true, 100, "a.jpg");
  EXPECT_EQ(link, graph.origin() + "/download/" + graph.IdOf("files/7/a.jpg") + "?tempauth=t0k");
  // 31457280 is 30 * 1024 * 1024, so the limit itself is still accepted. The number is the size
  // the caller states; the remote file holds just 7 bytes.
  auto body = h->GetForThumb({}, "files/7/a.jpg", 31457280, "a.jpg");
  EXPECT_EQ(ReadAll(*body), "picture");
  // The server counts a leak when a request to one of its pre-authorised addresses carries an
  // Authorization header.
  EXPECT_EQ(graph.TokensLeaked(), 0);

  // Source and the download above were logged, so the log is emptied to show that one byte over
  // the limit is refused before anything is sent.
  graph.ClearRequests();
  EXPECT_THROW(h->GetForThumb({}, "files/7/a.jpg", 31457281, "a.jpg"), drv::drivecommon::ErrNotExist);
  EXPECT_EQ(graph.Requests().size(), 0u);
  // A missing item surfaces as the client's own error from the 404. A folder is found, but its
  // item has no download address, hence the different exception on the next call.
  EXPECT_THROW(h->Source({}, "files/7/none.jpg", 900, false, 0, "n"), drive::onedrive::Error);
  EXPECT_THROW(h->Source({}, "files/7", 900, false, 0, "7"), drv::drivecommon::ErrNotExist);

  // Only scheme and host change: the path with the item id and the `tempauth` query must survive
  // the rewrite, and thumbnail addresses are rewritten in the same way.
  db::GetDB().Exec("update dravo_ploy set region=? where id=?", "https://proxy.example.com", policy.id);
  EXPECT_EQ(Handler()->Source({}, "files/7/a.jpg", 900, false, 0, "a.jpg"),
            "https://proxy.example.com/download/" + graph.IdOf("files/7/a.jpg") + "?tempauth=t0k");
  auto thumb = Handler()->Thumb({}, Fields("thumb", ""));
  EXPECT_EQ(thumb.URL, "https://proxy.example.com/thumb/" + graph.IdOf("files/7/a.jpg"));
}

// Put uploads the content to the key with the entry's size, never over an existing item, and
// closes the stream either way.
TEST_F(DriverTest, PutUploadsAndCloses) {
  auto h = Handler();
  StringRSCloser in("rendition");
  auto f = Fields("thumb", "");
  // The size has to match the stream: "rendition" is 9 bytes, and "other" further down is 5.
  f.Info.size = 9;
  h->Put({}, in, f, "files/7/a.jpg.thumb");
  EXPECT_TRUE(in.closed());
  EXPECT_EQ(graph.Content("files/7/a.jpg.thumb"), "rendition");
  StringRSCloser again("other");
  f.Info.size = 5;
  // The server answers 409 for an existing path unless replacing is asked for, so this also shows
  // that the driver doesn't ask for it.
  EXPECT_THROW(h->Put({}, again, f, "files/7/a.jpg.thumb"), drive::onedrive::Error);
  EXPECT_TRUE(again.closed());
  EXPECT_EQ(graph.Content("files/7/a.jpg.thumb"), "rendition");
}

// Thumb: a recorded rendition is served from the thumbnail folder; "unsupport" or another kind
// is disabled without a request; nothing recorded asks Graph for the cropped set of the size.
TEST_F(DriverTest, ThumbCases) {
  auto h = Handler();
  EXPECT_EQ(ReadAll(*h->Thumb({}, Fields("thumb", "2026-3/4/thumb_F_300x300.jpg", "2026-3/4/thumb_F_1200x1200.jpg")).Content),
            "thumb-bytes");
  EXPECT_EQ(ReadAll(*h->Thumb({}, Fields("view", "2026-3/4/thumb_F_300x300.jpg", "2026-3/4/thumb_F_1200x1200.jpg")).Content),
            "view-bytes");

  // The expected way each case ends. For the typed kinds the exception type decides; `text` is
  // compared only for `Other`.
  enum Want { Redirect, NotExist, Disabled, Unsupport, Other };
  // `graph_sets` picks how the server names the thumbnail set it returns. Two rows are easy to
  // misread: "view" with only `thumbnail` recorded still asks Graph instead of using the small
  // rendition, and a recorded file that is gone from disk gives NotExist with no fallback to
  // Graph.
  struct Case {
    std::string leixing, thumbnail, url, graph_sets;
    Want want;
    std::string text;
  } cases[] = {
      {"thumb", "", "", "plain", Redirect, ""},
      {"view", "", "", "escaped", Redirect, ""},
      {"thumb", "", "", "none", Unsupport, "unsupport"},
      {"thumb", "", "", "other", Other, "获取缩略图地址错误"},
      {"view", "2026-3/4/thumb_F_300x300.jpg", "", "plain", Redirect, ""},
      {"thumb", "2026-3/4/removed.jpg", "", "plain", NotExist, "not exist"},
      {"thumb", "unsupport", "", "plain", Disabled, "thumb disabled"},
      {"view", "", "unsupport", "plain", Disabled, "thumb disabled"},
      {"preview", "2026-3/4/thumb_F_300x300.jpg", "", "plain", Disabled, "thumb disabled"},
      {"thumb", "../outside/secret.txt", "", "plain", Other, "path escapes storage root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leixing + " [" + c.thumbnail + "] [" + c.url + "] " + c.graph_sets);
    graph.thumbnails = c.graph_sets;
    graph.ClearRequests();
    auto fields = Fields(c.leixing, c.thumbnail, c.url, c.leixing == "view" ? 1200 : 300);
    try {
      auto r = h->Thumb({}, fields);
      // Reached whenever `Thumb` returns, so a case that should have thrown fails here.
      EXPECT_EQ(c.want, Redirect);
      EXPECT_TRUE(r.Redirect);
      EXPECT_EQ(r.MaxAge, 0);
      EXPECT_EQ(r.URL, graph.origin() + "/thumb/" + graph.IdOf("files/7/a.jpg"));
      std::string size = std::to_string(fields.Size.Width) + "x" + std::to_string(fields.Size.Height);
      // Looks at the last request because a token request may come before it. A "view" case asks
      // for `c1200x1200_crop`, a "thumb" case for `c300x300_crop`.
      EXPECT_EQ(graph.Requests().back().query, "select=c" + size + "_crop");
    } catch (const drv::drivecommon::ErrNotExist& e) {
      EXPECT_EQ(c.want, NotExist);
    } catch (const drv::drivecommon::ErrThumbDisabled& e) {
      EXPECT_EQ(c.want, Disabled);
      EXPECT_EQ(graph.Requests().size(), 0u);
    } catch (const drv::drivecommon::ErrUnsupport& e) {
      // Handlers are tried in order, so the general one below has to stay last or it could take
      // the typed errors.
      EXPECT_EQ(c.want, Unsupport);
    } catch (const std::exception& e) {
      EXPECT_EQ(c.want, Other);
      EXPECT_EQ(e.what(), c.text);
    }
  }

}

}  // namespace
}  // namespace dravo::test::onedrive
