// Measures a multipart upload and a download of one large file through our S3 client against an
// S3 endpoint (moto_server on loopback), then the same transfer with `aws s3 cp`, and prints the
// throughput of each and their ratio. Run by run.sh; never a timed test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drive/s3/client.h"
#include "utils/subprocess.h"

namespace s3 = dravo::drive::s3;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Times one `aws s3 cp` from launch to exit, so the start-up of the command line tool is part of
// its figure. The arguments are source and destination, and their order decides between upload and
// download.
double RunAws(const std::vector<std::string>& args, const std::string& endpoint) {
  // AWS_BIN can name another binary; otherwise aws is looked up by its plain name.
  const char* aws = std::getenv("AWS_BIN");
  std::vector<std::string> argv = {aws ? aws : "aws", "--endpoint-url", "http://" + endpoint, "s3", "cp", "--only-show-errors"};
  argv.insert(argv.end(), args.begin(), args.end());
  dravo::utils::Subprocess::Options opts;
  opts.env = {"AWS_ACCESS_KEY_ID=testing", "AWS_SECRET_ACCESS_KEY=testing", "AWS_DEFAULT_REGION=us-east-1"};
  auto start = Clock::now();
  auto p = dravo::utils::Subprocess::Start(argv, opts);
  auto rc = p->wait(std::chrono::hours(1));
  // An empty result means the hour ran out; that and a non-zero exit both end the run, as a time
  // for a broken copy would spoil the ratio.
  if (!rc || *rc != 0) {
    std::fprintf(stderr, "aws s3 cp failed\n");
    std::exit(1);
  }
  return Seconds(start, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <endpoint host:port> <bucket> <file> [part MiB] [threads]\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1], bucket = argv[2], file = argv[3];
  // The shift turns MiB into bytes: 8 becomes 8388608.
  const int64_t part = (argc > 4 ? std::stoll(argv[4]) : 8) << 20;
  const int threads = argc > 5 ? std::stoi(argv[5]) : 8;
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    std::perror(file.c_str());
    return 1;
  }
  const int64_t size = st.st_size;
  const double mib = static_cast<double>(size) / (1 << 20);
  s3::S3Client client({endpoint, "us-east-1", "testing", "testing", true, true});

  // Upload: parts read straight from the file at their offsets by several workers.
  auto t0 = Clock::now();
  auto up = client.CreateMultipartUpload(bucket, "ours.bin");
  // Rounds up so the tail gets a part of its own: 20 MiB in parts of 8 MiB gives 3 parts, the last
  // of 4 MiB.
  const int parts = static_cast<int>((size + part - 1) / part);
  // Sized before the workers start, so each writes only the slots it has claimed and no lock is
  // needed. The slots also keep the list in part order, whichever upload finishes first.
  std::vector<s3::CompletedPart> done(parts);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) {
    pool.emplace_back([&] {
      int fd = ::open(file.c_str(), O_RDONLY);
      // The atomic increment hands each index to one worker. After a failure no new part is begun,
      // but parts already under way run to their end.
      for (int i; (i = next++) < parts && !failed;) {
        int64_t off = static_cast<int64_t>(i) * part, len = std::min(part, size - off), pos = 0;
        // Hands out the part piece by piece. The minimum stops it at the part's end, so it never
        // reads into the next part, and pos moves by what pread really returned, so a short read
        // just continues on the next call.
        auto reader = [&](char* buf, size_t n) -> size_t {
          size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), len - pos));
          ssize_t r = ::pread(fd, buf, k, off + pos);
          if (r < 0) throw std::runtime_error("read failed");
          pos += r;
          return static_cast<size_t>(r);
        };
        try {
          // S3 numbers parts from 1, hence i + 1 beside the zero-based slot.
          done[i] = {i + 1, client.UploadPart(up, i + 1, s3::Body::FromReader(reader, len))};
        } catch (const std::exception& e) {
          // An exception leaving a thread would terminate the process, so it is reported here and
          // passed to main through the flag.
          std::fprintf(stderr, "part %d: %s\n", i + 1, e.what());
          failed = true;
        }
      }
      ::close(fd);
    });
  }
  // The joins must come before failed and done are read, since only then has the last worker
  // stopped writing.
  for (auto& t : pool) t.join();
  if (failed) return 1;
  // Completion is inside the timed span, since the object does not exist until the parts are
  // joined.
  client.CompleteMultipartUpload(up, done);
  double ours_up = Seconds(t0, Clock::now());

  auto t1 = Clock::now();
  client.GetObject(bucket, "ours.bin", file + ".ours");
  double ours_down = Seconds(t1, Clock::now());

  std::printf("size %.0f MiB, part %lld MiB, %d workers\n", mib, static_cast<long long>(part >> 20), threads);
  std::printf("ours: upload %.1f MiB/s, download %.1f MiB/s\n", mib / ours_up, mib / ours_down);
  std::fflush(stdout);

  // A separate key keeps this copy apart from ours.bin. The download below goes beside the source
  // file, as ours did, so both write to the same directory.
  double aws_up = RunAws({file, "s3://" + bucket + "/aws.bin"}, endpoint);
  double aws_down = RunAws({"s3://" + bucket + "/aws.bin", file + ".aws"}, endpoint);
  std::remove((file + ".ours").c_str());
  std::remove((file + ".aws").c_str());

  // Both moved the same bytes, so dividing their seconds gives the ratio of throughputs: 10 s for
  // aws against 8 s for ours prints 1.25, and above 1 ours is faster.
  std::printf("upload    ours %8.1f MiB/s   aws s3 cp %8.1f MiB/s   ratio %.2f\n", mib / ours_up, mib / aws_up,
              aws_up / ours_up);
  std::printf("download  ours %8.1f MiB/s   aws s3 cp %8.1f MiB/s   ratio %.2f\n", mib / ours_down, mib / aws_down,
              aws_down / ours_down);
  return 0;
}
