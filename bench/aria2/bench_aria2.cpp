// One large file from nginx through the local download engine (aria2c, the monitor and the
// transfer) into a local drive and into an S3 drive on moto, beside the same work done by hand:
// aria2c, then sha1sum and mv for the local drive, aws s3 cp for the bucket. Prints MiB/s of each
// and the ratios (ours / reference; above 1 means we are faster).
//
//   bench_aria2 <file url> <size in bytes> <moto host:port> <bucket> <aws binary>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "controller/apis/aria2/engine/aria2.h"
#include "database/database.h"
#include "database/schema.h"
#include "support/support.h"
#include "utils/paths.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace fs = std::filesystem;
namespace database = dravo::database;
namespace engine = dravo::controller::apis::aria2::engine;
using Clock = std::chrono::steady_clock;

namespace {

// Dividing by the floating-point 1048576.0 keeps the fraction. For example, 104857600 bytes in 2 s
// are 100 MiB / 2 = 50 MiB/s.
double MiBs(long long bytes, Clock::duration d) {
  return bytes / 1048576.0 / std::chrono::duration<double>(d).count();
}

// Runs one reference program to its end and returns its exit code, or -1 when `wait` yields none
// within two hours. Callers treat anything but 0 as a failure and give up the benchmark.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  dravo::utils::Subprocess::Options o;
  o.env = env;
  auto p = dravo::utils::Subprocess::Start(argv, o);
  auto rc = p->wait(std::chrono::hours(2));
  return rc ? *rc : -1;
}

