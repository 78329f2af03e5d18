#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace dravo::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "dravo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A loopback TCP port that was free a moment ago.
int FreePort();

// Waits until something accepts connections on 127.0.0.1:port; false when the time runs out.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// Waits until the process `pid` itself listens on 127.0.0.1:port (a port picked with FreePort may
// be taken by another test's peer before the child binds it); false when the time runs out or the
// process is gone.
bool WaitForOwnPort(int pid, int port, std::chrono::milliseconds timeout);

// The port a dravo child announced in its output file ("系统启动成功,监听端口:<port>", written
// once its socket listens; the child binds port 0 so that no other test can take its port).
// Only output after byte `from` counts (files the child appends to over restarts). Waits up to
// `timeout`, or while `alive` says the child still runs; 0 when no port came.
int WaitForAnnouncedPort(const std::filesystem::path& output, std::uintmax_t from, std::chrono::milliseconds timeout,
                         const std::function<bool()>& alive = {});

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// True when a program of that name is on PATH (or the path is executable).
bool HaveProgram(const std::string& name);

// A door that threads wait at until the test opens it: a stand-in peer that stalls holds its
// answer here, and a test that asserts "it returned while the peer still stalled" reads IsOpen.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lk(mu_);
    return open_;
  }
  // Waits at most `d` (the pace of a peer that keeps working while it holds); true once open.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens its gate when it goes out of scope: what a test holds is let go also when the test fails.
struct OpenAtEnd {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  ~OpenAtEnd() { gate->Open(); }
};

}  // namespace dravo::test
