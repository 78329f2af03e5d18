/*
 * Runs an in-process gRPC server that plays a download node and records what its callers send.
 * Service handles the calls and keeps its state in NodeStandin: Add puts a task into tracked_, the
 * commands and Select look it up by did, and PingLoop reports it. Report asks aria2 for the state
 * of each unfinished task and has Store deliver completed files; an acknowledgement on the Ping
 * stream then ends the reporting. Handler threads, the stream writers and the test share this
 * state, so mu_ guards the containers and atomics carry the switches.
 */
#include "node/node_standin.h"

#include <fstream>
#include <set>

#include <openssl/sha.h>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include "drive/s3/client.h"

namespace dravo::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// Lowercase hex, high half of the byte first: byte 0xda gives "da", and the 20 bytes give 40
// characters.
std::string Sha1(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}
}  // namespace

// Holds no state beyond the reference to its NodeStandin, whose private members it uses, so it
// must not outlive it.
class NodeStandin::Service final : public service::Aria2Service::Service {
 public:
  explicit Service(NodeStandin& n) : n_(n) {}

  grpc::Status Ping(grpc::ServerContext* ctx,
                    grpc::ServerReaderWriter<service::PingResponse, service::PingRequest>* stream) override {
    return n_.PingLoop(ctx, stream);
  }

  grpc::Status Add(grpc::ServerContext* ctx, const service::AddRequest* req, service::AddResponse* resp) override {
    // Recorded before the gate, so calls with a wrong token or in a failing mode show up in
    // Calls() too.
    n_.Record("Add", ctx, *req);
    if (auto s = Gate(ctx)) return *s;
    if (n_.mode_ == Mode::Refusing) {
      resp->set_ok(false);
      resp->set_msg(Msg());
      return grpc::Status::OK;
    }
    Tracked t;
    t.did = req->did();
    t.uid = req->uid();
    t.driveid = req->driveid();
    t.pfileid = req->pfileid();
    t.dst = req->dst();
    t.src = req->url();
    t.info = req->driveinfo();
    // Without aria2 the task is still tracked, but its gid stays empty and Report passes over it.
    if (n_.mode_ == Mode::Serving && !n_.o_.aria2_url.empty()) {
      // One folder for each did; Store later cuts this prefix off to get the relative paths.
      const fs::path dir = n_.o_.work / ("d" + t.did);
      fs::create_directories(dir);
      // Yields [["<url>"],{"dir":"<folder>"}]: aria2.addUri takes a list of URIs, then an object
      // of options.
      json params = json::array({json::array({t.src}), json{{"dir", dir.string()}}});
      const std::string r = n_.Aria2("aria2.addUri", params.dump());
      // With exceptions off, text that is not JSON parses to a discarded value, which contains
      // nothing, so it ends in the same refusal as an aria2 error.
      const json j = json::parse(r, nullptr, false);
      if (!j.contains("result")) {
        resp->set_ok(false);
        resp->set_msg("aria2: " + r);
        return grpc::Status::OK;
      }
      t.gid = j["result"].get<std::string>();
    }
    {
      // Locked only after the HTTP call, so a slow aria2 does not block the other handlers. A
      // second Add with the same did replaces the entry.
      std::lock_guard<std::mutex> lk(n_.mu_);
      n_.tracked_[t.did] = t;
    }
    resp->set_ok(true);
    return grpc::Status::OK;
  }

  grpc::Status Cancel(grpc::ServerContext* ctx, const service::CancelRequest* req,
                      service::CancelResponse* resp) override {
    return Command("Cancel", "aria2.remove", ctx, req, resp);
  }
  grpc::Status Pause(grpc::ServerContext* ctx, const service::CancelRequest* req,
                     service::CancelResponse* resp) override {
    return Command("Pause", "aria2.pause", ctx, req, resp);
  }
  grpc::Status Unpause(grpc::ServerContext* ctx, const service::CancelRequest* req,
                       service::CancelResponse* resp) override {
    return Command("Unpause", "aria2.unpause", ctx, req, resp);
  }
  grpc::Status Rezhuancun(grpc::ServerContext* ctx, const service::CancelRequest* req,
                          service::CancelResponse* resp) override {
    // The empty method means aria2 is not called; Command only clears the flags, and the next
    // Report stores the files again.
    return Command("Rezhuancun", "", ctx, req, resp);
  }

