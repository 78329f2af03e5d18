/*
 * Runs the server program as a child process in a folder of its own and speaks HTTP to it. The
 * constructor writes the settings, Launch() starts the child and learns its port, and the request
 * helpers end in HttpRequest() on that port. The settings file stays in the folder across Stop()
 * and Restart(), while the port is learned anew at each start. passwordkey_ has to equal the key
 * in the settings file, because MakeToken() signs with it without asking the server.
 */
#include "support/server_fixture.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "utils/subprocess.h"


namespace dravo::test {

namespace {

// Reply header names are stored through this and looked up through it, so both sides must keep
// using it. The lambda takes unsigned char because tolower() is undefined for a negative char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Base64 with the URL alphabet and no "=" padding, as tokens need it. Bits gather in `v` and leave
// six at a time: "Hi" gives 18 and 6 ("SG"), and the four bits left over, 1001, are shifted to
// 100100 = 36 ("k"), so the result is "SGk". Old bits may run off the top of `v`, since the mask
// reads just the lowest six that are due.
std::string B64Url(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(v >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(a[(v << (6 - bits)) & 63]);
  return out;
}

}  // namespace

std::string HttpReply::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

bool HttpReply::HasHeader(const std::string& name) const { return headers.count(Lower(name)) > 0; }

// With exceptions turned off, a body that does not parse comes back as a discarded value, which
// is_discarded() tells apart from a real JSON null.
nlohmann::json HttpReply::Json() const { return nlohmann::json::parse(body, nullptr, false); }

// A refused connection or a timeout leaves here as a Poco exception; there is no reply with status
// 0 for it.
HttpReply HttpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                      const std::map<std::string, std::string>& headers) {
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
  session.setTimeout(Poco::Timespan(60, 0));
  Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  bool has_type = false;
  for (const auto& [k, v] : headers) {
    req.set(k, v);
    if (Lower(k) == "content-type") has_type = true;
  }
  // A POST or PUT without a body still states Content-Length: 0, so the server knows that nothing
  // follows. The JSON type is filled in only for a body whose caller named no type in any
  // spelling.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    if (!has_type && !body.empty()) req.setContentType("application/json");
  }
  session.sendRequest(req) << body;
  Poco::Net::HTTPResponse resp;
  std::istream& in = session.receiveResponse(resp);
  HttpReply out;
  out.status = resp.getStatus();
  // emplace into the multimap keeps repeated headers, such as several Set-Cookie lines, as
  // separate entries.
  for (const auto& [k, v] : resp) out.headers.emplace(Lower(k), v);
  if (method != "HEAD") {
    std::ostringstream text;
    Poco::StreamCopier::copyStream(in, text);
    out.body = text.str();
  }
  return out;
}

// The header only declares Child, so code that looks inside child_ or destroys it has to stay in
// this file, below this definition.
struct DravoServer::Child {
  std::unique_ptr<utils::Subprocess> process;
};

int DravoServer::pid() const { return child_ && child_->process ? static_cast<int>(child_->process->pid()) : -1; }

