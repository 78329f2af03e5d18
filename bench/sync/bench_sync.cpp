// The sync client's upload road against its neighbours, in one run:
//   - N files of 64 KiB through /api/sync/createfile, /api/sync/uploadfilechunk (one chunk) and
//     /api/sync/complatefileupload, beside Apache with mod_dav_fs taking the same files by PUT on
//     loopback (files per second);
//   - one file of S MiB in 5 MiB chunks through the same routes, beside `dd` writing the same bytes
//     with 5 MiB blocks to the same disk (MiB per second).
// Prints the figures and the ratios.
//
//   bench_sync [files] [size_mib]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <nlohmann/json.hpp>

#include "support/server_fixture.h"
#include "support/support.h"
#include "utils/subprocess.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// 5 MiB, the same block size dd is given below, so both sides move the large file in equal pieces.
constexpr size_t kChunk = 5242880;

// One kept-alive connection, used for the sync routes with a token and for Apache without one, so
// both servers are driven by the same client code.
struct Client {
  Poco::Net::HTTPClientSession session;
  std::string token;
  Client(int port, std::string t) : session("127.0.0.1", static_cast<Poco::UInt16>(port)), token(std::move(t)) {
    session.setKeepAlive(true);
    // Ten minutes, so that a slow answer for a large file is waited for and not cut off.
    session.setTimeout(Poco::Timespan(600, 0));
  }
  std::string Send(const std::string& method, const std::string& target, const std::string& body,
                   const std::string& type = "application/json", int* status = nullptr) {
    Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    // An empty token leaves the header out, as for Apache.
    if (!token.empty()) req.set("Authorization", "Bearer " + token);
    req.setContentType(type);
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    req.setKeepAlive(true);
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::string answer;
    // Reads the answer to its end, even when the caller drops it, because the next request uses
    // the same connection.
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), answer);
    if (status) *status = resp.getStatus();
    return answer;
  }
};

// The message is built before the call even when the check holds, so its cost is part of the timed
// loops.
void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << what << std::endl;
    std::exit(1);
  }
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Builds one multipart body by hand: the five text fields first, then the file part with the raw
// bytes, unencoded. The chunk index travels as the field chunkname.
std::string ChunkForm(const std::string& hash, const std::string& name, const std::string& pfid, size_t index,
                      const std::string& bytes) {
  // Must equal the boundary named in kFormType. Each delimiter line in the body puts two more
  // dashes in front of it, and the last one also ends with two.
  const std::string b = "----bench-sync";
  std::string form;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"filehash", hash}, {"filename", name}, {"pfileid", pfid}, {"driveid", "1"},
           {"chunkname", std::to_string(index)}})
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  form += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n";
  form += bytes;
  form += "\r\n--" + b + "--\r\n";
  return form;
}
const char* kFormType = "multipart/form-data; boundary=----bench-sync";

// One file through the three routes; `read` gives chunk i.
template <class Read>
void SyncUpload(Client& c, const std::string& truepath, const std::string& hash, size_t size, Read read) {
  std::string a = c.Send("POST", "/api/sync/createfile",
                         json{{"driveid", 1}, {"folderid", "root"}, {"truepath", truepath}, {"filehash", hash},
                              {"filesize", size}}.dump());
  json start = json::parse(a);
  // Only status 2 leads on to the chunks; any other answer ends the run, so an upload that skipped
  // the transfer cannot enter the figures.
  Must(start["status"] == 2, "start: " + a);
  // The server chooses these two values, and the chunk and completion requests must send them back
  // unchanged, so the start has to be answered first.
  const std::string name = start["filename"], pfid = start["pfileid"];
  // Sends chunks in order from 0 until the size is covered: 64 KiB takes one, 12 MiB takes three,
  // 1024 MiB takes 205. The second condition gives an empty file one empty chunk.
  for (size_t i = 0; i * kChunk < size || (size == 0 && i == 0); ++i) {
    a = c.Send("POST", "/api/sync/uploadfilechunk", ChunkForm(hash, name, pfid, i, read(i)), kFormType);
    // Searches the text instead of parsing it, which relies on the server writing its JSON without
    // a space after the colon.
    Must(a.find("\"status\":1") != std::string::npos, "chunk: " + a);
  }
  a = c.Send("POST", "/api/sync/complatefileupload",
             json{{"driveid", 1}, {"filehash", hash}, {"filesize", size}, {"filename", name}, {"pfileid", pfid}}.dump());
  // The completion must also name a fileid; a good status alone is not accepted.
  Must(a.find("\"status\":1") != std::string::npos && a.find("fileid") != std::string::npos, "complete: " + a);
}