  grpc::Status Select(grpc::ServerContext* ctx, const service::SelectRequest* req,
                      service::SelectResponse* resp) override {
    n_.Record("Select", ctx, *req);
    if (auto s = Gate(ctx)) return *s;
    if (n_.mode_ == Mode::Refusing) {
      resp->set_ok(false);
      resp->set_msg(Msg());
      return grpc::Status::OK;
    }
    std::string gid;
    {
      // The gid is copied out so that the lock is free again before the HTTP call. An unknown did
      // leaves it empty, and the answer is still ok.
      std::lock_guard<std::mutex> lk(n_.mu_);
      auto it = n_.tracked_.find(req->did());
      if (it != n_.tracked_.end()) gid = it->second.gid;
    }
    if (!gid.empty() && !n_.o_.aria2_url.empty()) {
      std::string list;
      // aria2 wants the file numbers joined by commas: 1 and 3 become "1,3".
      for (const auto& f : req->fileids()) list += (list.empty() ? "" : ",") + f;
      n_.Aria2("aria2.changeOption", json::array({gid, json{{"select-file", list}}}).dump());
    }
    resp->set_ok(true);
    return grpc::Status::OK;
  }

 private:
  std::string Msg() {
    std::lock_guard<std::mutex> lk(n_.mu_);
    return n_.msg_;
  }

