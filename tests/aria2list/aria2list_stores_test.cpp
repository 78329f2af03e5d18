// Remote download nodes against the node stand-in: a download the node runs on its own aria2c and
// stores into a local and an S3 drive, and hostile reports.
#include "nodes_fixture.h"

#include "support/moto_bucket.h"

namespace dravo::test::aria2list {
namespace {

// A multi-file torrent the node fetches with its own aria2c and stores into a local drive and an
// S3 drive: registered once below the chosen folder (folders, files, hashes, sizes, objects), each
// stored report acknowledged twice, notices on the owner's websocket, and a clash stamped.
TEST_F(NodesTest, NodeStoresAndServerRegisters) {
  // The suite leaves aria2_ null when it got no daemon, and NodeOptions then gives the node no
  // aria2 address or secret, so a Serving node would have nothing to download with.
  if (!aria2_) GTEST_SKIP() << "aria2c is not installed";
  MotoBucket bucket;
  std::string why;
  if (!bucket.Open("nodes", why)) GTEST_SKIP() << why;
  database::GetDB().ExecScript(bucket.PloySql(2, "s3root"));
  // SetUp creates drives 1 and 3 only. Drive 2 is added here on the bucket, and the update below
  // gives it the same capacity as the other two.
  database::GetDB().ExecScript(MotoBucket::DrivesSql(2, {{2, 1, bucket.name()}}));
  database::GetDB().Exec("update dravo_drive set capacity=1000000000 where id=2");
  const std::string a = "alpha content\n", b(20000, 'b');
  // A web seed address ending in a slash is extended with the torrent's name and the file's path,
  // so the route for a.txt has to be /seed/ + pack + /a.txt.
  Route("/seed/pack/a.txt", a);
  Route("/seed/pack/sub/b.bin", b);
  Route("/pack.torrent",
        MultiFileTorrent("pack", {{"a.txt", a}, {"sub/b.bin", b}}, source_->base() + "/seed/", "http://127.0.0.1:9/a"));
  // The S3 drive already holds a folder named "pack" in its top.
  database::GetDB().Exec(
      "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values "
      "(1,2,'f0000000000000000000000000000000000000aa','root','pack','folder','/pack',1,1)");

  auto o = NodeOptions(Mode::Serving);
  NodeStandin node(o);
  const auto row = Row(1, node, o);
  // The websocket has to be registered with the hub before the supervisor starts, or early notices
  // would go out with nobody listening and the check at the end could miss them.
  WsClient ws(hub_server_->port(), "/ws?uid=1&device=d1");
  ASSERT_TRUE(WaitFor([] { return !dravo::hub::Manager().GetUserClients("1").empty(); }));
  Supervise(row);

  for (int64_t drive : {1, 2}) {
    SCOPED_TRACE("drive " + std::to_string(drive));
    const int64_t id = Download(1, drive, 1);
    // Download() inserts a placeholder source. The row is read again by Down(id) below, so Add
    // sees the torrent address written here.
    database::GetDB().Exec("update dravo_download set src=? where id=?", source_->base() + "/pack.torrent", id);
    auto target = dravo::files::access::LoadDrive(1, drive);
    ASSERT_TRUE(target);
    ASSERT_EQ(nodes::A2server(row, Down(id), *target).Add(), std::nullopt);
    // A zcstatus of 1 marks the download as stored and registered. The row is read once more after
    // that, because its gid is needed to look up the node's counters.
    ASSERT_TRUE(WaitFor([&] { return Down(id).zcstatus == 1; })) << Down(id).error;
    const auto d = Down(id);
    EXPECT_EQ(d.status, 4);
    EXPECT_EQ(d.aid, 1);
    EXPECT_GT(d.updatetime, 0);
    // Waiting for two acknowledgements first rules out an empty match of 0 with 0 below. The
    // equality is polled too, since a report can be counted before its acknowledgements have
    // arrived.
    ASSERT_TRUE(WaitFor([&] { return node.Acks(d.gid) >= 2; }));
    EXPECT_TRUE(WaitFor([&] { return node.Acks(d.gid) == 2 * node.StoredReports(d.gid); }))
        << "two acknowledgements per stored report: " << node.Acks(d.gid) << " for " << node.StoredReports(d.gid);

    auto rows = Files(drive);
    std::string top = "/pack";
    if (drive == 2) {
      // Drive 2 ends with five rows: the earlier folder, the new top folder, a.txt, sub and
      // sub/b.bin. Drive 1 has no earlier folder and so ends with four.
      EXPECT_EQ(rows.count("/pack"), 1u) << "the earlier folder stays alone";
      // The stamped name is not known beforehand, so the new top is found as the other row at
      // depth 1. It must look like /pack_20240102_030405.
      for (const auto& [path, r] : rows)
        if (path != "/pack" && r.Int("deep") == 1) top = path;
      EXPECT_TRUE(std::regex_match(top, std::regex("/pack_\\d{8}_\\d{6}"))) << top;
      EXPECT_EQ(rows.size(), 5u);
    } else {
      EXPECT_EQ(rows.size(), 4u) << "registered once";
    }
    ASSERT_EQ(rows.count(top), 1u);
    ASSERT_EQ(rows.count(top + "/a.txt"), 1u);
    ASSERT_EQ(rows.count(top + "/sub"), 1u);
    ASSERT_EQ(rows.count(top + "/sub/b.bin"), 1u);
    const auto& fa = rows.at(top + "/a.txt");
    const auto& fb = rows.at(top + "/sub/b.bin");
    EXPECT_EQ(rows.at(top).Text("type"), "folder");
    EXPECT_EQ(rows.at(top).Text("p_file_id"), "root");
    EXPECT_EQ(rows.at(top + "/sub").Text("p_file_id"), rows.at(top).Text("file_id"));
    EXPECT_EQ(fb.Text("p_file_id"), rows.at(top + "/sub").Text("file_id"));
    // Depth counts from 1 at the top of the drive: /pack is 1, /pack/sub is 2 and /pack/sub/b.bin
    // is 3.
    EXPECT_EQ(fb.Int("deep"), 3);
    EXPECT_EQ(fa.Text("content_hash"), Sha1Hex(a));
    EXPECT_EQ(fb.Text("content_hash"), Sha1Hex(b));
    EXPECT_EQ(fb.Int("size"), static_cast<int64_t>(b.size()));
    EXPECT_EQ(fa.Text("content_hash_name"), "sha1");
    EXPECT_EQ(fa.Text("content_type"), "application/octet-stream");
    EXPECT_EQ(fa.Text("category"), "doc");
    if (drive == 1) {
      EXPECT_EQ(fa.Text("object"), (DiskRoot() / "1/pack/a.txt").string());
      EXPECT_EQ(ReadFile(fa.Text("object")), a);
    } else {
      // rfind with position 0 tests for a prefix only: the object key has to begin with the root
      // folder given to PloySql. The object is then fetched from the bucket to compare its bytes,
      // not just its row.
      EXPECT_EQ(fb.Text("object").rfind("s3root/", 0), 0u) << fb.Text("object");
      const std::string got = (home_->path() / "got.bin").string();
      bucket.client().GetObject(bucket.name(), fb.Text("object"), got);
      EXPECT_EQ(ReadFile(got), b);
    }
  }
  bool seen = false;
  // Notices of other states come first, so they are read until one carries zcstatus 1. Two seconds
  // without a notice end the loop and fail the check.
  while (auto m = ws.NextOfType("aria2", std::chrono::milliseconds(2000))) {
    if ((*m)["data"].value("zcstatus", 0) == 1) seen = true;
    if (seen) break;
  }
  EXPECT_TRUE(seen) << "the owner is told of the stored download";
}

// Hostile reports: a report changes only its own node's rows and registers into the row's user,
// drive and folder; a list that breaks the rules registers nothing and is not acknowledged; a
// full drive cancels that download and drops the rest of its report; a folder that fails rolls the download back; a status
// that is not one digit leaves the row's alone; a download reported again adds no rows.
TEST_F(NodesTest, HostileReports) {
  auto o = NodeOptions(Mode::Scripted);
  NodeStandin node(o);
  const auto row = Row(1, node, o);
  Row(2, 1, "other");
  auto& db = database::GetDB();
  // The small capacity lets the 10-byte reports fit, while the 5000 bytes reported for `full` do
  // not.
  db.Exec("update dravo_drive set capacity=1000 where id=1");
  // The third argument is the node: 1 is the supervised one, 2 the other and 0 means a local
  // download. `digits` starts at status 2 so that a change by its reports would show.
  const int64_t mine = Download(1, 1, 1), theirs_node = Download(1, 1, 2), local = Download(1, 1, 0),
                full = Download(1, 1, 1), after_full = Download(1, 1, 1), broken = Download(1, 1, 1),
                boom = Download(1, 1, 1), digits = Download(1, 1, 1, 2), marker = Download(1, 1, 1);
  const std::string p = "/node/d";
  auto file = [&](const std::string& name, const std::string& object, const std::string& hash = std::string(40, 'a'),
                  int64_t size = 10, const std::string& kind = "file") {
    // The path lies below the reported parent, and only the part after that parent is registered:
    // /node/d/ok.txt becomes /ok.txt in the drive.
    return json{{"name", name}, {"folder", kind}, {"object", object}, {"filehash", hash}, {"size", size},
                {"path", p + "/" + name}};
  };
  const std::string mine_prefix = (DiskRoot() / "1").string() + "/";
  auto dl = [&](int64_t did, const std::string& gid, const std::string& status, int zc, json list = json::array(),
                int64_t total = 10, int uid = 1) {
    service::Download d;
    d.set_did(std::to_string(did));
    d.set_gid(gid);
    d.set_status(status);
    d.set_zcstatus(zc);
    d.set_totalsize(total);
    d.set_uid(uid);
    // Each report built here names drive 3, which belongs to user 2, so a row registered from the
    // report's word instead of the download's own row would turn up there.
    d.set_driveid("3");
    d.set_pfileid("root");
    d.set_parent(p);
    d.set_filelist(list.dump());
    return d;
  };
  auto report = [](std::vector<service::Download> ds) {
    service::PingResponse r;
    r.set_online(true);
    r.set_connect(true);
    for (auto& d : ds) *r.add_download() = d;
    return r;
  };
  // The trigger makes the database refuse the folder named boom, which stands for a failure in the
  // middle of a registration. It outlives this case in the shared database, so SetUp drops it.
  db.ExecScript("create trigger boom before insert on dravo_files when new.name='boom' begin select raise(abort,'boom'); end");
  // The climbing entry begins with mine_prefix but resolves to the neighbouring folder 2, so
  // comparing prefixes alone would let it through.
  const std::vector<std::pair<const char*, json>> bad_lists = {
      {"dot dot", json::array({file("..", mine_prefix + "x")})},
      {"slash", json::array({file("a/b", mine_prefix + "x")})},
      {"backslash", json::array({file("a\\b", mine_prefix + "x")})},
      {"outside", json::array({file("x", (DiskRoot() / "2/x").string())})},
      {"climbing", json::array({file("x", mine_prefix + "../2/x")})},
      {"hash", json::array({file("x", mine_prefix + "x", "NOTAHASH")})},
      {"size", json::array({file("x", mine_prefix + "x", std::string(40, 'a'), -1)})},
      {"not json", json("[{")},
  };
  std::vector<service::PingResponse> script;
  script.push_back(report({dl(theirs_node, "g-other-node", "5", 0), dl(local, "g-local", "5", 0)}));
  // The report names user 2 and drive 3; the row's own user, drive and folder are used.
  script.push_back(report({dl(mine, "g-mine", "4", 1, json::array({file("ok.txt", mine_prefix + "ok.txt")}), 10, 2)}));
  // Each bad list gets its own gid, g-broken-0 to g-broken-7, so its acknowledgements can be
  // counted apart. They share one row, so a single accepted list would set that row's zcstatus to
  // 1.
  int n = 0;
  for (const auto& [name, list] : bad_lists)
    script.push_back(report({dl(broken, "g-broken-" + std::to_string(n++), "4", 1, list)}));
  // Both downloads travel in one report, the full one first, to show that the rest of the report
  // is dropped with it.
  script.push_back(report({dl(full, "g-full", "4", 1, json::array({file("big", mine_prefix + "big")}), 5000),
                           dl(after_full, "g-after", "1", 0)}));
  // The folder comes before the file, so the refused insert happens while the list still has an
  // entry to register.
  script.push_back(report({dl(boom, "g-boom", "4", 1,
                              json::array({file("boom", "", "", 0, "folder"), file("in.txt", mine_prefix + "in.txt")}))}));
  // "44" is made of valid digits but is too long, and "7" is one digit outside 0 to 5.
  script.push_back(report({dl(digits, "g-digits", "44", 0), dl(digits, "g-digits", "7", 0)}));
  script.push_back(report({dl(mine, "g-mine", "4", 1, json::array({file("ok.txt", mine_prefix + "ok.txt")}))}));
  // The marker is last in the script, so its acknowledgement tells the test that the reports ahead
  // of it have been through the supervisor.
  script.push_back(report({dl(marker, "g-marker", "5", 0)}));
  node.Script(script, 2);
  WsClient ws1(hub_server_->port(), "/ws?uid=1&device=d1");
  WsClient ws2(hub_server_->port(), "/ws?uid=2&device=d2");
  ASSERT_TRUE(WaitFor([] { return !dravo::hub::Manager().GetUserClients("1").empty(); }));
  ASSERT_TRUE(WaitFor([] { return !dravo::hub::Manager().GetUserClients("2").empty(); }));
  Supervise(row);
  ASSERT_TRUE(WaitFor([&] { return node.Acks("g-marker") > 0; }));

  EXPECT_EQ(Down(theirs_node).status, 0) << "another node's row";
  EXPECT_EQ(Down(local).status, 0) << "a local row";
  // The marker has the same status 5 and is acknowledged, so zero here comes from the rows not
  // belonging to this node.
  EXPECT_EQ(node.Acks("g-other-node") + node.Acks("g-local"), 0);

  auto rows = Files(1);
  ASSERT_EQ(rows.count("/ok.txt"), 1u) << "registered into the row's drive";
  EXPECT_EQ(rows.at("/ok.txt").Int("uid"), 1);
  EXPECT_TRUE(Files(3).empty()) << "never into the report's drive";
  EXPECT_EQ(Down(mine).zcstatus, 1);
  EXPECT_EQ(node.Acks("g-mine"), 2 * node.StoredReports("g-mine")) << "two per stored report";
  EXPECT_GE(node.StoredReports("g-mine"), 2);
  EXPECT_EQ(rows.size(), 1u) << "reported again: no new rows; broken lists and the failed folder: none";

  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(bad_lists[i].first);
    EXPECT_EQ(node.Acks("g-broken-" + std::to_string(i)), 0);
  }
  EXPECT_EQ(Down(broken).zcstatus, 0);

