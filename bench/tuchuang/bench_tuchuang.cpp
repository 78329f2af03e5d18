// Image hosting against its neighbours, in one run:
//   - N pictures of 200 KiB hosted (start, one raw chunk, completion) beside the same files
//     through the personal upload (start, chunk, completion);
//   - the public link /tc/<serial> of a 1 MiB local picture at 64 connections (wrk) beside nginx
//     serving the same file.
// Prints pictures per second, requests per second and the ratios.
//
//   bench_tuchuang [pictures] [seconds]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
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
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One kept-alive connection with the admin's token, used for one request after the other. Both
// upload loops go through the same object, so they pay the same client costs.
struct Client {
  Poco::Net::HTTPClientSession session;
  std::string token;
  Client(int port, std::string t) : session("127.0.0.1", static_cast<Poco::UInt16>(port)), token(std::move(t)) {
    session.setKeepAlive(true);
    // The timespan is in seconds and microseconds: ten minutes, so a slow answer does not end the
    // run.
    session.setTimeout(Poco::Timespan(600, 0));
  }
  // Sends one request and returns the parsed answer. The HTTP status is not looked at; callers
  // judge by fields of the JSON.
  json Send(const std::string& method, const std::string& target, const std::string& body,
            const std::string& type = "application/json") {
    Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Authorization", "Bearer " + token);
    req.setContentType(type);
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    req.setKeepAlive(true);
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::string answer;
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), answer);
    // With exceptions switched off, a body that is not JSON comes back as a discarded value
    // instead of throwing here.
    return json::parse(answer, nullptr, false);
  }
};

// Ends the program with exit code 1 when a step fails, as rates from a half-failed run would mean
// nothing. The message is built by the caller even on success; in the upload loops both sides
// carry that cost.
void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << what << std::endl;
    std::exit(1);
  }
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Changes the server's database file directly through sqlite3, beside the running server.
void Sql(const dravo::test::DravoServer& server, const std::string& sql) {
  auto r = dravo::utils::RunProgram({"sqlite3", (server.home() / "data/dravo.db").string(), sql}, std::chrono::seconds(60));
  Must(r.exit_code == 0, "sqlite3: " + r.err);
}

