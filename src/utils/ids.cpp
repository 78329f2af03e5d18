// The low-level SHA-1 interface is the only one whose inner state can be kept beside a file and
// taken up again by another process (Sha1HeadState); OpenSSL 3 marks it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "utils/samples.h"
#include "utils/unique_fd.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::utils {
namespace {

// Subtracted from the clock before the shift in NextSnowflake; another value would shift new ids
// against those already given out.
constexpr int64_t kEpochMs = 1288834974657;
// 1023 fills the 10 bits between the sequence and the time, and 4095 the 12 bits below them. Both
// limits belong to the shifts by 12 and 22 in NextSnowflake.
constexpr int64_t kMaxNode = 1023;
constexpr int64_t kMaxSequence = 4095;

constexpr int64_t kBlock = kHashBlock;
constexpr int64_t kWholeLimit = kWholeHashBytes;

// The last id given out for one node; read and changed only under g_snowflake_mutex.
struct NodeState {
  int64_t last_ms = -1;
  int64_t sequence = 0;
};

std::mutex g_snowflake_mutex;
std::unordered_map<int64_t, NodeState> g_nodes;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string NodeError() { return "Node number must be between 0 and " + std::to_string(kMaxNode); }

// HexDigest finishes the context, so an object gives one digest and takes no more data after it.
class Sha1Ctx {
 public:
  Sha1Ctx() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }
  ~Sha1Ctx() { EVP_MD_CTX_free(ctx_); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string HexDigest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    return utils::HexLower(out, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// SHA-1 whose state can be saved as bytes and taken up again (the first block of a large file).
class Sha1State {
 public:
  Sha1State() { SHA1_Init(&ctx_); }
  void Update(const void* p, size_t n) { SHA1_Update(&ctx_, p, n); }
  std::string HexDigest() {
    unsigned char out[SHA_DIGEST_LENGTH];
    SHA1_Final(out, &ctx_);
    return utils::HexLower(out, SHA_DIGEST_LENGTH);
  }
  // The marker goes in with its terminating zero, as sizeof counts it, followed by the raw bytes
  // of the OpenSSL struct. The saved form therefore depends on that struct's layout and is not a
  // portable format.
  std::string Save() const { return std::string(kMagic, sizeof kMagic) + std::string(reinterpret_cast<const char*>(&ctx_), sizeof ctx_); }
  // Takes up a state Save() gave after exactly one block; false for anything else.
  bool Restore(const std::string& saved) {
    if (saved.size() != sizeof kMagic + sizeof ctx_ || saved.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0)
      return false;
    std::memcpy(&ctx_, saved.data() + sizeof kMagic, sizeof ctx_);
    // Nh and Nl count the hashed bits and num the bytes still waiting for a full SHA-1 block. The
    // context is already overwritten when this is false, so the caller must start a new state.
    return ctx_.Nh == 0 && ctx_.Nl == static_cast<SHA_LONG>(kBlock * 8) && ctx_.num == 0;
  }

 private:
  static constexpr char kMagic[] = "dravo sha1 head 1";
  SHA_CTX ctx_;
};

// Reads errno, so it must be called before anything else can change it.
std::string Errno(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Feeds `len` bytes at `offset` (fewer at the end of the file) into the hash.
template <class Sha>
utils::Error FeedRange(int fd, const std::string& path, int64_t offset, int64_t len, Sha& sha,
                       std::vector<char>& buf) {
  // Reads at explicit offsets, so the descriptor's own position plays no part. Reaching the end of
  // the file early is no error: a short last block is hashed as far as it goes.
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read", path);
    }
    if (n == 0) break;
    sha.Update(buf.data(), static_cast<size_t>(n));
    offset += n;
    len -= n;
  }
  return std::nullopt;
}

}  // namespace

// Puts milliseconds, node and sequence side by side in one number, so a node's ids rise. One
// millisecond after kEpochMs, node 5 with sequence 0 gives (1 << 22) | (5 << 12) = 4214784. A node
// out of range gives -1.
int64_t NextSnowflake(int64_t node) {
  if (node < 0 || node > kMaxNode) return -1;
  std::lock_guard lock(g_snowflake_mutex);
  NodeState& st = g_nodes[node];
  int64_t now = NowMs();
  if (now < st.last_ms) now = st.last_ms;  // the clock stepped back: stay on the last millisecond
  if (now == st.last_ms) {
    // The 4097th id within one millisecond would spill into the node bits, so this waits for the
    // clock to pass last_ms and starts again at 0.
    if (++st.sequence > kMaxSequence) {
      while ((now = NowMs()) <= st.last_ms) std::this_thread::yield();
      st.sequence = 0;
    }
  } else {
    st.sequence = 0;
  }
  st.last_ms = now;
  return ((now - kEpochMs) << 22) | (node << 12) | st.sequence;
}

std::string GetSn(int64_t node, utils::Error* error) {
  int64_t id = NextSnowflake(node);
  if (id < 0) {
    std::cerr << NodeError() << std::endl;
    if (error) *error = NodeError();
    return "";
  }
  return std::to_string(id);
}

// The SHA-1 hex of the decimal id. GetSn has already filled `error` when it gives an empty string.
std::string GetUUID(int64_t node, utils::Error* error) {
  std::string sn = GetSn(node, error);
  if (sn.empty()) return "";
  return utils::Sha1s(sn);
}

// Hashes every byte, unlike GetSha1 on a large file. An empty result means failure; an empty file
// still has a digest.
std::string FileSha1(const std::string& path, utils::Error* error) {
  utils::UniqueFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!in) {
    if (error) *error = Errno("open", path);
    return "";
  }
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha1Ctx sha;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = Errno("read", path);
      return "";
    }
    if (n == 0) break;
    sha.Update(buf.data(), static_cast<size_t>(n));
  }
  return sha.HexDigest();
}