// Starts a private Apache under dir, stores the files one after another and returns only the
// seconds of the PUT requests. Writing the configuration and starting the server fall outside the
// clock.
double ApachePut(const fs::path& dir, const std::vector<std::string>& files) {
  const int port = dravo::test::FreePort();
  const fs::path root = dir / "davroot", conf = dir / "apache.conf";
  fs::create_directories(root);
  // mod_dav_fs keeps its lock database here; the directory must exist before a lock file can be
  // made in it.
  fs::create_directories(dir / "davlock");
  const std::string mods = "/usr/lib/apache2/modules/";
  // Only the modules needed for WebDAV are loaded. MaxKeepAliveRequests 0 lifts the limit on
  // requests per connection; without it Apache would close the connection during the run and
  // reconnecting would enter its time.
  dravo::test::WriteFile(
      conf, "ServerRoot " + dir.string() + "\nListen 127.0.0.1:" + std::to_string(port) +
                "\nPidFile " + (dir / "apache.pid").string() + "\nErrorLog " + (dir / "apache.err").string() +
                "\nLoadModule mpm_event_module " + mods + "mod_mpm_event.so\nLoadModule authz_core_module " + mods +
                "mod_authz_core.so\nLoadModule dav_module " + mods + "mod_dav.so\nLoadModule dav_fs_module " + mods +
                "mod_dav_fs.so\nDavLockDB " + (dir / "davlock/lock").string() + "\nDocumentRoot " + root.string() +
                "\n<Directory " + root.string() + ">\n  Dav On\n  Require all granted\n</Directory>\n"
                "MaxKeepAliveRequests 0\nKeepAliveTimeout 60\n");
  // With -DFOREGROUND Apache does not detach, so this handle stays tied to the running server.
  auto apache = dravo::utils::Subprocess::Start({"/usr/sbin/apache2", "-f", conf.string(), "-DFOREGROUND"});
  // Waiting for the port keeps the start-up time out of the measurement and the first PUT from
  // being refused.
  Must(dravo::test::WaitForPort(port, std::chrono::seconds(20)), "apache2 did not start");
  Client c(port, "");
  const auto t0 = Clock::now();
  for (size_t i = 0; i < files.size(); ++i) {
    int status = 0;
    c.Send("PUT", "/f" + std::to_string(i) + ".bin", files[i], "application/octet-stream", &status);
    // 201 is a newly created file, 204 one that replaced an existing file.
    Must(status == 201 || status == 204, "apache PUT " + std::to_string(status));
  }
  return Seconds(t0);
}

