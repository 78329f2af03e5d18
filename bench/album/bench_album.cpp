// Album backup against its neighbours, in one run:
//   - N photos of 200 KiB backed up (start, one raw chunk, completion), then the same N started
//     again ("已备份");
//   - the same files through the personal upload (start, chunk, completion) and then as instant
//     uploads of content the drive holds;
//   - Apache with mod_dav_fs taking the same files by PUT on loopback (skipped when apache2 is
//     not installed);
//   - the first thumbnails of M pictures of 4000×3000 through /d/albumthumb (five connections,
//     the pool's size) beside vipsthumbnail given all pictures in one run.
// Prints files per second and the ratios.
//
//   bench_album [photos] [pictures]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <nlohmann/json.hpp>

#include "support/server_fixture.h"
#include "support/support.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Holds one keep-alive connection that a whole run of requests goes through, so the timings don't
// pay for a new connection per file. A session carries one request at a time, which is why each
// thumbnail worker in main builds its own Client instead of sharing main's.
struct Client {
  Poco::Net::HTTPClientSession session;
  std::string token;
  Client(int port, std::string t) : session("127.0.0.1", static_cast<Poco::UInt16>(port)), token(std::move(t)) {
    session.setKeepAlive(true);
    // The two arguments are seconds and microseconds, so this is ten minutes, well above Poco's
    // default of one minute. A slow completion or thumbnail then shows up as time in the result
    // rather than as an exception.
    session.setTimeout(Poco::Timespan(600, 0));
  }
  // Sends the body with its exact length and returns the reply's body. The HTTP status is handed
  // out only through `status`, so callers that pass no pointer have to judge the answer by its
  // text, as the upload loops in main do.
  std::string Send(const std::string& method, const std::string& target, const std::string& body,
                   const std::string& type = "application/json", int* status = nullptr) {
    Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    // ApachePut passes an empty token, and its requests then go out without the header.
    if (!token.empty()) req.set("Authorization", "Bearer " + token);
    req.setContentType(type);
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    req.setKeepAlive(true);
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::string answer;
    // The reply is read to its end even where the caller ignores the text: bytes left unread would
    // stand in front of the next reply on the same connection.
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), answer);
    if (status) *status = resp.getStatus();
    return answer;
  }
};