// The order matters: the settings must be on disk before Launch(), and Install() needs the port
// that Launch() found. A failed start or installation throws with the child's output in the
// message.
DravoServer::DravoServer(Options options) : options_(std::move(options)), home_("dravo-server"), port_(0) {
  unsigned char raw[20];
  RAND_bytes(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  // Each byte gives two hex digits, high half first: 0xAF becomes "af", so 20 bytes make a key of
  // 40 characters.
  for (unsigned char c : raw) {
    passwordkey_.push_back(hex[c >> 4]);
    passwordkey_.push_back(hex[c & 15]);
  }
  std::filesystem::create_directories(home() / "conf");
  if (!options_.site_of.empty()) {
    // The settings file names port 0 already (this fixture wrote it): each server binds its own.
    // A top-level key of `config_yaml` replaces the copied file's line of that key.
    std::string settings;
    std::istringstream copied(ReadFile(options_.site_of / "conf/config.yaml"));
    for (std::string line; std::getline(copied, line);) {
      const auto colon = line.find(':');
      // The newline put before both texts makes a key match only at the start of a line, the first
      // line included. With "cachetype: redis" in config_yaml, the copied "cachetype: memery" is
      // dropped, while an indented "  cachetype:" there would not count.
      const bool replaced = !line.empty() && line[0] != ' ' && colon != std::string::npos &&
                            ("\n" + options_.config_yaml).find("\n" + line.substr(0, colon + 1)) != std::string::npos;
      if (!replaced) settings += line + "\n";
    }
    WriteFile(home() / "conf/config.yaml", settings + options_.config_yaml);
    std::filesystem::copy_file(options_.site_of / "conf/install.lock", home() / "conf/install.lock");
    // The tokens of this server must verify against the site's key, so the copied key takes the
    // place of the random one. The search wants a newline before the name, which holds because the
    // fixture writes the port line first.
    const auto at = settings.find("\npasswordkey: ");
    if (at != std::string::npos) {
      const auto from = at + std::string("\npasswordkey: ").size();
      passwordkey_ = settings.substr(from, settings.find('\n', from) - from);
    }
  } else {
    // Port 0: the child binds a port of its own and announces it, so no other test can take it.
    WriteFile(home() / "conf/config.yaml", "port: \"0\"\npasswordkey: " + passwordkey_ + "\n" + options_.config_yaml);
  }
  Launch();
  if (options_.install) {
    auto r = Install();
    if (r.status != 200 || r.Json().value("status", 0) != 1)
      throw std::runtime_error("installation failed: " + r.body + "\n" + Output());
  }
}

// Runs while home_ still exists, so the child is stopped before its folder goes. If the
// constructor throws, this is not called, but child_ is declared last and so is destroyed before
// home_.
DravoServer::~DravoServer() { Stop(); }

void DravoServer::Launch() {
  utils::Subprocess::Options opts;
  opts.env = options_.env;
  opts.env.push_back("DRAVO_HOME=" + home().string());
  opts.env.push_back("DRAVO_LISTEN_HOST=127.0.0.1");
  opts.cwd = home().string();
  opts.stdout_path = (home() / "stdout.txt").string();
  opts.stderr_path = (home() / "stderr.txt").string();
  std::error_code ec;
  // The size of stdout.txt before the start is where the search for the port line begins, so that
  // a restart does not pick up the port an earlier child announced. It is 0 on the first start or
  // when the size cannot be read.
  const auto from = std::filesystem::exists(opts.stdout_path) ? std::filesystem::file_size(opts.stdout_path, ec) : 0;
  child_ = std::make_unique<Child>();
  std::vector<std::string> argv = launcher_;
  argv.push_back(options_.binary);
  child_->process = utils::Subprocess::Start(argv, opts);
  // The callback lets the wait see whether the child still runs; a result of 0 means that no port
  // was announced.
  port_ = WaitForAnnouncedPort(opts.stdout_path, ec ? 0 : from, std::chrono::seconds(30),
                               [this] { return child_->process->running(); });
  if (port_ == 0) throw std::runtime_error("dravo did not listen:\n" + Output());
}

// Calling it again is harmless: child_ is empty by then and the result is -1. The output files
// stay in the folder, so Output() still works afterwards.
int DravoServer::Stop() {
  int status = -1;
  if (child_ && child_->process) status = child_->process->stop(std::chrono::milliseconds(10000));
  child_.reset();
  return status;
}

// nullopt also comes back when there is no child, as after Stop(). An ended child stays in child_
// until Stop() or the next Launch().
std::optional<int> DravoServer::WaitExit(std::chrono::milliseconds timeout) {
  if (!child_ || !child_->process) return std::nullopt;
  return child_->process->wait(timeout);
}

void DravoServer::Restart() {
  Stop();
  Launch();
}

// All of standard output comes first, then all of standard error, so the order of the text is not
// the order in time.
std::string DravoServer::Output() const {
  std::string out;
  for (const char* f : {"stdout.txt", "stderr.txt"})
    if (std::filesystem::exists(home() / f)) out += ReadFile(home() / f);
  return out;
}

HttpReply DravoServer::Request(const std::string& method, const std::string& target, const std::string& body,
                               const std::map<std::string, std::string>& headers) const {
  return HttpRequest(port_, method, target, body, headers);
}

HttpReply DravoServer::Get(const std::string& target, const std::map<std::string, std::string>& headers) const {
  return Request("GET", target, "", headers);
}

HttpReply DravoServer::Post(const std::string& target, const nlohmann::json& body,
                            const std::map<std::string, std::string>& headers) const {
  return Request("POST", target, body.dump(), headers);
}

HttpReply DravoServer::Install(const std::string& admin, const std::string& password) const {
  return Post("/api/confirminstall", {{"domaintitle", "Dravonet"},
                                      {"sqltype", "sqlite"},
                                      {"cachetype", "memery"},
                                      {"adminname", admin},
                                      {"adminpassword", password}});
}

// Builds a JWT by hand: header and claims in base64url, joined by a dot, then the HMAC-SHA256 of
// that text. The HMAC key is the characters of passwordkey_ as written, not the bytes its hex
// digits stand for. A negative lifetime gives an expired token: at time 1000, -60 sets exp to 940.
std::string DravoServer::MakeToken(const std::string& id, const std::string& device, long long lifetime_seconds,
                                   const std::string& fzid) const {
  long long now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json claims{{"id", id}, {"fzid", fzid}, {"device", device}, {"exp", now + lifetime_seconds}, {"orig_iat", now}};
  std::string signing = B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + B64Url(claims.dump());
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), passwordkey_.data(), static_cast<int>(passwordkey_.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), md, &len);
  return signing + "." + B64Url(std::string(reinterpret_cast<char*>(md), len));
}

