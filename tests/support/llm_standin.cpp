/*
 * Serves canned language-model answers over local HTTP, so that a client can be tried against
 * good, slow, broken and refused replies. The request's path picks the framing and the model name
 * in its JSON body picks the behaviour. A handler made for the request first records it, then
 * sends one JSON body or writes a stream piece by piece. Handlers share one Impl with the owning
 * object: its mutex guards the request list and the two flags, and its condition variable wakes
 * waiting streams. Shutdown must raise the stop flag before it stops the server.
 */
#include "support/llm_standin.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace dravo::test {

using nlohmann::json;

struct LlmStandin::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<StandinRequest> requests;
  // Both flags are guarded by mu and are never lowered, so a "held" stream that starts after
  // Release() passes at once.
  bool stopping = false;
  bool released = false;
  std::atomic<int> readers_left{0};
  std::atomic<long long> last_finished_ms{0};
  std::unique_ptr<Poco::Net::HTTPServer> server;
  int port = 0;

  // Waits `ms` unless the stand-in stops first; false when it stops.
  bool Pause(int ms) {
    std::unique_lock lock(mu);
    // wait_for gives the predicate's value, so this is true only when the full time passed without
    // a stop. Release() wakes this wait too, but the predicate is still false then and the wait
    // goes on for the time left.
    return !cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }
  // Waits for Release(); false when the stand-in stops first.
  bool Held() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return stopping || released; });
    return !stopping;
  }
};

namespace {

// Writes and flushes; false once the reader has gone.
bool Put(std::ostream& os, const std::string& s) {
  os << s;
  // The flush lets the reader see each piece as it is made and brings a failed write to light
  // here. The first write after a reader closes can still succeed, so its leaving may show only at
  // a later piece.
  os.flush();
  return static_cast<bool>(os);
}

// dump() escapes line breaks inside strings, so the payload stays on one "data:" line and the
// blank line ends the event.
std::string Sse(const json& j) { return "data: " + j.dump() + "\n\n"; }
std::string Line(const json& j) { return j.dump() + "\n"; }

enum class Kind { kChat, kResponses, kOllama };

// One answer piece in the framing of `kind`.
std::string Piece(Kind kind, const std::string& model, const std::string& text) {
  switch (kind) {
    case Kind::kChat:
      // The extra braces around the choice make "choices" an array of one object: the JSON library
      // reads a brace list as an object only when every element is a pair that starts with a
      // string.
      return Sse({{"model", model}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}});
    case Kind::kResponses:
      return "event: response.output_text.delta\n" + Sse({{"type", "response.output_text.delta"}, {"delta", text}});
    case Kind::kOllama:
      return Line({{"model", model}, {"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}});
  }
  return {};
}

// The closing events of an answer that ended by `reason`.
std::string Finish(Kind kind, const std::string& model, const std::string& reason) {
  switch (kind) {
    case Kind::kChat:
      // The usage comes in a chunk of its own with no choices. "[DONE]" is written by hand because
      // Sse() would put it in JSON quotes.
      return Sse({{"model", model}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}}}}) +
             Sse({{"model", model}, {"choices", json::array()}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 7}}}}) +
             "data: [DONE]\n\n";
    case Kind::kResponses:
      return Sse({{"type", "response.completed"},
                  {"response", {{"status", "completed"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}}}});
    case Kind::kOllama:
      return Line({{"model", model},
                   {"message", {{"role", "assistant"}, {"content", ""}}},
                   {"done", true},
                   {"done_reason", reason},
                   {"prompt_eval_count", 5},
                   {"eval_count", 7},
                   {"eval_duration", 900},
                   {"load_duration", 40}});
  }
  return {};
}