// Stops the whole process with exit code 1, also when a worker thread calls it. A stage with a
// failed request therefore ends before its rate is printed.
void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << what << std::endl;
    std::exit(1);
  }
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Apache with mod_dav_fs on a free loopback port, storing into `root`; the seconds its PUTs of
// `files` took, or a negative number when apache2 is not there.
double ApachePut(const fs::path& dir, const std::vector<std::string>& files) {
  // The negative value travels to main as apache_s, where the `>= 0` tests turn it into the
  // "skipped" line and leave out the album/apache ratio.
  if (!dravo::test::HaveProgram("/usr/sbin/apache2")) return -1;
  const int port = dravo::test::FreePort();
  const fs::path root = dir / "davroot", conf = dir / "apache.conf";
  fs::create_directories(root);
  fs::create_directories(dir / "davlock");
  const std::string mods = "/usr/lib/apache2/modules/";
  // The server gets a complete configuration of its own, so nothing of the system's Apache setup
  // is read. `Require` needs authz_core, and mod_dav_fs needs a lock database in an existing
  // directory, hence davlock above. `MaxKeepAliveRequests 0` lifts the limit on requests per
  // connection, so the PUTs can share one connection as the other uploads do.
  dravo::test::WriteFile(
      conf, "ServerRoot " + dir.string() + "\nListen 127.0.0.1:" + std::to_string(port) +
                "\nPidFile " + (dir / "apache.pid").string() + "\nErrorLog " + (dir / "apache.err").string() +
                "\nLoadModule mpm_event_module " + mods + "mod_mpm_event.so\nLoadModule authz_core_module " + mods +
                "mod_authz_core.so\nLoadModule dav_module " + mods + "mod_dav.so\nLoadModule dav_fs_module " + mods +
                "mod_dav_fs.so\nDavLockDB " + (dir / "davlock/lock").string() + "\nDocumentRoot " + root.string() +
                "\n<Directory " + root.string() + ">\n  Dav On\n  Require all granted\n</Directory>\n"
                "MaxKeepAliveRequests 0\nKeepAliveTimeout 60\n");
  // FOREGROUND keeps Apache from detaching, so the process held by `apache` is the server itself
  // and not a parent that has already exited.
  auto apache = dravo::utils::Subprocess::Start({"/usr/sbin/apache2", "-f", conf.string(), "-DFOREGROUND"});
  Must(dravo::test::WaitForPort(port, std::chrono::seconds(20)), "apache2 did not start");
  Client c(port, "");
  // The clock starts after the port answers, so Apache's start-up is not charged to the PUTs.
  const auto t0 = Clock::now();
  for (size_t i = 0; i < files.size(); ++i) {
    int status = 0;
    c.Send("PUT", "/p" + std::to_string(i) + ".jpg", files[i], "image/jpeg", &status);
    // mod_dav answers 201 for a new file and 204 for one it replaced; any other status ends the
    // run.
    Must(status == 201 || status == 204, "apache PUT " + std::to_string(status));
  }
  return Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::stoi(argv[1]) : 10000;
  const int pictures = argc > 2 ? std::stoi(argv[2]) : 1000;
  dravo::test::DravoServer::Options options;
  options.install = true;
  dravo::test::DravoServer server(options);
  const std::string token = server.AdminToken();
  // Sets drive 1 to 1000 TiB (1000 × 2^40 bytes), so its size does not limit the run: the default
  // 10000 photos come to about 2 GB per round.
  dravo::utils::RunProgram({"sqlite3", (server.home() / "data/dravo.db").string(),
                            "update dravo_drive set capacity=1099511627776000 where id=1"},
                           std::chrono::seconds(30));
  std::mt19937 gen(7);
  // The contents stay in memory for the whole run, so reading a disk is not part of any upload
  // time. With 10000 photos this takes 10000 × 204800 bytes, about 2 GB.
  std::vector<std::string> files(static_cast<size_t>(photos));
  std::vector<std::string> hashes(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].resize(200 * 1024);
    // The fixed seed gives the same bytes in every run, and each call contributes its low eight
    // bits. The random contents differ from file to file, which the first album round needs: its
    // start calls must meet hashes that are not stored yet.
    for (auto& ch : files[i]) ch = static_cast<char>(gen());
    // Hashed before any clock starts, so the client's own SHA-1 work is in none of the figures.
    hashes[i] = dravo::utils::Sha1s(files[i]);
  }
  Client c(server.port(), token);

  // Album backup: start, one chunk, completion.
  auto t0 = Clock::now();
  // The three calls of one photo run strictly in turn on one connection, so the figure is the rate
  // of a single client. Each reply is checked before the next call, since the chunk and the
  // completion refer to the upload by the same hash and name.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".JPG", size = std::to_string(files[i].size());
    std::string a = c.Send("POST", "/api/album/create",
                           json{{"name", name}, {"driveid", "1"}, {"filehash", hashes[i]}, {"filesize", size},
                                {"localIdentifier", "L"}, {"deviceid", "bench"}}.dump());
    Must(a.find("\"status\":2") != std::string::npos, "album start: " + a);
    // The whole file travels as one chunk, so `chunksize` equals the file size, 204800.
    a = c.Send("PUT", "/api/album/putchunk?hash=" + hashes[i] + "&filename=" + name +
                          "&localidentifier=L&driveid=1&savename=0&chunksize=" + size,
               files[i], "application/octet-stream");
    Must(a.find("\"status\":1") != std::string::npos, "album chunk: " + a);
    a = c.Send("POST", "/api/album/complateupload",
               json{{"hash", hashes[i]}, {"filename", name}, {"filesize", size}, {"localIdentifier", "L"},
                    {"driveid", "1"}, {"deviceid", "bench"}, {"createDate", "2024-05-01 09:30:00"},
                    {"thumbcover", ""}}.dump());
    Must(a.find("fileid") != std::string::npos, "album completion: " + a);
  }
  const double album_s = Seconds(t0);
  t0 = Clock::now();
  // Repeats the start calls with the same names, hashes and identifier. This depends on the loop
  // above having completed each photo, and no content is sent here.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string a = c.Send("POST", "/api/album/create",
                                 json{{"name", "IMG_" + std::to_string(i) + ".JPG"}, {"driveid", "1"},
                                      {"filehash", hashes[i]}, {"filesize", std::to_string(files[i].size())},
                                      {"localIdentifier", "L"}, {"deviceid", "bench"}}.dump());
    Must(a.find("已备份") != std::string::npos, "album again: " + a);
  }
  const double again_s = Seconds(t0);

  // The personal upload of the same files, then instant uploads of them.
  t0 = Clock::now();
  // The album round has already stored these hashes, yet the start must still answer status 2 and
  // the content is sent again. That keeps this loop a full upload, comparable with the album one.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg", size = std::to_string(files[i].size());
    std::string a = c.Send("POST", "/api/file/create",
                           json{{"type", "file"}, {"name", name}, {"driveid", "1"}, {"p_file_id", "root"},
                                {"filehash", hashes[i]}, {"filesize", size}}.dump());
    Must(a.find("\"status\":2") != std::string::npos, "personal start: " + a);
    a = c.Send("PUT", "/api/file/putfilechunk?hash=" + hashes[i] + "&filename=" + name +
                          "&p_file_id=root&driveid=1&savename=0&len=" + size,
               files[i], "application/octet-stream");
    Must(a.find("\"status\":1") != std::string::npos, "personal chunk: " + a);
    a = c.Send("POST", "/api/file/complateuploadv2",
               json{{"hash", hashes[i]}, {"filename", name}, {"filesize", size}, {"p_file_id", "root"},
                    {"driveid", "1"}}.dump());
    Must(a.find("fileid") != std::string::npos, "personal completion: " + a);
  }
  const double personal_s = Seconds(t0);
  t0 = Clock::now();
  // Needs the personal uploads above to be complete. The names change from p to q while the hashes
  // stay, so each call creates a new entry from content the drive holds, and the reply must say
  // so.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string a = c.Send("POST", "/api/file/create",
                                 json{{"type", "file"}, {"name", "q" + std::to_string(i) + ".jpg"}, {"driveid", "1"},
                                      {"p_file_id", "root"}, {"filehash", hashes[i]},
                                      {"filesize", std::to_string(files[i].size())}}.dump());
    Must(a.find("秒传成功") != std::string::npos, "instant upload: " + a);
  }
  const double instant_s = Seconds(t0);
  const double apache_s = ApachePut(server.home() / "apache", files);

  const double n = photos;
  std::printf("album backup (start, chunk, completion): %d photos of 200 KiB in %.2f s, %.0f photos/s\n", photos,
              album_s, n / album_s);
  std::printf("album start again (\"已备份\"): %.2f s, %.0f photos/s\n", again_s, n / again_s);
  std::printf("personal upload (start, chunk, completion): %.2f s, %.0f files/s\n", personal_s, n / personal_s);
  std::printf("instant upload: %.2f s, %.0f files/s\n", instant_s, n / instant_s);
  if (apache_s >= 0)
    std::printf("Apache mod_dav_fs PUT: %.2f s, %.0f files/s\n", apache_s, n / apache_s);
  else
    std::printf("Apache mod_dav_fs PUT: skipped (apache2 not installed)\n");
  // Each pair handles the same number of files, so a ratio of rates is the inverse ratio of times.
  // With 50 s for the album and 60 s for the personal upload, album/personal is 60 / 50 = 1.20,
  // and above 1 means the first one named is faster.
  std::printf("ratios (per second): album/personal %.2f, again/instant %.2f", personal_s / album_s, instant_s / again_s);
  if (apache_s >= 0) std::printf(", album/apache %.2f", apache_s / album_s);
  std::printf("\n");
  // The picture stage can take long, and stdout is buffered in blocks when it goes to a pipe or
  // file. Flushing here makes the upload figures visible before that stage.
  std::fflush(stdout);

  // First thumbnails of large pictures: rows without a cover, as older items have.
  const fs::path pics = server.home() / "files/album/1/big";
  fs::create_directories(pics);
  // One noise picture is generated and then copied under M names. The copies have equal bytes but
  // separate paths and rows, so each is a thumbnail request of its own.
  auto made = dravo::utils::RunProgram({"vips", "gaussnoise", (pics / "seed.jpg").string(), "4000", "3000"},
                                       std::chrono::seconds(120));
  Must(made.exit_code == 0, "vips: " + made.err);
  // The rows go in as one transaction, so sqlite commits once instead of once per picture.
  std::string sql = "begin;";
  std::vector<std::string> names;
  for (int i = 0; i < pictures; ++i) {
    const std::string name = "b" + std::to_string(i) + ".jpg";
    fs::copy_file(pics / "seed.jpg", pics / name);
    names.push_back((pics / name).string());
    // `file_id` is 'big' plus the index, which is the name the workers ask for under
    // /d/albumthumb/. `cover` stays empty so that no ready thumbnail is on record.
    sql += "insert into dravo_album (uid,drive_id,deviceid,file_id,cover,path,name,extension,filehash,resourceType,"
           "status) values (1,1,'bench','big" + std::to_string(i) + "',''," + "'" + (pics / name).string() + "','" +
           name + "','jpg','h','image',1);";
  }
  sql += "commit;";
  // The statements go through a file and `.read`, because with many pictures the text would
  // outgrow what a command line argument may hold.
  const std::string script = (server.home() / "rows.sql").string();
  dravo::test::WriteFile(script, sql);
  Must(dravo::utils::RunProgram({"sqlite3", (server.home() / "data/dravo.db").string(), ".read " + script},
                                std::chrono::seconds(120))
               .exit_code == 0,
       "rows");
  // Shared by the workers: each fetch-and-increment hands out a different index, so no picture is
  // requested twice. After the last one every worker draws one more number, finds it not below
  // `pictures` and ends.
  std::atomic<int> next{0};
  t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 5; ++w)
    workers.emplace_back([&] {
      Client t(server.port(), token);
      for (int i; (i = next++) < pictures;) {
        int status = 0;
        const std::string body = t.Send("GET", "/d/albumthumb/big" + std::to_string(i), "", "text/plain", &status);
        // A JPEG starts with the byte 0xff, so an error text sent with status 200 would be caught.
        // The size test comes first and guarantees that body[0] exists.
        Must(status == 200 && body.size() > 100 && body[0] == '\xff', "thumbnail " + std::to_string(i));
      }
    });
  // The time is taken after all five have ended, so the slowest worker decides it.
  for (auto& w : workers) w.join();
  const double thumbs_s = Seconds(t0);
  const fs::path out = server.home() / "vt";
  fs::create_directories(out);
  // vipsthumbnail replaces %s with the input's base name, so b0.jpg becomes vt/b0.jpg. `names`
  // holds the copies and not seed.jpg, which keeps both sides at M pictures.
  std::vector<std::string> argv_vt{"vipsthumbnail", "-s", "300", "-o", (out / "%s.jpg").string()};
  argv_vt.insert(argv_vt.end(), names.begin(), names.end());
  t0 = Clock::now();
  auto vt = dravo::utils::RunProgram(argv_vt, std::chrono::seconds(3600));
  const double vt_s = Seconds(t0);
  Must(vt.exit_code == 0, "vipsthumbnail: " + vt.err);

  std::printf("first album thumbnails, %d pictures of 4000x3000: %.2f s, %.1f pictures/s\n", pictures, thumbs_s,
              pictures / thumbs_s);
  std::printf("vipsthumbnail, the same pictures in one run: %.2f s, %.1f pictures/s\n", vt_s, pictures / vt_s);
  // With 40 s for vipsthumbnail and 50 s for the server this prints 0.80; above 1 means the server
  // made more pictures per second.
  std::printf("ratio (per second): thumbnails/vipsthumbnail %.2f\n", vt_s / thumbs_s);
  return 0;
}
