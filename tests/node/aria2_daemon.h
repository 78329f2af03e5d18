#pragma once

#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

// An aria2c of the tests on loopback: RPC on a port picked for it (it cannot bind port 0, so the
// child is seen holding the port through /proc, else another is tried), with a secret of its own,
// and DHT, DHT6, local peer discovery and peer exchange off so that nothing beyond 127.0.0.1 is
// contacted. Stopped by its pid when destroyed, and killed with the thread that started it.
namespace dravo::test {

class Aria2Daemon {
 public:
  // Null when aria2c is not installed or does not come up.
  static std::unique_ptr<Aria2Daemon> Start(const std::filesystem::path& home) {
    if (!HaveProgram("aria2c")) return nullptr;
    auto d = std::unique_ptr<Aria2Daemon>(new Aria2Daemon);
    unsigned char raw[16];
    if (!utils::SecureRandomBytes(raw, sizeof raw)) return nullptr;
    for (unsigned char c : raw) d->secret_ += "0123456789abcdef"[c & 15];
    std::filesystem::create_directories(home);
    for (int attempt = 0; attempt < 5 && !d->proc_; ++attempt) {
      d->port_ = FreePort();
      utils::Subprocess::Options o;
      o.stdout_path = (home / "aria2c.log").string();
      o.stderr_path = o.stdout_path;
      o.die_with_parent = true;  // also when the test is killed
      auto p = utils::Subprocess::Start(
          {"aria2c", "--no-conf", "--enable-rpc", "--rpc-listen-port=" + std::to_string(d->port_),
           "--rpc-secret=" + d->secret_, "--seed-time=0", "--enable-dht=false", "--enable-dht6=false",
           "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--listen-port=" + std::to_string(FreePort()),
           "--dir=" + (home / "default").string(), "--console-log-level=warn"},
          o);
      if (WaitForOwnPort(p->pid(), d->port_, std::chrono::seconds(15))) d->proc_ = std::move(p);
    }
    if (!d->proc_) return nullptr;
    return d;
  }

  int port() const { return port_; }
  int pid() const { return proc_->pid(); }
  const std::string& secret() const { return secret_; }
  std::string url(const std::string& path = "/jsonrpc") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  Aria2Daemon() = default;
  std::unique_ptr<utils::Subprocess> proc_;
  int port_ = 0;
  std::string secret_;
};

inline std::string Bencode(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A torrent whose only source is the web seed `url` (its files at url/name/path), with a tracker
// that never answers; one piece holds every file, so each file is fetched whole.
inline std::string MultiFileTorrent(const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& files,
                                    const std::string& url, const std::string& tracker) {
  std::string all, list;
  for (const auto& [path, content] : files) {
    all += content;
    list += "d6:lengthi" + std::to_string(content.size()) + "e4:pathl";
    size_t i = 0;
    for (size_t j; (j = path.find('/', i)) != std::string::npos; i = j + 1) list += Bencode(path.substr(i, j - i));
    list += Bencode(path.substr(i)) + "ee";
  }
  size_t piece = 16384;
  while (piece < all.size()) piece *= 2;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(all.data()), all.size(), d);
  const std::string pieces(reinterpret_cast<char*>(d), sizeof d);
  return "d8:announce" + Bencode(tracker) + "4:infod5:filesl" + list + "e4:name" + Bencode(name) +
         "12:piece lengthi" + std::to_string(piece) + "e6:pieces" + Bencode(pieces) + "e8:url-list" + Bencode(url) +
         "e";
}

}  // namespace dravo::test