// The content of the newest message of a chat request, or the Responses interface's input text.
std::string Newest(const json& j) {
  if (!j.is_object()) return {};
  // An empty or non-array "messages" falls through to "input".
  if (auto m = j.find("messages"); m != j.end() && m->is_array() && !m->empty() && m->back().is_object())
    return m->back().value("content", "");
  if (auto in = j.find("input"); in != j.end()) {
    if (in->is_string()) return in->get<std::string>();
    if (in->is_array() && !in->empty() && in->back().is_object()) {
      const json& c = in->back().value("content", json());
      if (c.is_string()) return c.get<std::string>();
      // With content parts only the last one counts: [{"text":"a"},{"text":"b"}] gives "b".
      if (c.is_array() && !c.empty() && c.back().is_object()) return c.back().value("text", "");
    }
  }
  return {};
}

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(LlmStandin::Impl& s) : s_(s) {}

  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    StandinRequest in;
    in.method = req.getMethod();
    in.uri = req.getURI();
    in.authorization = req.get("Authorization", "");
    std::ostringstream body;
    Poco::StreamCopier::copyStream(req.stream(), body);
    in.body = body.str();
    {
      // Recorded before any reply is sent, so a test that holds an answer finds its request in
      // Requests(), 404s and redirects included. The lock covers the append alone; a stream must
      // not hold it while it runs.
      std::lock_guard lock(s_.mu);
      s_.requests.push_back(in);
    }
    // Without a '?' find() gives npos and substr() keeps the whole URI. The recorded uri keeps its
    // query.
    const std::string path = in.uri.substr(0, in.uri.find('?'));
    if (path == "/v1/models") return Json(resp, 200, {{"object", "list"}, {"data", {{{"id", "m-one"}, {"owned_by", "standin"}}, {{"id", "m-two"}, {"owned_by", "standin"}}}}});
    if (path == "/api/tags") return Json(resp, 200, {{"models", {{{"name", "llama3:latest"}, {"size", 1234}}}}});
    if (path == "/elsewhere") return Json(resp, 200, {{"error", "followed"}});
    Kind kind;
    if (path == "/v1/chat/completions") kind = Kind::kChat;
    else if (path == "/v1/responses") kind = Kind::kResponses;
    else if (path == "/api/chat") kind = Kind::kOllama;
    else return Json(resp, 404, {{"error", "no such path"}});

    // A body that is not JSON gives a discarded value instead of an exception. The model is then
    // empty, and the reader gets the default stream of one piece and a "stop" finish.
    json j = json::parse(in.body, nullptr, false);
    const std::string model = j.is_object() ? j.value("model", "") : "";
    if (model == "redirect") {
      resp.set("Location", "http://127.0.0.1:" + std::to_string(s_.port) + "/elsewhere");
      return Json(resp, 302, {{"moved", true}});
    }
    if (model == "denied") {
      return Json(resp, 401, {{"error", {{"message", "Incorrect API key provided: " + in.authorization}}}});
    }
    // Replies with a status or length of their own must return before send() below, which writes
    // the 200 headers. Only an explicit false counts; a request without "stream" is streamed.
    // contains() comes first because operator[] would add a missing key.
    if (j.is_object() && j.contains("stream") && j["stream"] == false) {
      return Json(resp, 200, {{"model", model},
                              {"choices", {{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", "整段回答"}, {"reasoning_content", "想过"}}},
                                            {"finish_reason", "stop"}}}},
                              {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}});
    }
    resp.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    resp.setContentType(kind == Kind::kOllama ? "application/x-ndjson" : "text/event-stream");
    resp.setChunkedTransferEncoding(true);
    std::ostream& os = resp.send();
    if (model == "echo") {
      Put(os, Piece(kind, model, Newest(j)));
      Put(os, Finish(kind, model, "stop"));
      return;
    }
    if (!Stream(os, kind, model)) s_.readers_left++;
    else
      s_.last_finished_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  }

 private:
  // False when the reader left.
  bool Stream(std::ostream& os, Kind kind, const std::string& model) {
    if (kind == Kind::kResponses && !Put(os, "event: response.created\n" + Sse({{"type", "response.created"}})))
      return false;
    if (model == "ok" || model == "length") {
      if (kind == Kind::kChat &&
          !Put(os, Sse({{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", "想一想"}}}}}}})))
        return false;
      if (kind == Kind::kResponses &&
          !Put(os, Sse({{"type", "response.reasoning_summary_text.delta"}, {"delta", "想一想"}})))
        return false;
      // The && chain stops at the first failed write, so nothing more is written to a reader that
      // has left.
      return Put(os, Piece(kind, model, "你好")) && Put(os, Piece(kind, model, "，世界")) &&
             Put(os, Finish(kind, model, model == "length" ? "length" : "stop"));
    }
    // "reasoning_content" is present but empty, so a reader that tests only for the key would miss
    // the "r" in "reasoning".
    if (model == "reason") {
      return Put(os, Sse({{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", ""}, {"reasoning", "r"}, {"content", "c"}}}}}}})) &&
             Put(os, Finish(kind, model, "stop"));
    }
    if (model.rfind("pieces:", 0) == 0) {
      int n = 0, ms = 0;
      // Numbers that are not found stay 0. "pieces:3:50" writes p0, p1 and p2 with two pauses of
      // 50 ms; "pieces:3" writes them without a pause.
      std::sscanf(model.c_str(), "pieces:%d:%d", &n, &ms);
      for (int i = 0; i < n; ++i) {
        if (i > 0 && ms > 0 && !s_.Pause(ms)) return true;
        if (!Put(os, Piece(kind, model, "p" + std::to_string(i) + " "))) return false;
      }
      return Put(os, Finish(kind, model, "stop"));
    }
    if (model == "trickle") {
      // An answer that stays open until its reader leaves, slow enough never to reach the
      // server's answer limit however long a busy browser takes to act on it.
      if (!Put(os, Piece(kind, model, std::string(1024, 'x')))) return false;
      for (;;) {
        // Waiting through Pause() lets a stop end the loop; the write after it is what notices
        // that the reader left.
        if (!s_.Pause(100)) return true;
        if (!Put(os, Piece(kind, model, "x"))) return false;
      }
    }
    if (model == "endless") {
      for (int i = 0;; ++i) {
        if (!Put(os, Piece(kind, model, std::string(1024, 'x')))) return false;
        // Without this pause the loop would never look at the stop flag while its reader stays.
        if (!s_.Pause(1)) return true;
      }
    }
    if (!Put(os, Piece(kind, model, "第一段"))) return false;
    if (model == "stall") {
      // Silent until the stand-in stops; the reader's own limit must end the wait first.
      s_.Pause(600000);
      // Written after a stop as well as after the full ten minutes. Nothing is written during the
      // silence, so a reader that left meanwhile is noticed only here.
      return Put(os, Finish(kind, model, "stop"));
    }
    if (model == "held") {
      if (!s_.Held()) return true;
      return Put(os, Piece(kind, model, "第二段")) && Put(os, Finish(kind, model, "stop"));
    }
    // Thrown after the headers and one piece are out, so no finish event follows.
    if (model == "cut") throw std::runtime_error("connection cut on purpose");
    // The framing is valid and only the payload is broken: the brace never closes.
    if (model == "garble") return Put(os, kind == Kind::kOllama ? "{not json\n" : "data: {not json\n\n");
    if (model == "bigline") {
      // Ten chunks of 1,048,576 bytes with no line end between them; the loop ends early once the
      // reader gives up.
      std::string chunk(1 << 20, 'y');
      for (int i = 0; i < 10; ++i)
        if (!Put(os, chunk)) return false;
      return Put(os, "\n\n");
    }
    if (model == "failed") return Put(os, Sse({{"type", "response.failed"}, {"response", {{"status", "failed"}}}}));
    return Put(os, Finish(kind, model, "stop"));
  }

  static void Json(Poco::Net::HTTPServerResponse& resp, int status, const json& body) {
    const std::string text = body.dump();
    resp.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    resp.setContentType("application/json");
    // The length is in bytes, as UTF-8 text needs, and has to be set before send() writes the
    // headers.
    resp.setContentLength64(text.size());
    resp.send() << text;
  }

  LlmStandin::Impl& s_;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(LlmStandin::Impl& s) : s_(s) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    // The server takes ownership and deletes the handler after its request.
    return new Handler(s_);
  }

 private:
  LlmStandin::Impl& s_;
};

}  // namespace

LlmStandin::LlmStandin(int threads) : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which is read back from the bound socket before the
  // server starts.
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 512);
  impl_->port = socket.address().port();
  auto* params = new Poco::Net::HTTPServerParams;
  // A stream keeps its thread until it ends, so with 16 threads a seventeenth open stream waits in
  // the queue.
  params->setMaxThreads(threads);
  params->setMaxQueued(1024);
  // An idle kept-alive connection would go on holding one of those threads.
  params->setKeepAlive(false);
  impl_->server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*impl_), socket, params);
  impl_->server->start();
}

// The flag and the wake-up come before stopAll(), or a handler in Pause() or Held() would sleep
// on; "stall" could do so for ten minutes. The true asks the server to abort requests still being
// served.
LlmStandin::~LlmStandin() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stopAll(true);
}

int LlmStandin::port() const { return impl_->port; }
std::string LlmStandin::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Gives a copy made under the lock, so the caller can walk it while new requests arrive.
std::vector<StandinRequest> LlmStandin::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void LlmStandin::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void LlmStandin::Release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

int LlmStandin::ReadersLeft() const { return impl_->readers_left.load(); }

long long LlmStandin::LastFinishedMs() const { return impl_->last_finished_ms.load(); }

}  // namespace dravo::test