// Adds `url` for drive `drive` and waits for its transfer; false when it did not complete.
bool Through(const std::string& url, int drive) {
  std::string gid;
  // The daemon is asked first because the row below stores the gid it hands out. An empty gid
  // means there is nothing to monitor, so no row is written.
  engine::WithClient([&](engine::RPCService& c) { gid = c.CreateURI({url}); });
  if (gid.empty()) return false;
  auto& db = database::GetDB();
  auto id = db.Exec("insert into dravo_download (uid,driveid,status,src,gid,pfileid,aid) values (1,?,0,?,?,'root',0)",
                    drive, url, gid)
                .last_insert_id;
  // The monitor gets the row as read back from the database, and from here on the loop below
  // follows the download through that row alone.
  engine::NewMonitor(*db.Get<dravo::models::Download>("select * from dravo_download where id=?", id));
  for (;;) {
    auto d = *db.Get<dravo::models::Download>("select * from dravo_download where id=?", id);
    // Status 4 by itself is not the end: the transfer into the drive is tracked separately in
    // zcstatus. 4 with 1 is success and 4 with 3 is failure, while 4 with any other value matches
    // neither test and is polled again. The 20 ms pause also bounds how much the polling adds to
    // our time.
    if (d.status == 4 && d.zcstatus == 1) return true;
    if (d.status == 3 || d.status >= 5 || (d.status == 4 && d.zcstatus == 3)) {
      std::cerr << "download " << id << " failed: " << d.error << "\n";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: bench_aria2 <file url> <size> <moto host:port> <bucket> <aws binary>\n";
    return 2;
  }
  const std::string url = argv[1], moto = argv[3], bucket = argv[4], aws = argv[5];
  const long long size = std::stoll(argv[2]);
  dravo::test::TempDir home("dravo-bench-aria2");
  dravo::utils::SetExeDir(home.path());
  database::Settings s;
  s.sqltype = "sqlite";
  s.sqlite_path = home.path() / "data/dravo.db";
  // Init returns a value when it fails, so a true result is the error case.
  if (database::Init(s)) return 1;
  auto& db = database::GetDB();
  database::RunSchemaScript(db, "sqlite");
  // Empties the tables the schema script may have filled, so the fixed ids 1 and 2 below cannot
  // collide with its rows.
  for (const char* t : {"dravo_users", "dravo_ploy", "dravo_drive"}) db.Exec(std::string("delete from ") + t);
  db.Exec("insert into dravo_users (id,username,status) values (1,'admin',1)");
  db.Exec("insert into dravo_ploy (id,title,name,status,path) values (1,'local','local',1,?)",
          (home.path() / "files").string());
  // Path-style addressing keeps the bucket in the URL path, which a plain host:port endpoint
  // needs. The credentials are the same dummy pair that the aws reference gets through its
  // environment.
  db.Exec("insert into dravo_ploy (id,title,name,status,path,region,endpoint,accesskeyid,accesskeysecret,bucket,"
          "forcepathstyle,disablessl) values (2,'s3','s3',1,'bench','us-east-1',?,'testing','testing',?,1,1)",
          moto, bucket);
  // Drive 1 sits on the local storage row and drive 2 on the S3 one. Four times the file size
  // leaves ample room for the one copy each drive receives.
  db.Exec("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (1,1,1,'l','local',?),(2,1,2,'s','s3',?)",
          size * 4, size * 4);

  unsigned char raw[16];
  dravo::utils::SecureRandomBytes(raw, sizeof raw);
  std::string secret;
  // Each random byte gives one hex digit from its low four bits, so 0x3a becomes 'a' and 16 bytes
  // make 16 characters. Such a string needs no escaping on the command line or in the YAML below.
  for (unsigned char c : raw) secret += "0123456789abcdef"[c & 15];
  const int port = dravo::test::FreePort();
  // `--no-conf` keeps a user's own aria2 settings out of the measurement, and with peer discovery
  // switched off the daemon does no background network work.
  auto daemon = dravo::utils::Subprocess::Start(
      {"aria2c", "--no-conf", "--enable-rpc", "--rpc-listen-port=" + std::to_string(port), "--rpc-secret=" + secret,
       "--seed-time=0", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
       "--enable-peer-exchange=false", "--dir=" + (home.path() / "default").string(), "--console-log-level=warn"});
  if (!dravo::test::WaitForOwnPort(daemon->pid(), port, std::chrono::seconds(15))) return 1;
  // Written before engine::Init and with the same port and secret the daemon was started with; the
  // two must agree.
  dravo::test::WriteFile(home.path() / "conf/config.yaml",
                         "aria2:\n  rpcurl: 'http://127.0.0.1:" + std::to_string(port) + "/jsonrpc'\n  token: '" +
                             secret + "'\n  interval: '1'\n  tmp_dir: '" + (home.path() / "dl").string() + "'\n");
  engine::Init(true);

  auto t0 = Clock::now();
  if (!Through(url, 1)) return 1;
  const auto ours_local = Clock::now() - t0;

  const fs::path ref = home.path() / "ref";
  fs::create_directories(ref / "in");
  fs::create_directories(ref / "out");
  // The reference does its three steps one after another, each as a separate process whose start
  // counts too. The mv stays inside one directory tree, so it is a rename and not a copy.
  t0 = Clock::now();
  if (Run({"aria2c", "--no-conf", "--quiet", "-d", (ref / "in").string(), "-o", "f.bin", url}) != 0) return 1;
  if (Run({"sha1sum", (ref / "in/f.bin").string()}) != 0) return 1;
  if (Run({"mv", (ref / "in/f.bin").string(), (ref / "out/f.bin").string()}) != 0) return 1;
  const auto ref_local = Clock::now() - t0;
  // Frees the space between the timed sections, where it costs neither side anything.
  fs::remove(ref / "out/f.bin");

  t0 = Clock::now();
  if (!Through(url, 2)) return 1;
  const auto ours_s3 = Clock::now() - t0;

  // The file is downloaded again instead of reusing the first copy, so this time covers a full
  // download plus the upload, as ours does.
  t0 = Clock::now();
  if (Run({"aria2c", "--no-conf", "--quiet", "-d", (ref / "in").string(), "-o", "g.bin", url}) != 0) return 1;
  if (Run({aws, "s3", "cp", "--quiet", "--endpoint-url", "http://" + moto, (ref / "in/g.bin").string(),
           "s3://" + bucket + "/ref/g.bin"},
          {"AWS_ACCESS_KEY_ID=testing", "AWS_SECRET_ACCESS_KEY=testing", "AWS_DEFAULT_REGION=us-east-1"}) != 0)
    return 1;
  const auto ref_s3 = Clock::now() - t0;

  // The ratios compare speeds, not times: 200 MiB/s against 160 MiB/s prints 1.25.
  std::printf("local drive:  ours %.1f MiB/s, aria2c+sha1sum+mv %.1f MiB/s, ratio %.2f\n", MiBs(size, ours_local),
              MiBs(size, ref_local), MiBs(size, ours_local) / MiBs(size, ref_local));
  std::printf("s3 on moto:   ours %.1f MiB/s, aria2c+aws s3 cp %.1f MiB/s, ratio %.2f\n", MiBs(size, ours_s3),
              MiBs(size, ref_s3), MiBs(size, ours_s3) / MiBs(size, ref_s3));
  return 0;
}
