// Chunked upload to local disk over loopback: a file sent in chunks by W parallel clients (as a
// browser does) to a loopback HTTP server whose handler is the upload core (SaveChunk), then one
// completion (MergeChunks). Prints the throughput beside `dd` writing the same bytes to the same
// disk, the ratio, the same for the upload core alone (no HTTP), the completion's time and the
// process's peak memory.
//
//   bench_chunks <source file> <work dir on the disk under test> [chunk MiB=4] [workers=3]
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/URI.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "files/upload/chunks.h"
#include "files/upload/common.h"
#include "utils/util.h"

namespace upload = dravo::files::upload;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Where the handlers save chunks. Poco creates them through the factory, which passes no
// arguments, hence a global. main sets it before the server starts and does not change it
// afterwards, so the handler threads read it without a lock.
std::string g_staging;

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  // Passes the body stream straight to SaveChunk under the index from the query. An exception
  // becomes a 400 with its text, which the client prints before it stops the run.
  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    Poco::URI uri(req.getURI());
    std::string index;
    for (const auto& [k, v] : uri.getQueryParameters())
      if (k == "i") index = v;
    try {
      // The declared length goes along when the request has one; without the header SaveChunk gets
      // an empty optional.
      upload::SaveChunk(req.stream(), g_staging, index, upload::kChunkLimit,
                    req.hasContentLength() ? std::optional<std::int64_t>(req.getContentLength64()) : std::nullopt);
      // An explicit length of zero tells the client that the answer is complete without closing
      // the connection.
      resp.setContentLength(0);
      resp.send();
    } catch (const std::exception& e) {
      resp.setStatus(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
      resp.send() << e.what();
    }
  }
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  // The server takes ownership of the returned handler and deletes it after the request.
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler;
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A chunk already read, handed to the core as a stream without another copy.
struct MemBuf : std::streambuf {
  // The three pointers are start, current position and end, so a reader gets n bytes and then end
  // of file. The memory is borrowed and must outlive the stream.
  MemBuf(char* p, size_t n) { setg(p, p, p + n); }
};

// The core alone: every chunk read from the source and saved, one after the other, no HTTP.
// `complete_s` gets the time of its completion.
double CoreOnly(const std::string& src, const fs::path& work, std::int64_t size, std::int64_t chunk,
                double& complete_s) {
  // Another owner and name than in main, so these chunks get a staging folder apart from the HTTP
  // run's.
  const std::string dir = upload::StagingDir(work.string(), upload::DriveOwner("1", "2"), "root", "core", "name");
  upload::EnsureStagingDir(dir);
  std::ifstream in(src, std::ios::binary);
  std::vector<char> buf(static_cast<size_t>(chunk));
  auto t0 = Clock::now();
  // The last chunk takes what is left: 10 MiB in chunks of 4 MiB gives indexes 0, 1 and 2 with 4,
  // 4 and 2 MiB.
  for (std::int64_t i = 0; i * chunk < size; ++i) {
    const std::int64_t n = std::min(chunk, size - i * chunk);
    in.read(buf.data(), n);
    MemBuf mb(buf.data(), static_cast<size_t>(n));
    std::istream body(&mb);
    upload::SaveChunk(body, dir, std::to_string(i), upload::kChunkLimit, n);
  }
  const std::string out = (work / "drive" / "core.bin").string();
  const auto t1 = Clock::now();
  upload::MergeChunks(dir, size, "", out);
  complete_s = Seconds(Clock::now() - t1);
  // Counted from before the first chunk, so the returned time includes reading the source and the
  // completion that complete_s also reports alone. The cleanup below is left out.
  const double s = Seconds(Clock::now() - t0);
  upload::RemoveStaging(dir);
  fs::remove(out);
  return s;
}