  EXPECT_EQ(node.Acks("g-full"), 0);
  EXPECT_NE(Down(full).zcstatus, 1);
  bool cancelled = false;
  // The quotes around the id are part of the search: without them, id 4 would also match 14 or 41.
  for (const auto& c : node.Calls())
    if (c.method == "Cancel" && c.text.find("did: \"" + std::to_string(full) + "\"") != std::string::npos)
      cancelled = true;
  EXPECT_TRUE(cancelled) << "the full drive's download is cancelled on the node";
  EXPECT_EQ(Down(after_full).status, 0) << "the report's later downloads are not mirrored";
  EXPECT_EQ(Down(after_full).gid, "");
  EXPECT_EQ(node.Acks("g-after"), 0);
  // Nor announced: the owner hears of every download up to the marker but the full one and
  // those after it.
  bool marker_heard = false;
  // Reading stops at the marker's notice, which gives the two absences a definite end. Five
  // seconds of silence end it as well and leave marker_heard false.
  while (auto m = ws1.NextOfType("aria2", std::chrono::milliseconds(5000))) {
    const std::string id = (*m)["data"].value("id", "");
    EXPECT_NE(id, std::to_string(full));
    EXPECT_NE(id, std::to_string(after_full));
    if (id == std::to_string(marker)) {
      marker_heard = true;
      break;
    }
  }
  EXPECT_TRUE(marker_heard);

  EXPECT_EQ(node.Acks("g-boom"), 0) << "a failed folder withholds the acknowledgement";
  EXPECT_EQ(Down(boom).zcstatus, 0) << "and rolls back";
  EXPECT_EQ(Down(digits).status, 2) << "a status that is not one digit 0-5";
  EXPECT_EQ(node.Acks("g-digits"), 0);
  // One report for `mine` named user 2, so a notice addressed by the report instead of the row
  // would arrive here.
  EXPECT_FALSE(ws2.NextOfType("aria2", std::chrono::milliseconds(300))) << "user 2 hears nothing of user 1's rows";
}

}  // namespace
}  // namespace dravo::test::aria2list