// Copies with 5 MiB blocks and returns the seconds including the start of dd. No sync option is
// given, so the time does not include forcing the data to disk.
double Dd(const std::string& in, const std::string& out) {
  const auto t0 = Clock::now();
  auto r = dravo::utils::RunProgram({"dd", "if=" + in, "of=" + out, "bs=5M", "status=none"}, std::chrono::seconds(3600));
  Must(r.exit_code == 0, "dd: " + r.err);
  return Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 1000;
  const size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  dravo::test::DravoServer::Options options;
  options.install = true;
  dravo::test::DravoServer server(options);
  const std::string token = server.AdminToken();
  // Raises the capacity of drive 1, the drive named in each upload, to 1,000 times 2^40 bytes, so
  // that a large size argument does not run into the quota.
  dravo::utils::RunProgram({"sqlite3", (server.home() / "data/dravo.db").string(),
                            "update dravo_drive set capacity=1099511627776000 where id=1"},
                           std::chrono::seconds(30));
  // The fixed seed gives the same bytes in each run with the same arguments.
  std::mt19937 gen(11);
  std::vector<std::string> files(static_cast<size_t>(n));
  std::vector<std::string> hashes(files.size());
  // Contents and hashes are prepared before the clock starts, so neither side pays for making
  // them. Random bytes give the files different hashes.
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].resize(64 * 1024);
    for (auto& ch : files[i]) ch = static_cast<char>(gen());
    hashes[i] = dravo::utils::Sha1s(files[i]);
  }
  Client c(server.port(), token);
  // Three requests per file are timed here against a single PUT for Apache, one file at a time on
  // both sides.
  auto t0 = Clock::now();
  for (size_t i = 0; i < files.size(); ++i)
    SyncUpload(c, "/f" + std::to_string(i) + ".bin", hashes[i], files[i].size(), [&](size_t) { return files[i]; });
  const double sync_s = Seconds(t0);
  const double apache_s = ApachePut(server.home() / "apache", files);

  // The large file: written once, hashed as a client would, sent chunk by chunk from disk.
  const fs::path src = server.home() / "big-source.bin";
  {
    // The surrounding block closes the stream, so all bytes have left its buffer before the file
    // is hashed and reopened.
    std::ofstream out(src, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t m = 0; m < mib; ++m) {
      for (auto& ch : block) ch = static_cast<char>(gen());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Hashed before the clock starts; the time of the large upload covers sending only.
  const std::string big_hash = dravo::utils::GetSha1(src.string());
  std::ifstream in(src, std::ios::binary);
  // Returns chunk i, trimmed to what was really read: with 12 MiB, chunk 2 holds the last 2 MiB.
  // These reads happen inside the timed upload, just as dd reads its input inside its own time.
  auto read = [&](size_t i) {
    std::string bytes(kChunk, '\0');
    in.seekg(static_cast<std::streamoff>(i * kChunk));
    in.read(bytes.data(), static_cast<std::streamsize>(kChunk));
    bytes.resize(static_cast<size_t>(in.gcount()));
    // A short read sets the end and fail flags, and a later seek or read would fail if they were
    // left standing.
    in.clear();
    return bytes;
  };
  t0 = Clock::now();
  SyncUpload(c, "/big.bin", big_hash, mib << 20, read);
  const double big_s = Seconds(t0);
  // Placed under the server's own home, so that dd writes to the same disk, and removed after the
  // timing.
  const std::string dd_out = (server.home() / "files/dd.out").string();
  const double dd_s = Dd(src.string(), dd_out);
  fs::remove(dd_out);

  std::printf("sync upload, %d files of 64 KiB (start, chunk, completion): %.2f s, %.0f files/s\n", n, sync_s,
              n / sync_s);
  std::printf("Apache mod_dav_fs PUT, same files: %.2f s, %.0f files/s\n", apache_s, n / apache_s);
  // Both stored the same files, so the inverse ratio of seconds is the ratio of files per second:
  // 4 s for Apache against 8 s for sync prints 0.50, and below 1 sync is slower.
  std::printf("ratio (sync / apache files per second): %.2f\n", apache_s / sync_s);
  std::printf("sync upload, %zu MiB in 5 MiB chunks: %.2f s, %.1f MiB/s\n", mib, big_s, mib / big_s);
  std::printf("dd, same bytes, bs=5M, same disk: %.2f s, %.1f MiB/s\n", dd_s, mib / dd_s);
  // Read the same way: dd's seconds over ours, with 1 meaning equal throughput.
  std::printf("ratio (sync / dd throughput): %.2f\n", dd_s / big_s);
  return 0;
}
