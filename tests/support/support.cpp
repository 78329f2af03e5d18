/*
 * Helpers for tests that start child processes and need scratch folders, ports and files. The
 * three waits share one pattern: poll about every 20 ms against a steady-clock deadline. They
 * differ in what counts as ready: an accepted connection, a listening socket held by the given
 * process, or a port number read from the child's output. The process check reads /proc and so
 * depends on Linux.
 */
#include "support/support.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dravo::test {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's inside the buffer it is given, so the template must be a writable
  // string and path_ is set only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int FreePort() {
  // Port 0 lets the kernel choose; the socket closes on return, which frees the port for the
  // caller and for anyone else.
  Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
  return s.address().port();
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      Poco::Net::StreamSocket s;
      // One attempt is limited to 200000 microseconds, so a try begun just before the deadline can
      // overrun it by about 0.2 s.
      s.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(0, 200000));
      return true;
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return false;
}

namespace {

// The inodes of the IPv4 sockets listening on `port`.
std::vector<std::string> ListeningInodes(int port) {
  std::vector<std::string> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode)) continue;
    const auto colon = local.rfind(':');
    // State 0A is LISTEN. The port is hexadecimal after the last colon: "0100007F:1F90" gives
    // 1F90, which is 8080.
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) out.push_back(inode);
  }
  return out;
}

bool ProcessHoldsSocket(int pid, const std::vector<std::string>& inodes) {
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    // A descriptor that closes meanwhile gives an empty target, which matches no inode.
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    for (const auto& inode : inodes)
      if (target == "socket:[" + inode + "]") return true;
  }
  return false;
}

}  // namespace

bool WaitForOwnPort(int pid, int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing; it only tests that the pid can be signalled.
    if (::kill(pid, 0) != 0) return false;
    if (auto inodes = ListeningInodes(port); !inodes.empty() && ProcessHoldsSocket(pid, inodes)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int WaitForAnnouncedPort(const std::filesystem::path& output, std::uintmax_t from, std::chrono::milliseconds timeout,
                         const std::function<bool()>& alive) {
  static const std::string kAnnouncement = "系统启动成功,监听端口:";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string text = ReadFile(output);
    auto at = text.size() > from ? text.find(kAnnouncement, from) : std::string::npos;
    if (at != std::string::npos) {
      at += kAnnouncement.size();
      auto end = text.find_first_not_of("0123456789", at);
      // A line still being written ends without its newline: read it again.
      if (end != std::string::npos && end > at) return std::stoi(text.substr(at, end - at));
    }
    if (std::chrono::steady_clock::now() >= deadline || (alive && !alive())) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  // A file that can't be opened reads as an empty string, so WaitForAnnouncedPort can start
  // polling before the child creates its output.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

bool HaveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Empty PATH entries are skipped, so the current folder is not searched through them.
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace dravo::test