namespace {

// Three pairs of neighbouring bytes: the block's start, middle and end. They must stay the same
// bytes in the same order as kSamples in GetSha1, or GetSha1Kept would give another digest.
constexpr int64_t kSampleAt[] = {0, 1, kBlock / 2, kBlock / 2 + 1, kBlock - 2, kBlock - 1};
constexpr int64_t kSamplesPerBlock = 6;

}  // namespace

// Calls `keep` for the sampled positions inside [from, from + length), so a file may be covered
// piece by piece. The slot is the byte's place in the kept bytes, six to a block: a single byte at
// kBlock + 1 is reported as slot 7.
void ForSampledBytes(int64_t from, int64_t length, const std::function<void(int64_t slot, int64_t offset)>& keep) {
  if (length <= 0) return;
  const int64_t end = from + length;
  for (int64_t b = from / kBlock; b * kBlock < end; ++b) {
    for (int64_t k = 0; k < kSamplesPerBlock; ++k) {
      const int64_t at = b * kBlock + kSampleAt[k];
      if (at >= from && at < end) keep(b * kSamplesPerBlock + k, at);
    }
  }
}

std::string Sha1HeadState(int fd, utils::Error* error) {
  Sha1State sha;
  std::vector<char> buf(1 << 20);
  int64_t got = 0;
  while (got < kBlock) {
    // The read is capped at what is left of the block, because Restore takes only a state of
    // exactly kBlock bytes.
    const ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(kBlock - got, 1 << 20)), got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = Errno("read", "head block");
      return "";
    }
    // A file shorter than one block has no head state: the result is empty and `error` is left
    // alone.
    if (n == 0) return "";
    sha.Update(buf.data(), static_cast<size_t>(n));
    got += n;
  }
  return sha.Save();
}

// Gives the digest GetSha1 would give, but takes the middle blocks' samples from `kept_fd` instead
// of seeking through the file. This holds only if the kept bytes and `head` were taken from the
// same content.
std::string GetSha1Kept(const std::string& path, int kept_fd, const std::string& head, utils::Error* error) {
  utils::UniqueFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!in) {
    if (error) *error = Errno("open", path);
    return "";
  }
  const off_t size = ::lseek(in.get(), 0, SEEK_END);
  if (size < 0) {
    if (error) *error = Errno("seek", path);
    return "";
  }
  if (size <= kWholeLimit) return GetSha1(path, error);
  // Rounded up: 2 * kBlock + 1 bytes make 3 blocks, the last holding one byte. The subtraction of
  // 2 below needs at least two blocks here, so kWholeLimit must not be less than kBlock.
  const int64_t blocks = (size + kBlock - 1) / kBlock;
  // The kept bytes of the blocks between the first and the last, in one read.
  std::vector<char> kept(static_cast<size_t>((blocks - 2) * kSamplesPerBlock), 0);
  size_t got = 0;
  while (got < kept.size()) {
    // Slots 0 to 5 belong to the first block, which is hashed whole, so reading starts at slot 6.
    ssize_t n = ::pread(kept_fd, kept.data() + got, kept.size() - got, static_cast<off_t>(kSamplesPerBlock + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = Errno("read kept bytes of", path);
      return "";
    }
    if (n == 0) break;  // never kept: zeros
    got += static_cast<size_t>(n);
  }
  // The first block from its kept state when there is one, else from the file.
  Sha1State sha;
  std::vector<char> buf(1 << 20);
  utils::Error err;
  if (!sha.Restore(head)) {
    // A refused Restore may have left foreign values in the state, so it is begun afresh.
    sha = Sha1State();
    err = FeedRange(in.get(), path, 0, kBlock, sha, buf);
  }
  if (!err && !kept.empty()) sha.Update(kept.data(), kept.size());
  if (!err) err = FeedRange(in.get(), path, (blocks - 1) * kBlock, kBlock, sha, buf);
  if (err) {
    if (error) *error = err;
    return "";
  }
  return sha.HexDigest();
}

// Up to kWholeLimit this is the plain SHA-1 of the content. Above it, the hash takes the first
// block, six bytes of each middle block and the last block, in file order, so the digest differs
// in kind from FileSha1's.
std::string GetSha1(const std::string& path, utils::Error* error) {
  utils::UniqueFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!in) {
    if (error) *error = Errno("open", path);
    return "";
  }
  const off_t size = ::lseek(in.get(), 0, SEEK_END);
  if (size < 0) {
    if (error) *error = Errno("seek", path);
    return "";
  }
  Sha1Ctx sha;
  std::vector<char> buf(1 << 20);
  utils::Error err;
  if (size <= kWholeLimit) {
    err = FeedRange(in.get(), path, 0, size, sha, buf);
  } else {
    const int64_t blocks = (size + kBlock - 1) / kBlock;
    err = FeedRange(in.get(), path, 0, kBlock, sha, buf);
    static constexpr int64_t kSamples[] = {0, kBlock / 2, kBlock - 2};
    // Runs over the middle blocks only; with two blocks there are none.
    for (int64_t b = 1; !err && b + 1 < blocks; ++b) {
      for (int64_t at : kSamples) {
        err = FeedRange(in.get(), path, b * kBlock + at, 2, sha, buf);
        if (err) break;
      }
    }
    if (!err) err = FeedRange(in.get(), path, (blocks - 1) * kBlock, kBlock, sha, buf);
  }
  if (err) {
    if (error) *error = err;
    return "";
  }
  return sha.HexDigest();
}

}  // namespace dravo::utils