  // The token, then the failing and silent modes.
  std::optional<grpc::Status> Gate(grpc::ServerContext* ctx) {
    // Checked first, so a wrong token gets UNAUTHENTICATED in every mode.
    if (!n_.Authorized(ctx)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token error");
    if (n_.mode_ == Mode::Failing) return grpc::Status(grpc::StatusCode::INTERNAL, "node failure");
    // Keeps the handler busy until the caller gives up or its deadline passes; watching down_ lets
    // Shutdown release it as well.
    if (n_.mode_ == Mode::Silent) {
      while (!ctx->IsCancelled() && !n_.down_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    return std::nullopt;
  }

  // Common body of the four commands. It collects the matching tasks under the lock, calls aria2
  // for them after releasing it, and answers with the affected ids.
  grpc::Status Command(const char* name, const char* aria2_method, grpc::ServerContext* ctx,
                       const service::CancelRequest* req, service::CancelResponse* resp) {
    n_.Record(name, ctx, *req);
    if (auto s = Gate(ctx)) return *s;
    if (n_.mode_ == Mode::Refusing) {
      resp->set_ok(false);
      resp->set_msg(Msg());
      return grpc::Status::OK;
    }
    std::vector<std::string> dids;
    std::vector<std::string> gids;
    std::optional<std::pair<std::vector<std::string>, bool>> answer;
    {
      std::lock_guard<std::mutex> lk(n_.mu_);
      answer = n_.answer_;
      for (auto& [did, t] : n_.tracked_) {
        // The uid must match in either case; all only lifts the test on did. With all set, uid "5"
        // selects each task of that user and none of another.
        if (t.uid != req->uid() || (!req->all() && did != req->did())) continue;
        dids.push_back(did);
        if (!t.gid.empty()) gids.push_back(t.gid);
        if (std::string(name) == "Rezhuancun") {
          // With both flags cleared, Report picks the task up again and, if aria2 still calls it
          // complete, runs Store once more.
          t.stored = false;
          t.done = false;
        }
      }
    }
    if (*aria2_method && !n_.o_.aria2_url.empty())
      for (const auto& g : gids) n_.Aria2(aria2_method, json::array({g}).dump());
    resp->set_ok(true);
    // A preset answer replaces only the ids and truedelete; the flags and aria2 have already been
    // acted on. Without one, truedelete keeps its default of false.
    if (answer) {
      for (const auto& d : answer->first) resp->add_dids(d);
      resp->set_truedelete(answer->second);
    } else {
      for (const auto& d : dids) resp->add_dids(d);
    }
    return grpc::Status::OK;
  }

  NodeStandin& n_;
};

// mode_ reads from o_ because o has been moved from; this relies on o_ being declared before
// mode_.
NodeStandin::NodeStandin(Options o) : o_(std::move(o)), mode_(o_.mode) {
  service_ = std::make_unique<Service>(*this);
  grpc::ServerBuilder b;
  // Port 0 lets the system choose; gRPC writes the chosen port to port_ during BuildAndStart, so
  // it is valid only afterwards.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  // The builder keeps a bare pointer, so service_ has to live as long as the server. It is
  // declared before server_ and therefore destroyed after it.
  b.RegisterService(service_.get());
  server_ = b.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("node stand-in did not start");
}

NodeStandin::~NodeStandin() { Shutdown(); }

void NodeStandin::Shutdown() {
  // The exchange makes a second call return at once, as when the destructor follows an explicit
  // Shutdown. Setting down_ before stopping the server also lets the waiting loops leave by
  // themselves.
  if (down_.exchange(true)) return;
  // Calls still open after two seconds are cancelled, which also wakes a handler blocked in Read;
  // Wait then returns once the handlers are finished.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

void NodeStandin::SetMsg(const std::string& msg) {
  std::lock_guard<std::mutex> lk(mu_);
  msg_ = msg;
}

void NodeStandin::SetAnswer(std::vector<std::string> dids, bool truedelete) {
  std::lock_guard<std::mutex> lk(mu_);
  answer_ = std::make_pair(std::move(dids), truedelete);
}

// Restarts from the first report. The totals in acks_ are kept, which is why progress is measured
// against a snapshot.
void NodeStandin::Script(std::vector<service::PingResponse> reports, int repeats) {
  std::lock_guard<std::mutex> lk(mu_);
  script_ = std::move(reports);
  script_at_ = 0;
  script_sent_ = 0;
  script_repeats_ = repeats;
  script_acks_at_start_.clear();
}

bool NodeStandin::ScriptDone() {
  std::lock_guard<std::mutex> lk(mu_);
  // script_at_ moves only on the writer's next pass, so the last report also counts as done once
  // its repeats are used up: with two reports and three repeats, at index 1 with 3 sent. An empty
  // script is done from the start.
  return script_at_ >= script_.size() ||
         (script_at_ + 1 == script_.size() && script_sent_ >= script_repeats_);
}

// A counter instead of a flag: each stream compares it with the value at its own start, so streams
// opened later are not affected.
void NodeStandin::EndStreams() { ++end_streams_; }

std::vector<NodeStandin::Call> NodeStandin::Calls() {
  // Returns a copy, so the test can walk it while handlers go on appending.
  std::lock_guard<std::mutex> lk(mu_);
  return calls_;
}
std::vector<service::PingRequest> NodeStandin::Pings() {
  std::lock_guard<std::mutex> lk(mu_);
  return pings_;
}
std::vector<std::string> NodeStandin::PingWire() {
  std::lock_guard<std::mutex> lk(mu_);
  return ping_wire_;
}
int NodeStandin::Acks(const std::string& gid) {
  std::lock_guard<std::mutex> lk(mu_);
  // Looks before indexing, since the subscript would add an entry for an unknown gid.
  return acks_.count(gid) ? acks_[gid] : 0;
}
int NodeStandin::StoredReports(const std::string& gid) {
  std::lock_guard<std::mutex> lk(mu_);
  return stored_reports_.count(gid) ? stored_reports_[gid] : 0;
}

bool NodeStandin::Authorized(const grpc::ServerContext* ctx) {
  auto md = ctx->client_metadata();
  auto it = md.find("token");
  // Metadata values are not zero-terminated, so the length has to be passed along. A missing token
  // counts as a refusal like a wrong one.
  const bool ok = it != md.end() && std::string(it->second.data(), it->second.size()) == o_.token;
  if (!ok) ++refused_;
  return ok;
}

void NodeStandin::Record(const char* method, const grpc::ServerContext* ctx, const google::protobuf::Message& req) {
  auto md = ctx->client_metadata();
  auto it = md.find("token");
  Call c{method, it == md.end() ? "" : std::string(it->second.data(), it->second.size()), req.SerializeAsString(),
         req.ShortDebugString()};
  std::lock_guard<std::mutex> lk(mu_);
  calls_.push_back(std::move(c));
}

// Sends one JSON-RPC request and returns the body whatever the HTTP status. A connection failure
// comes back as text with an error member, so callers test for "result" instead of catching.
std::string NodeStandin::Aria2(const std::string& method, const std::string& params_json) {
  json params = json::parse(params_json);
  // aria2 expects the secret as the first parameter, in front of the method's own; params_json
  // must therefore be an array.
  params.insert(params.begin(), "token:" + o_.aria2_secret);
  const std::string body = json{{"jsonrpc", "2.0"}, {"id", "n"}, {"method", method}, {"params", params}}.dump();
  try {
    Poco::URI u(o_.aria2_url);
    Poco::Net::HTTPClientSession s(u.getHost(), u.getPort());
    s.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, u.getPathEtc(), Poco::Net::HTTPMessage::HTTP_1_1);
    req.setContentType("application/json");
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    s.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::istream& in = s.receiveResponse(resp);
    std::string out;
    Poco::StreamCopier::copyToString(in, out);
    return out;
  } catch (const std::exception& e) {
    return std::string("{\"error\":\"") + e.what() + "\"}";
  }
}

// Puts the finished files where the drive keeps them and lists them, folders first.
void NodeStandin::Store(Tracked& t, const std::string& status_json) {
  const json st = json::parse(status_json, nullptr, false);
  const std::string dir = st.value("dir", "");
  json list = json::array();
  std::set<std::string> folders;
  std::unique_ptr<drive::s3::S3Client> s3;
  // For a local drive the pointer stays null, and the loop below uses that to choose between
  // copying and uploading.
  if (t.info.type() != "local")
    s3 = std::make_unique<drive::s3::S3Client>(drive::s3::S3Config{t.info.endpoint(), t.info.region(),
                                                                   t.info.accesskeyid(), t.info.accesskeysecret(),
                                                                   true, true});
  for (const auto& f : st.value("files", json::array())) {
    // aria2 sends its booleans as text, so this compares with "true".
    if (f.value("selected", "") != "true") continue;
    const std::string path = f.value("path", "");
    // The slash after dir matters: without it, folder d1 would also match files under d10.
    if (path.rfind(dir + "/", 0) != 0) continue;
    const std::string rel = path.substr(dir.size() + 1);
    std::string acc;
    size_t i = 0;
    // Walks the parent folders: for a/b/c.txt, acc becomes "a", then "a/b", and c.txt is left as
    // the name.
    for (size_t j; (j = rel.find('/', i)) != std::string::npos; i = j + 1) {
      acc += (acc.empty() ? "" : "/") + rel.substr(i, j - i);
      // A folder shared by several files is listed once, ahead of the first file inside it.
      if (!folders.insert(acc).second) continue;
      list.push_back({{"name", rel.substr(i, j - i)}, {"folder", "folder"}, {"object", ""}, {"filehash", ""},
                      {"size", 0}, {"path", dir + "/" + acc}});
    }
    const std::string name = rel.substr(i);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Read whole into memory, as both the hash and the upload need the full content.
    const std::string content = ss.str();
    std::string object;
    if (!s3) {
      // Local targets are grouped by uid, bucket keys by did. Storing again overwrites the local
      // copy.
      object = t.info.path() + "/" + t.uid + "/" + rel;
      fs::create_directories(fs::path(object).parent_path());
      fs::copy_file(path, object, fs::copy_options::overwrite_existing);
    } else {
      object = t.info.path() + "/node/" + t.did + "/" + rel;
      s3->PutObject(t.info.bucket(), object, drive::s3::Body::FromText(content));
    }
    list.push_back({{"name", name}, {"folder", "file"}, {"object", object}, {"filehash", Sha1(content)},
                    {"size", static_cast<int64_t>(content.size())}, {"path", path}});
  }
  // These three fields go into the caller's copy of the task; Report has to carry them over to
  // tracked_.
  t.filelist = list.dump();
  t.parent = dir;
  t.stored = true;
}

service::PingResponse NodeStandin::Report() {
  service::PingResponse r;
  r.set_online(online_);
  r.set_connect(connect_);
  r.set_aria2version(o_.version);
  // Works on copies, because the loop makes HTTP calls and moves files, which must not happen
  // under mu_.
  std::vector<Tracked> now;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [did, t] : tracked_)
      if (!t.done && !t.gid.empty()) now.push_back(t);
  }
  int active = 0;
  for (auto& t : now) {
    const json j = json::parse(Aria2("aria2.tellStatus", json::array({t.gid}).dump()), nullptr, false);
    // No usable answer leaves the task out of this report only; it stays tracked and is asked for
    // again next time.
    if (!j.contains("result")) continue;
    const json& st = j["result"];
    int type = 0;
    // A magnet or torrent link finishes as a small download that names its successor. The task
    // takes over the first new gid and is skipped this round, so the finished metadata is not
    // stored as the result.
    if (st.contains("followedBy") && !st["followedBy"].empty()) {
      std::lock_guard<std::mutex> lk(mu_);
      tracked_[t.did].gid = st["followedBy"][0].get<std::string>();
      continue;
    }
    const std::string word = st.value("status", "");
    static const std::map<std::string, std::string> codes = {{"waiting", "0"}, {"active", "1"}, {"paused", "2"},
                                                             {"error", "3"},   {"complete", "4"}, {"removed", "5"}};
    // A status word missing from the table is reported as "6".
    const std::string code = codes.count(word) ? codes.at(word) : "6";
    if (code == "1") ++active;
    if (code == "4" && !t.stored) {
      Store(t, st.dump());
      std::lock_guard<std::mutex> lk(mu_);
      // t is a copy, so the result is written back to the shared entry; otherwise the next Report
      // would store the files again.
      auto& kept = tracked_[t.did];
      kept.filelist = t.filelist;
      kept.parent = t.parent;
      kept.stored = true;
    }
    auto* d = r.add_download();
    d->set_did(t.did);
    d->set_driveid(t.driveid);
    // The uid must be decimal text within int range, or stoi throws.
    d->set_uid(std::stoi(t.uid));
    d->set_status(code);
    d->set_type(type);
    d->set_src(t.src);
    d->set_gid(st.value("gid", t.gid));
    // aria2 gives lengths as decimal text; stoll keeps sizes beyond 2 GiB intact.
    d->set_totalsize(std::stoll(st.value("totalLength", "0")));
    d->set_downloadedsize(std::stoll(st.value("completedLength", "0")));
    d->set_speed(std::stoi(st.value("downloadSpeed", "0")));
    d->set_parent(st.value("dir", ""));
    d->set_attrs(st.dump());
    d->set_error(st.value("errorMessage", ""));
    d->set_pfileid(t.pfileid);
    d->set_dst(t.dst);
    // Store has already run above, so the report that first shows status "4" can carry the file
    // list too.
    if (t.stored) {
      d->set_zcstatus(1);
      d->set_zcpersent(100);
      d->set_filelist(t.filelist);
      std::lock_guard<std::mutex> lk(mu_);
      ++stored_reports_[d->gid()];
    }
  }
  r.set_downloading(active);
  return r;
}

grpc::Status NodeStandin::PingLoop(grpc::ServerContext* ctx,
                                   grpc::ServerReaderWriter<service::PingResponse, service::PingRequest>* stream) {
  if (!Authorized(ctx)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token error");
  if (mode_ == Mode::Failing) return grpc::Status(grpc::StatusCode::INTERNAL, "node failure");
  if (mode_ == Mode::Silent) {
    while (!ctx->IsCancelled() && !down_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
  }
  ++streams_opened_;
  ++live_streams_;
  // Remembers the counter at the start; any later difference tells reader and writer that
  // EndStreams was called.
  const long ends = end_streams_;
  std::atomic<bool> stop{false};
  // Reports go out on a writer of their own; this handler reads heartbeats and acknowledgements.
  std::thread writer([&] {
    while (!stop && !ctx->IsCancelled() && !down_ && end_streams_ == ends) {
      service::PingResponse r;
      if (mode_ == Mode::Scripted) {
        // Held while a report is chosen and copied into r, but released before Write, which may
        // block.
        std::lock_guard<std::mutex> lk(mu_);
        r.set_online(online_);
        r.set_connect(connect_);
        r.set_aria2version(o_.version);
        if (script_at_ < script_.size()) {
          // Acknowledged since it was first sent, or sent often enough: the next one.
          bool acked = script_sent_ > 0 && script_[script_at_].download_size() > 0;
          // Every gid must have gained an acknowledgement since the first sending: with a snapshot
          // of 2, a count of 3 passes. A report without downloads cannot be acknowledged and goes
          // out the full number of times.
          for (const auto& d : script_[script_at_].download())
            if (acks_[d.gid()] <= script_acks_at_start_[d.gid()]) acked = false;
          if (acked || script_sent_ >= script_repeats_) {
            ++script_at_;
            script_sent_ = 0;
            script_acks_at_start_.clear();
          }
        }
        if (script_at_ < script_.size()) {
          // Replaces r entirely, including the health and version set above; those reach the
          // caller only once the script has run out.
          r = script_[script_at_];
          for (const auto& d : r.download()) {
            // Taken at the first sending only, so acknowledgements arriving between repeats still
            // count.
            if (script_sent_ == 0) script_acks_at_start_[d.gid()] = acks_[d.gid()];
            if (d.zcstatus() == 1) ++stored_reports_[d.gid()];
          }
          ++script_sent_;
        }
      } else {
        r = Report();
      }
      if (!stream->Write(r)) break;
      // The pause is cut into ten parts, 15 ms each at the default 150 ms, so a finished reader
      // does not wait a whole interval for the join.
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(o_.report_every / 10);
    }
  });
  service::PingRequest req;
  // Read returns false when the caller closes its side or the call is cancelled.
  while (end_streams_ == ends && !down_ && stream->Read(&req)) {
    std::lock_guard<std::mutex> lk(mu_);
    pings_.push_back(req);
    ping_wire_.push_back(req.SerializeAsString());
    // An empty gid is a heartbeat; one with a gid acknowledges that download.
    if (req.gid().empty()) continue;
    ++acks_[req.gid()];
    for (auto& [did, t] : tracked_)
      if (t.gid == req.gid()) t.done = true;
  }
  stop = true;
  // The writer uses stream, ctx and locals by reference, so it must have ended before this
  // function returns.
  writer.join();
  --live_streams_;
  return grpc::Status::OK;
}

}  // namespace dravo::test
