/*
 * Queues phone notices in memory and posts them one at a time to a relay from a background task.
 * Push reads the settings, appends a job under the mutex and submits Drain if no drain is active;
 * Drain then takes jobs from the front until the queue is empty. The queue, the draining flag and
 * the in-flight count are shared and touched under `mu`, while the network call runs with it
 * released. Settings live in a small YAML file, replaced through a temporary file and a rename.
 */
#include "drive/pushmsg/pushmsg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "drive/request/request.h"
#include "log/logger.h"
#include "tasks/tasks.h"
#include "utils/paths.h"
#include "version.h"

namespace dravo::drive::pushmsg {

namespace {

// The relay's reply; parsed to tell a working relay from a broken one in the log, not used.
struct VersionRes {
  int64_t status = 0;
  std::string version, data, msg;
  int64_t try_ = 0;
};

// A missing or null member keeps its default; one of the wrong type, such as a text for "status",
// makes get throw, and Send logs the reply as unparseable.
void from_json(const nlohmann::json& j, VersionRes& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "type must be object", &j);
  auto num = [&](const char* k, int64_t& out) {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<int64_t>();
  };
  auto text = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  num("status", r.status);
  text("version", r.version);
  text("data", r.data);
  text("msg", r.msg);
  num("try", r.try_);
}

// Carries the address and token as read when the notice was pushed, so a later settings change
// does not touch queued notices.
struct Job {
  Notice notice;
  std::string url, token;
};

std::mutex mu;
std::deque<Job> queue;
// Set by the Push that submits Drain and cleared when Drain finds the queue empty, so two drains
// never overlap.
bool draining = false;
std::size_t in_flight = 0;

void Send(const Job& job) {
  const Notice& n = job.notice;
  DLOG_INFO("推送消息 alias:" + n.alias + " msg:" + n.msg + " nickname:" + n.nickname);
  std::string body;
  try {
    body = EncodeBody(n);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("推送消息编码失败: ") + e.what());
    return;
  }
  DLOG_INFO("推送消息内容: " + body);
  namespace rq = drive::request;
  auto resp = rq::NewClient()->Request(
      "POST", job.url + "/api/sendjiguangpush", body,
      {rq::WithTimeout(std::chrono::seconds(kRequestSeconds)),
       rq::WithHeader({{"Content-Type", {"application/json;charset=UTF-8"}}, {"Authorization", {"Bearer " + job.token}}})});
  if (resp.Err()) {
    DLOG_ERROR(std::string("推送消息请求失败: ") + resp.Err()->what());
    return;
  }
  if (resp.StatusCode() != 200) return;
  try {
    const std::string text = resp.GetResponse();
    auto reply = nlohmann::json::parse(text).get<VersionRes>();
    (void)reply;
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("推送消息回复无法解析: ") + e.what());
  }
}

void Drain(const tasks::StopToken&) {
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Settles the job of the previous round; in the first round the count is still 0.
      if (in_flight > 0) --in_flight;
      if (queue.empty()) {
        // Cleared under the lock that saw the queue empty, so the next Push submits a new drain
        // and no notice is left waiting without one.
        draining = false;
        return;
      }
      job = std::move(queue.front());
      queue.pop_front();
      ++in_flight;
    }
    try {
      Send(job);
    } catch (const std::exception& e) {
      // An exception leaving the loop would keep `draining` set, and later notices would queue up
      // with nothing to send them.
      DLOG_ERROR(std::string("推送消息失败: ") + e.what());
    }
  }
}

std::filesystem::path SettingsPath() { return utils::ExePath("conf/push.yaml"); }

}  // namespace

Settings ReadSettings() {
  Settings s;
  const auto path = SettingsPath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return s;
  try {
    const YAML::Node root = YAML::LoadFile(path.string());
    if (root["url"]) s.url = root["url"].as<std::string>();
    if (root["token"]) s.token = root["token"].as<std::string>();
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("推送设置无法读取: ") + e.what());
    // Drops a url already read when the token then fails, so a half-read file counts as no
    // settings.
    return {};
  }
  return s;
}

std::optional<std::string> SaveSettings(const Settings& s) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "url" << YAML::Value << s.url << YAML::Key << "token" << YAML::Value
      << s.token << YAML::EndMap;
  const auto path = SettingsPath();
  const auto tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  const std::string text = std::string(out.c_str()) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  // The rename runs only after a full write and a good close, so the old file stays in place until
  // the new one is complete.
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Copied before std::remove, which may change errno.
    const std::string err = std::strerror(errno);
    std::remove(tmp.c_str());
    return "write: " + err;
  }
  return std::nullopt;
}

std::string EncodeBody(const Notice& n) {
  // nlohmann's object keeps its keys sorted, which is the relay's order.
  nlohmann::json j = {{"alias", n.alias},
                      {"machineid", n.machineid},
                      {"msg", n.msg},
                      {"nickname", n.nickname},
                      {"version", dravo::kVersion}};
  return j.dump();
}

bool Push(Notice n) {
  Job job;
  const Settings settings = ReadSettings();
  job.url = settings.url;
  job.token = settings.token.empty() ? kDefaultToken : settings.token;
  while (!job.url.empty() && job.url.back() == '/') job.url.pop_back();
  if (job.url.empty()) return false;
  job.notice = std::move(n);
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (queue.size() >= kQueueCapacity) {
      DLOG_ERROR("推送队列已满, 丢弃推送 alias:" + job.notice.alias);
      return false;
    }
    queue.push_back(std::move(job));
    if (!draining) {
      draining = true;
      // Submit waits until the lock is released, because Drain takes the same mutex.
      start = true;
    }
  }
  if (start && !tasks::Background().Submit("push relay", Drain)) {
    std::lock_guard<std::mutex> lk(mu);
    DLOG_ERROR("推送任务无法启动, 丢弃 " + std::to_string(queue.size()) + " 条推送");
    queue.clear();
    draining = false;
    return false;
  }
  return true;
}

std::size_t Pending() {
  std::lock_guard<std::mutex> lk(mu);
  return queue.size() + in_flight;
}

}  // namespace dravo::drive::pushmsg