// Times dd as a child process, its start included, with the chunk size as block size so that both
// sides write in like portions.
double RunDd(const std::string& src, const std::string& dst, int chunk_mib) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::string in = "if=" + src, out = "of=" + dst, bs = "bs=" + std::to_string(chunk_mib) + "M";
    // The argument list is variadic, so its end has to be a null of pointer type, hence the cast.
    execlp("dd", "dd", in.c_str(), out.c_str(), bs.c_str(), "status=none", static_cast<char*>(nullptr));
    // Reached when dd could not be started. _exit leaves the output buffers copied from the parent
    // unflushed, and 127 makes the parent report the failure.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double s = Seconds(Clock::now() - t0);
  // A child killed by a signal has no exit code, so it is checked first that it ended by itself.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "dd failed\n";
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_chunks <source> <work dir> [chunk MiB] [workers]\n";
    return 2;
  }
  const std::string src = argv[1];
  const fs::path work = argv[2];
  const int chunk_mib = argc > 3 ? std::atoi(argv[3]) : 4;
  const int workers = argc > 4 ? std::atoi(argv[4]) : 3;
  // Widened before the shift, so large chunk sizes do not overflow an int; 4 becomes 4194304
  // bytes.
  const std::int64_t chunk = static_cast<std::int64_t>(chunk_mib) << 20;
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(src));
  // Rounded up: 10 MiB in chunks of 4 MiB is 2 plus 1 for the rest, 8 MiB is exactly 2, and an
  // empty file has none.
  const std::int64_t chunks = size / chunk + (size % chunk != 0 ? 1 : 0);
  fs::create_directories(work / "drive");
  // Must be set before server.start(), as the handlers read it.
  g_staging = upload::StagingDir(work.string(), upload::DriveOwner("1", "1"), "root", "bench", "name");
  upload::EnsureStagingDir(g_staging);
  const std::string declared = dravo::utils::GetSha1(src);

  // Port 0 lets the system pick a free one, which is read back below for the clients.
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
  auto* params = new Poco::Net::HTTPServerParams;
  // A connection keeps a server thread busy while it is open, so the limit lies above the number
  // of clients.
  params->setMaxThreads(workers + 2);
  Poco::Net::HTTPServer server(new Factory, socket, params);
  server.start();
  const int port = socket.address().port();

  std::atomic<std::int64_t> next{0};
  std::atomic<bool> failed{false};
  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int w = 0; w < workers; ++w)
    clients.emplace_back([&] {
      Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
      std::ifstream in(src, std::ios::binary);
      std::vector<char> buf(static_cast<size_t>(chunk));
      // The shared counter gives an index to one client. After a failure the others finish the
      // chunk in hand and stop at their next turn.
      for (std::int64_t i; (i = next++) < chunks && !failed;) {
        const std::int64_t n = std::min(chunk, size - i * chunk);
        // The clients take chunks in no fixed order, so each has its own stream and seeks to the
        // chunk's offset.
        in.seekg(i * chunk);
        in.read(buf.data(), n);
        Poco::Net::HTTPRequest req("PUT", "/chunk?i=" + std::to_string(i), Poco::Net::HTTPMessage::HTTP_1_1);
        req.setContentLength64(n);
        session.sendRequest(req).write(buf.data(), n);
        Poco::Net::HTTPResponse resp;
        std::istream& body = session.receiveResponse(resp);
        // Read to the end so the session can carry the next request, and to have the error text at
        // hand.
        std::string text((std::istreambuf_iterator<char>(body)), {});
        if (resp.getStatus() != 200) {
          std::cerr << "chunk " << i << ": " << resp.getStatus() << " " << text << "\n";
          failed = true;
        }
      }
    });
  for (auto& c : clients) c.join();
  // Covers reading the source, sending and saving, but not the merge, which is timed on its own
  // below.
  const double upload_s = Seconds(Clock::now() - t0);
  if (failed) return 1;

  const std::string final_path = (work / "drive" / "uploaded.bin").string();
  auto t1 = Clock::now();
  // Called directly, not over HTTP. The join and the check of `failed` come first, because the
  // merge needs the full set of chunks in staging.
  auto merged = upload::MergeChunks(g_staging, size, declared, final_path);
  const double complete_s = Seconds(Clock::now() - t1);
  server.stopAll(true);
  // Byte for byte: the SHA-1 of every byte of both files, not the sampled content hash.
  if (merged.size != size || dravo::utils::FileSha1(final_path) != dravo::utils::FileSha1(src)) {
    std::cerr << "merged file differs\n";
    return 1;
  }
  // Staging and the merged file are removed before dd and the core run, so these do not find the
  // disk filled by the first measurement.
  upload::RemoveStaging(g_staging);
  fs::remove(final_path);

  const std::string dd_out = (work / "dd.out").string();
  const double dd_s = RunDd(src, dd_out, chunk_mib);
  fs::remove(dd_out);

  double core_complete_s = 0;
  const double core_s = CoreOnly(src, work, size, chunk, core_complete_s);

  rusage ru{};
  // RUSAGE_SELF leaves out child processes, so dd's memory is not counted. Linux gives the peak in
  // KiB, hence the division by 1024 when it is printed.
  getrusage(RUSAGE_SELF, &ru);
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("file %.0f MiB in %lld chunks of %d MiB, %d parallel clients\n", mib, static_cast<long long>(chunks),
              chunk_mib, workers);
  std::printf("upload over loopback: %.2f s, %.1f MiB/s\n", upload_s, mib / upload_s);
  std::printf("upload core alone (no HTTP, one chunk after the other): %.2f s, %.1f MiB/s\n", core_s, mib / core_s);
  std::printf("dd, same bytes, same disk: %.2f s, %.1f MiB/s\n", dd_s, mib / dd_s);
  // The byte counts are equal, so throughput ratios are inverse time ratios: dd in 2 s and the
  // upload in 4 s give 0.50.
  std::printf("ratio (upload / dd throughput): %.2f; core alone / dd: %.2f\n", dd_s / upload_s, dd_s / core_s);
  std::printf("completion: %.3f s after the upload over loopback, %.3f s after the core alone\n", complete_s,
              core_complete_s);
  std::printf("peak memory (server and clients in one process): %.1f MiB\n", ru.ru_maxrss / 1024.0);
  // True whenever it is reached, since a mismatch has already returned 1 above.
  std::printf("merged file identical to the source (SHA-1 of every byte)\n");
  return 0;
}
