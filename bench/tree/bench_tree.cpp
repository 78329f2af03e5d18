// The tree's changes under load: 20 clients at once rename, then move, then trash 5,000 files of
// a local drive (one entry a request), on this build's server and on a reference server (another
// build, the one before the tree's locks), one after the other in the same run, each on a fresh
// SQLite drive laid out alike. Prints requests per second, p50/p99 latency of each phase for both
// and the ratio (this build / reference; above 1 is faster).
//
//   bench_tree <reference dravo> [entries] [clients]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <nlohmann/json.hpp>

#include "support/server_fixture.h"
#include "utils/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The figures of one phase as Run hands them to main: p50 and p99 are milliseconds, and failed
// counts the requests that were not answered with HTTP 200 and "status":1.
struct Phase {
  std::string name;
  double per_second = 0, p50 = 0, p99 = 0;
  int failed = 0;
};

// Takes the samples by value, so sorting leaves the caller's vector as it was. The index is p
// times the size, cut to a whole number and held to the last element: four samples at p 0.5 give
// index 2, the third smallest. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One server with `entries` files in /src and one folder per client, and the three phases.
std::vector<Phase> Run(const std::string& binary, int entries, int clients) {
  dravo::test::DravoServer::Options options;
  options.install = true;
  options.binary = binary;
  dravo::test::DravoServer server(options);
  const std::string token = server.AdminToken();
  // The rows written below hold paths such as /src/f0.txt, and the files created further down lie
  // at the same paths under this folder. Rows and files have to agree, as the phases change both.
  const fs::path root = server.home() / "files/1";
  std::ostringstream fill;
  fill << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values "
          "(1,1,'src','root','src','folder','/src',1,1);";
  for (int c = 0; c < clients; ++c)
    fill << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values (1,1,'d" << c
         << "','root','d" << c << "','folder','/d" << c << "',1,1);";
  // The recursive query counts from 0 and stops once i reaches entries - 1, so 5000 entries give
  // f0 to f4999. The size column is 4 because the files made below hold the four bytes "data".
  fill << "with recursive n(i) as (select 0 union all select i+1 from n where i<" << entries - 1 << ") "
       << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,status,category,size,type,"
          "path,deep) select 1,1,'f'||i,'src','f'||i||'.txt','txt',1,'doc',4,'file','/src/f'||i||'.txt',2 from n;";
  // The whole script is passed as one argument of sqlite3. A failed fill throws, which main
  // catches and turns into exit code 1.
  auto filled = dravo::utils::RunProgram({"sqlite3", (server.home() / "data/dravo.db").string(), fill.str()},
                                         std::chrono::seconds(300));
  if (filled.exit_code != 0) throw std::runtime_error("fill: " + filled.err);
  fs::create_directories(root / "src");
  for (int c = 0; c < clients; ++c) fs::create_directories(root / ("d" + std::to_string(c)));
  // The stream is a temporary, closed at the end of its statement, so thousands of files do not
  // keep thousands of descriptors open.
  for (int i = 0; i < entries; ++i) std::ofstream(root / "src" / ("f" + std::to_string(i) + ".txt")) << "data";

  // Runs one phase: starts the client threads, lets them share out the indexes 0 to entries - 1,
  // and merges their latencies after the join. `body` is called from several threads at once, so
  // it must not change shared state.
  const auto phase = [&](const std::string& name, const std::string& route,
                         const std::function<nlohmann::json(int)>& body) {
    std::atomic<int> next{0}, failed{0};
    // One vector per client lets the threads record latencies without a lock; they are merged
    // after the join.
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(server.port()));
        session.setKeepAlive(true);
        // The atomic counter gives an index to one client alone, and a faster client simply takes
        // more of them. At the end a client draws one index past the range and stops: 20 clients
        // on 5000 entries leave the counter at 5020.
        for (int i = next++; i < entries; i = next++) {
          const std::string b = body(i).dump();
          // The body is built before this point, so a latency covers sending, waiting and reading
          // but not the JSON work. The phase's total time does include it.
          const auto t0 = Clock::now();
          Poco::Net::HTTPRequest req("POST", route, Poco::Net::HTTPMessage::HTTP_1_1);
          req.setKeepAlive(true);
          req.setContentType("application/json");
          req.setContentLength(static_cast<std::streamsize>(b.size()));
          req.set("Authorization", "Bearer " + token);
          session.sendRequest(req) << b;
          Poco::Net::HTTPResponse resp;
          std::string out;
          // Reading the answer to its end completes the latency and leaves the kept-alive
          // connection ready for the next request.
          Poco::StreamCopier::copyToString(session.receiveResponse(resp), out);
          times[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          // The API gives its own result in the body, so HTTP 200 alone is not success. A failed
          // request still leaves its latency among the samples.
          if (resp.getStatus() != 200 || out.find("\"status\":1") == std::string::npos) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& v : times) all.insert(all.end(), v.begin(), v.end());
    // The rate divides all entries by the wall time, failed ones included, so it has to be read
    // together with the failed count.
    return Phase{name, entries / seconds, Percentile(all, 0.5), Percentile(all, 0.99), failed.load()};
  };
  const auto id = [](int i) { return "f" + std::to_string(i); };
  std::vector<Phase> out;
  // The phases build on each other: files are renamed inside /src, then moved out, then trashed.
  // They are addressed by the ids given in the fill, which stay the same in the requests after the
  // names have changed.
  out.push_back(phase("rename", "/api/file/rename", [&](int i) {
    return nlohmann::json{{"name", "g" + std::to_string(i) + ".txt"}, {"driveid", "1"}, {"fileid", id(i)}};
  }));
  // The target folder follows from the file's index, not from the client that sends it: with 20
  // clients, file 47 goes to d7.
  out.push_back(phase("move", "/api/file/filesmoveto", [&](int i) {
    return nlohmann::json{{"file_ids", {id(i)}}, {"to_file_id", "d" + std::to_string(i % clients)}, {"driveid", "1"}};
  }));
  out.push_back(phase("trash", "/api/file/delete", [&](int i) {
    return nlohmann::json{{"fileids", {id(i)}}, {"driveid", "1"}};
  }));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_tree <reference dravo> [entries] [clients]" << std::endl;
    return 2;
  }
  const std::string reference = argv[1];
  const int entries = argc > 2 ? std::stoi(argv[2]) : 5000;
  const int clients = argc > 3 ? std::stoi(argv[3]) : 20;
  try {
    // Run keeps its server in a local variable, so the reference's server object is gone before
    // the second one is made.
    const auto ref = Run(reference, entries, clients);
    const auto ours = Run(DRAVO_BINARY_DIR "/dravo", entries, clients);
    std::printf("%d entries, %d clients, SQLite, local drive\n", entries, clients);
    std::printf("%-7s %12s %12s %8s %8s %8s %8s %7s %s\n", "phase", "ours req/s", "ref req/s", "ours p50", "ref p50",
                "ours p99", "ref p99", "ratio", "failed (ours/ref)");
    // Both results come from the same Run code, so they have equal length and phase order and can
    // be paired by index.
    for (size_t i = 0; i < ours.size(); ++i) {
      std::printf("%-7s %12.0f %12.0f %7.1fms %7.1fms %7.1fms %7.1fms %7.2f %d/%d\n", ours[i].name.c_str(),
                  ours[i].per_second, ref[i].per_second, ours[i].p50, ref[i].p50, ours[i].p99, ref[i].p99,
                  ours[i].per_second / ref[i].per_second, ours[i].failed, ref[i].failed);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}