// Requests per second of a wrk run; failed answers make the run void.
double Wrk(const std::string& url, int seconds) {
  // Four threads share 64 connections. The time limit leaves wrk a minute beyond its measuring
  // time to start and finish.
  auto r = dravo::utils::RunProgram({"wrk", "-t4", "-c64", "-d" + std::to_string(seconds) + "s", url},
                                    std::chrono::seconds(seconds + 60));
  Must(r.exit_code == 0, "wrk: " + r.err);
  // wrk mentions failed answers in a line of its report, so the text is searched as well as the
  // exit code.
  Must(r.out.find("Non-2xx") == std::string::npos, "wrk saw failed answers from " + url + "\n" + r.out);
  std::smatch m;
  // The match refers into r.out, so r must live until the number has been read. A line
  // "Requests/sec:  1234.50" yields 1234.5.
  Must(std::regex_search(r.out, m, std::regex("Requests/sec:\\s+([0-9.]+)")), "wrk output: " + r.out);
  return std::stod(m[1]);
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 10;
  dravo::test::DravoServer::Options options;
  options.install = true;
  dravo::test::DravoServer server(options);
  const std::string token = server.AdminToken();
  // Drive 1 receives both the hosted pictures and the personal uploads; its capacity is raised
  // before the first of them.
  Sql(server, "update dravo_drive set capacity=1099511627776000 where id=1");
  // The fixed seed gives the same pictures on each run. They are held in memory, about 195 MiB for
  // 1000 pictures, so the timed loops read nothing from disk.
  std::mt19937 gen(7);
  std::vector<std::string> files(static_cast<size_t>(pictures)), hashes(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].resize(200 * 1024);
    for (auto& ch : files[i]) ch = static_cast<char>(gen());
    // Hashed before the clock starts, so the client's own hashing does not count as upload time.
    hashes[i] = dravo::utils::Sha1s(files[i]);
  }
  Client c(server.port(), token);
  // The hosting requests below name tcid 1, so this configuration must be saved first. A missing
  // status reads as 0 and fails the check.
  Must(c.Send("POST", "/api/tuchuang/savetuchuang", json{{"title", "bench"}, {"driveid", 1}, {"folderid", "root"}}.dump())
               .value("status", 0) == 1,
       "configuration");

  // Hosting: start, one chunk, completion.
  auto t0 = Clock::now();
  std::string sn;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string size = std::to_string(files[i].size());
    // Status 2 is the answer after which the content is sent. The file name and parent id for the
    // next two calls come from this answer, whereas the personal upload uses its own name and
    // "root".
    json s = c.Send("POST", "/api/tuchuang/createfile",
                    json{{"tcid", 1}, {"truepath", "p" + std::to_string(i) + ".jpg"}, {"folderid", "root"},
                         {"filehash", hashes[i]}, {"filesize", files[i].size()}}.dump());
    Must(s.value("status", 0) == 2, "hosting start: " + s.dump());
    const std::string name = s["filename"], pfid = s["pfileid"];
    // The whole picture goes as a single chunk, savename 0, with len equal to its full size.
    json a = c.Send("PUT", "/api/tuchuang/putfilechunk?hash=" + hashes[i] + "&filename=" + name + "&p_file_id=" + pfid +
                               "&savename=0&tcid=1&len=" + size,
                    files[i], "application/octet-stream");
    Must(a.value("status", 0) == 1, "hosting chunk: " + a.dump());
    a = c.Send("POST", "/api/tuchuang/complatefileupload",
               json{{"filehash", hashes[i]}, {"filename", name}, {"filesize", files[i].size()}, {"pfileid", pfid},
                    {"tcid", 1}}.dump());
    // Completion is recognised by the serial tcsn, the value from which the public link is built
    // further down.
    Must(a.contains("tcsn"), "hosting completion: " + a.dump());
  }
  const double hosting_s = Seconds(t0);

  // The personal upload of the same bytes (other content, so no instant upload).
  for (auto& f : files) f[0] = static_cast<char>(f[0] ^ 0x5a), f[1] = static_cast<char>(f[1] ^ 0x5a);
  // The changed bytes need new hashes, since the requests carry the hash beside the content. This
  // too happens before the clock restarts.
  for (size_t i = 0; i < files.size(); ++i) hashes[i] = dravo::utils::Sha1s(files[i]);
  t0 = Clock::now();
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = "q" + std::to_string(i) + ".jpg", size = std::to_string(files[i].size());
    json a = c.Send("POST", "/api/file/create",
                    json{{"type", "file"}, {"name", name}, {"driveid", "1"}, {"p_file_id", "root"},
                         {"filehash", hashes[i]}, {"filesize", size}}.dump());
    // An answer other than 2 ends the run: a file accepted without its chunk would make the
    // personal side do less work than hosting.
    Must(a.value("status", 0) == 2, "personal start: " + a.dump());
    a = c.Send("PUT", "/api/file/putfilechunk?hash=" + hashes[i] + "&filename=" + name +
                          "&p_file_id=root&driveid=1&savename=0&len=" + size,
               files[i], "application/octet-stream");
    Must(a.value("status", 0) == 1, "personal chunk: " + a.dump());
    a = c.Send("POST", "/api/file/complateuploadv2",
               json{{"hash", hashes[i]}, {"filename", name}, {"filesize", size}, {"p_file_id", "root"},
                    {"driveid", "1"}}.dump());
    Must(a.contains("fileid"), "personal completion: " + a.dump());
  }
  const double personal_s = Seconds(t0);
  std::printf("hosting upload (start, chunk, completion): %d pictures of 200 KiB in %.2f s, %.0f pictures/s\n",
              pictures, hosting_s, pictures / hosting_s);
  std::printf("personal upload (start, chunk, completion): %.2f s, %.0f files/s\n", personal_s, pictures / personal_s);
  // Both loops send the same number of files, so the ratio of rates is the inverse ratio of times:
  // 10 s for hosting and 12 s for personal give 1.20, hosting being faster.
  std::printf("ratio (per second): hosting/personal %.2f\n", personal_s / hosting_s);
  // Shows the upload figures before the two wrk runs, even when the output goes to a pipe and is
  // buffered.
  std::fflush(stdout);

  // The public link of a 1 MiB picture beside nginx serving the same file.
  std::string big(1 << 20, '\0');
  // The generator carries on from the pictures, so this content is new to the server and has to be
  // sent.
  for (auto& ch : big) ch = static_cast<char>(gen());
  const std::string bhash = dravo::utils::Sha1s(big);
  json s = c.Send("POST", "/api/tuchuang/createfile",
                  json{{"tcid", 1}, {"truepath", "big.jpg"}, {"folderid", "root"}, {"filehash", bhash},
                       {"filesize", big.size()}}.dump());
  const std::string name = s["filename"], pfid = s["pfileid"];
  c.Send("PUT", "/api/tuchuang/putfilechunk?hash=" + bhash + "&filename=" + name + "&p_file_id=" + pfid +
                    "&savename=0&tcid=1&len=" + std::to_string(big.size()),
         big, "application/octet-stream");
  json done = c.Send("POST", "/api/tuchuang/complatefileupload",
                     json{{"filehash", bhash}, {"filename", name}, {"filesize", big.size()}, {"pfileid", pfid},
                          {"tcid", 1}}.dump());
  Must(done.contains("tcsn"), "big picture: " + done.dump());
  // The serial becomes part of the /tc/ link that wrk requests.
  sn = done["tcsn"];
  const fs::path www = server.home() / "www";
  fs::create_directories(www);
  dravo::test::WriteFile(www / "big.jpg", big);
  // nginx's workers run as an unprivileged user: they must be able to read the file.
  fs::permissions(server.home(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // Workers need the execute bit to pass through a directory, so home and www both get rwxr-xr-x;
  // the file itself needs just the read bit.
  fs::permissions(www, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  fs::permissions(www / "big.jpg", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
  const int nport = dravo::test::FreePort();
  const fs::path conf = server.home() / "nginx.conf";
  // The pid file and error log stay inside the server's home, apart from an nginx installed on the
  // machine. "daemon off" keeps nginx in the foreground, so the process started below is nginx
  // itself and not a parent that exits at once. Switching off the access log spares it a write per
  // request.
  dravo::test::WriteFile(conf, "worker_processes auto;\npid " + (server.home() / "nginx.pid").string() +
                                   ";\nerror_log " + (server.home() / "nginx-error.log").string() +
                                   ";\ndaemon off;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                                   "  sendfile on;\n  tcp_nopush on;\n  server { listen 127.0.0.1:" +
                                   std::to_string(nport) + "; root " + www.string() + "; }\n}\n");
  // Declared after the server, so this handle is destroyed before the object whose home holds
  // nginx's configuration and picture.
  auto nginx = dravo::utils::Subprocess::Start({"nginx", "-c", conf.string(), "-p", server.home().string()});
  Must(dravo::test::WaitForPort(nport, std::chrono::seconds(20)), "nginx did not start");
  // The two measurements run one after the other, so the loads do not compete for the processor.
  const double ours = Wrk(server.base() + "/tc/" + sn + "/big.jpg", seconds);
  const double theirs = Wrk("http://127.0.0.1:" + std::to_string(nport) + "/big.jpg", seconds);
  // The same number is printed as requests and as MiB per second because one answer carries
  // exactly 1 MiB.
  std::printf("/tc/ of a 1 MiB local picture, 64 connections, %d s: %.0f requests/s (%.0f MiB/s)\n", seconds, ours, ours);
  std::printf("nginx serving the same file: %.0f requests/s (%.0f MiB/s)\n", theirs, theirs);
  std::printf("ratio (per second): /tc/ / nginx %.2f\n", ours / theirs);
  return 0;
}