// Writes the device row straight into the SQLite file with the sqlite3 program. The "not exists"
// condition lets tests call this repeatedly and still have one row for the device.
std::string DravoServer::AdminToken() const {
  const std::string device = "fixture-device";
  auto r = utils::RunProgram({"sqlite3", (home() / "data/dravo.db").string(),
                              "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) "
                              "select 1,'" + device + "',0,'fixture','web','linux',0 "
                              "where not exists (select 1 from dravo_device where uid=1 and deviceid='" + device + "')"},
                             std::chrono::seconds(20));
  if (r.exit_code != 0) throw std::runtime_error("device row: " + r.err);
  return MakeToken("1", device);
}

// The delete route takes the row's id while the caller knows the device id, so the list is fetched
// first to translate one into the other. A device that is not listed throws.
void DravoServer::DeleteDevice(const std::string& token, const std::string& deviceid) const {
  const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + token}};
  nlohmann::json list = Post("/api/device/getdevicelist", nlohmann::json::object(), auth).Json();
  for (const auto& d : list.value("data", nlohmann::json::array())) {
    if (d.value("deviceid", "") != deviceid) continue;
    nlohmann::json r = Post("/api/device/deletedevice", {{"id", d["id"]}}, auth).Json();
    if (r.value("status", 0) != 1) throw std::runtime_error("device delete: " + r.dump());
    return;
  }
  throw std::runtime_error("no device " + deviceid + " in " + list.dump());
}

void UseRedisAt(DravoServer& server, const std::string& address) {
  const auto conf = server.home() / "conf/config.yaml";
  std::string yaml = ReadFile(conf);
  yaml = std::regex_replace(yaml, std::regex("cachetype: .*"), "cachetype: redis");
  // This matches only when the host line directly follows "redis:". Without a match the text stays
  // as it was, and the assertion below then returns before the file is written or the server
  // restarted.
  yaml = std::regex_replace(yaml, std::regex("redis:\\n  host: .*"), "redis:\n  host: " + address);
  ASSERT_NE(yaml.find("host: " + address), std::string::npos) << yaml;
  WriteFile(conf, yaml);
  server.Restart();
}

}  // namespace dravo::test
