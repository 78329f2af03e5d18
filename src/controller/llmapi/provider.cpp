/*
 * Talks to language-model services over HTTP, in the OpenAI and Ollama dialects, and turns their
 * answers into ChatResponse pieces for the caller's callback. NewHandler() picks the client by
 * provider type; the client builds the JSON body and sends it through Transport, and streamed
 * bytes then pass through a FrameReader that cuts them into events or lines. A caller that has
 * gone, or a callback returning false, aborts the transfer and ends the chat without error; a
 * stream that stops short otherwise is a ProviderError. Limits() supplies the bounds on time and
 * size.
 */
#include "controller/llmapi/provider.h"

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "drive/request/request.h"
#include "log/logger.h"

namespace dravo::controller::llmapi {

namespace {

using nlohmann::json;
namespace req = drive::request;

// The last character (not byte) of a UTF-8 text, as its byte length from the end; 0 when empty.
std::size_t LastCharBytes(const std::string& s) {
  if (s.empty()) return 0;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte: for a text ending in a
  // three-byte character the result is 3, for one ending in "/" it is 1.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return s.size() - i;
}

bool EndsWith(const std::string& s, char c) { return !s.empty() && s.back() == c; }

// At most `n` characters of a UTF-8 text.
std::string CutChars(const std::string& s, std::size_t n) {
  std::size_t chars = 0, i = 0;
  // Each round takes a lead byte and its continuation bytes, so the cut falls between characters.
  // "aéb" with n = 2 stops at i = 3, after 1 + 2 bytes.
  while (i < s.size() && chars < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return s.substr(0, i);
}

// The text a service gives with a failure: its error object's message when it sends one, the
// raw text otherwise; the key (should the service echo it) masked, cut to 200 characters.
std::string ServiceErrorText(const std::string& body, const std::string& key) {
  std::string text = body;
  // Parsed without exceptions: a body that is no JSON, such as an HTML error page or one cut
  // short, stays as raw text.
  json j = json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    const json& e = j["error"];
    if (e.is_string()) text = e.get<std::string>();
    else if (e.is_object() && e.contains("message") && e["message"].is_string()) text = e["message"].get<std::string>();
  }
  // Masked before the cut below; the other way round, a key lying across the 200th character would
  // leave its first part unmasked.
  if (!key.empty()) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) text.replace(at, key.size(), "***");
  }
  return CutChars(text, 200);
}

// Missing, null or of another type all read as "", so an unexpected field in an answer does not
// break the stream.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Like Text(): anything but a whole number, 3.0 included, counts as 0.
int64_t Int(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

void SetSampling(json& body, const models::LLmModelOptions& o) {
  // A value is sent only when switched on and not zero; left out, the service applies its own
  // default.
  if (o.enable_temperature && o.temperature != 0) body["temperature"] = o.temperature;
  if (o.enable_top_p && o.top_p != 0) body["top_p"] = o.top_p;
}

// One request of a client with its bounds; the answer bytes go to `sink` as they come.
class Transport {
 public:
  Transport(const models::LLmProviders& p, std::string base, std::string key)
      : provider_(p.name), base_(std::move(base)), key_(std::move(key)) {}

  // Sends and checks the status; throws ProviderError. `gone` may be empty.
  req::Response Send(const std::string& method, const std::string& path, const std::string& body,
                     const std::function<bool()>& gone) {
    const StreamLimits& lim = Limits();
    req::HeaderMap headers;
    // An empty body marks a GET here, so no content type is claimed for it.
    if (!body.empty()) headers["Content-Type"] = {"application/json"};
    headers["Accept"] = {"application/json, text/event-stream"};
    // An empty key sends no header at all, which is how Ollama goes without one.
    if (!key_.empty()) headers["Authorization"] = {"Bearer " + key_};
    // Redirects are not followed, so a 302 arrives at the status check below and becomes an error
    // instead of carrying the request to another address.
    std::vector<req::Option> opts = {req::WithTimeout(lim.total), req::WithIdleTimeout(lim.idle),
                                     req::WithHeader(headers), req::WithFollowRedirects(false)};
    if (gone) opts.push_back(req::WithAbortWhen(gone));
    auto client = req::NewClient();
    // `base_` comes from ParseApiPath() and the slash is added here: "host/v1" and "models" make
    // "host/v1/models".
    req::Response r = client->Request(method, base_ + "/" + path, body.empty() ? req::Body() : req::Body(body), opts);
    if (r.Err()) throw ProviderError(provider_ + ": " + r.Err()->what());
    if (r.StatusCode() < 200 || r.StatusCode() > 299) {
      std::string text;
      try {
        r.WriteTo([&](const char* p, std::size_t n) {
          // Takes only what still fits in 4096 bytes: with 4000 held, a chunk of 500 adds 96. The
          // throw that follows is just the way to stop the transfer, and is swallowed below.
          text.append(p, std::min(n, std::size_t{4096} - std::min(text.size(), std::size_t{4096})));
          if (text.size() >= 4096) throw ProviderError("enough");
        });
      } catch (const std::exception&) {
      }
      // Reached even if reading the error body broke off; whatever text arrived is still reported
      // with the status.
      throw ProviderError(provider_ + ": status " + std::to_string(r.StatusCode()) + ": " + ServiceErrorText(text, key_));
    }
    return r;
  }

  // Streams the answer through `reader`; a browser that left ends it without error.
  void Stream(req::Response& r, FrameReader& reader, const std::function<bool()>& gone) {
    try {
      r.WriteTo([&](const char* p, std::size_t n) { reader.Feed(p, n); });
      // Inside the try because Finish() can emit a last frame, and the callback may throw on it.
      reader.Finish();
    } catch (const ProviderError&) {
      // An aborted transfer also surfaces as an exception, so `gone` is asked before the error is
      // passed on.
      if (gone && gone()) return;
      throw;
    } catch (const std::exception& e) {
      if (gone && gone()) return;
      // Errors of other kinds, a JSON type error in the callback for example, are given the
      // provider's name and the one type callers expect.
      throw ProviderError(provider_ + ": " + e.what());
    }
  }

  // The whole answer, bounded by the answer limit.
  std::string ReadAll(req::Response& r, const std::function<bool()>& gone) {
    std::string out;
    try {
      r.WriteTo([&](const char* p, std::size_t n) {
        // Checked before appending, so the text held does not exceed the limit by even one chunk.
        if (out.size() + n > Limits().answer) throw ProviderError(provider_ + ": answer too long");
        out.append(p, n);
      });
    } catch (const ProviderError&) {
      throw;
    } catch (const std::exception& e) {
      // The empty text returned here is not an answer; callers passing `gone` must ask it again
      // before they parse.
      if (gone && gone()) return {};
      throw ProviderError(provider_ + ": " + e.what());
    }
    return out;
  }

  const std::string& provider() const { return provider_; }

 private:
  std::string provider_;
  std::string base_;
  std::string key_;
};

// Counts answer bytes against the limit.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::string provider) : provider_(std::move(provider)) {}
  void Add(const ChatResponse& piece) {
    // Counts bytes, not characters, and thinking as much as content. Reaching the limit exactly is
    // allowed.
    used_ += piece.message.content.size() + piece.message.thinking.size();
    if (used_ > Limits().answer) throw ProviderError(provider_ + ": answer too long");
  }

 private:
  std::string provider_;
  std::size_t used_ = 0;
};

json ParseFrame(const std::string& provider, const std::string& data) {
  json j = json::parse(data, nullptr, false);
  // Also catches text that is no JSON at all, since a discarded value is no object.
  if (!j.is_object()) throw ProviderError(provider + ": a stream event is not a JSON object");
  return j;
}

// Serves both OpenAI dialects: chat completions, streamed or whole, and the responses interface
// when the provider's type is "openai-response".
class OpenaiClient final : public Handler {
 public:
  explicit OpenaiClient(const models::LLmProviders& p)
      : provider_(p), transport_(p, ParseApiPath(p), p.apikey), responses_(p.type == "openai-response") {}

  void Chat(const ChatCall& call, int64_t, const std::string& system, const models::LLmModels& model,
            const models::LLmModelOptions& options, const std::vector<models::LLmMessageBlocks>& history,
            const ChatResponseFunc& fn) override {
    if (responses_) return Responses(call, system, model, options, history, fn);
    json messages = json::array();
    if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
    for (const auto& b : history) {
      const std::string content = b.content.value_or("");
      // Blocks with other roles are left out of the conversation.
      if (b.role == "user") {
        messages.push_back({{"role", "user"}, {"content", content}});
      } else if (b.role == "assistant") {
        // Earlier reasoning is folded into the text: reasoning "r" and content "c" become
        // "<think>r</think>", a line break and "c".
        const std::string reasoning = b.reasoning_content.value_or("");
        messages.push_back({{"role", "assistant"},
                            {"content", reasoning.empty() ? content : "<think>" + reasoning + "</think>\n" + content}});
      }
    }
    json body = {{"model", model.name}, {"messages", messages}};
    SetSampling(body, options);
    // Zero is left out rather than sent. Unlike the temperature, these two have no switch of their
    // own.
    if (options.frequency_penalty != 0) body["frequency_penalty"] = options.frequency_penalty;
    if (options.presence_penalty != 0) body["presence_penalty"] = options.presence_penalty;
    // The model's setting decides; any value but 1 asks for the whole answer at once and goes to
    // Whole().
    const bool stream = model.textdelta == 1;
    body["stream"] = stream;
    if (stream) body["stream_options"] = {{"include_usage", true}};
    // Declared before the request, whose transfer polls it until it ends.
    bool stopped = false;
    // `call.gone` may be empty, hence the test before the call. `stopped` is captured by
    // reference, so the frame callback can end the transfer by setting it.
    const std::function<bool()> abort = [&] { return stopped || (call.gone && call.gone()); };
    req::Response r = transport_.Send("POST", "chat/completions", body.dump(), abort);
    if (!stream) return Whole(r, call, fn);

    const std::string& name = transport_.provider();
    AnswerBudget budget(name);
    bool finished = false, ended = false;
    FrameReader reader(FrameReader::Mode::kEvents, Limits().event, [&](const FrameReader::Frame& f) {
      // One chunk can hold several frames, so more may come after the end or a stop; they must not
      // reach `fn`.
      if (stopped || ended) return;
      // The end marker is not JSON and has to be caught before ParseFrame() would reject it.
      if (f.data == "[DONE]") {
        ended = true;
        return;
      }
      json j = ParseFrame(name, f.data);
      // A service can fail after it has already answered with status 200; the error then arrives
      // as an event.
      if (j.contains("error")) throw ProviderError(name + ": " + ServiceErrorText(f.data, provider_.apikey));
      auto choices = j.find("choices");
      // An event without choices carries no text and is passed over.
      if (choices == j.end() || !choices->is_array() || choices->empty()) return;
      const json& choice = (*choices)[0];
      ChatResponse piece;
      piece.model = Text(j, "model");
      if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
        piece.message.content = Text(*d, "content");
        // Services use one of two names for the reasoning text; the first wins when present.
        if (d->contains("reasoning_content")) piece.message.thinking = Text(*d, "reasoning_content");
        else piece.message.thinking = Text(*d, "reasoning");
      }
      piece.done_reason = Text(choice, "finish_reason");
      // Only "stop" marks the piece done, but any reason counts as a proper end: "length" leaves
      // `done` false and still sets `finished`, so a truncated answer is not reported as a broken
      // stream.
      piece.done = piece.done_reason == "stop";
      if (!piece.done_reason.empty()) finished = true;
      if (auto u = j.find("usage"); u != j.end() && u->is_object()) {
        piece.prompt_eval_count = Int(*u, "prompt_tokens");
        piece.eval_count = Int(*u, "completion_tokens");
      }
      // Before `fn`, so the piece that breaks the limit is not delivered.
      budget.Add(piece);
      if (!fn(piece)) stopped = true;
    });
    transport_.Stream(r, reader, abort);
    // Asked first: a stopped stream has no end marker either, and must not be taken for a broken
    // one.
    if (abort()) return;
    if (!ended && !finished) throw ProviderError(name + ": the stream ended before the answer did");
  }

  std::vector<drive::response::Object> List() override {
    req::Response r = transport_.Send("GET", "models", "", {});
    json j = json::parse(transport_.ReadAll(r, {}), nullptr, false);
    std::vector<drive::response::Object> out;
    if (!j.is_object() || !j.contains("data") || !j["data"].is_array())
      throw ProviderError(transport_.provider() + ": the model catalogue does not parse");
    for (const auto& m : j["data"]) {
      if (!m.is_object()) continue;
      drive::response::Object o;
      o.Name = Text(m, "id");
      o.Source = Text(m, "owned_by");
      // The id is what a later request has to name, so entries without one are dropped.
      if (!o.Name.empty()) out.push_back(std::move(o));
    }
    return out;
  }

 private:
  // A model asked without streaming: its answer goes on as one piece, marked done.
  void Whole(req::Response& r, const ChatCall& call, const ChatResponseFunc& fn) {
    const std::string& name = transport_.provider();
    std::string text = transport_.ReadAll(r, call.gone);
    // ReadAll() gives "" when the caller has left, which would fail the parse below as a false
    // error.
    if (call.gone && call.gone()) return;
    json j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("choices") || !j["choices"].is_array() || j["choices"].empty() ||
        !j["choices"][0].is_object())
      throw ProviderError(name + ": the answer does not parse");
    const json& choice = j["choices"][0];
    ChatResponse piece;
    piece.model = Text(j, "model");
    if (auto m = choice.find("message"); m != choice.end() && m->is_object()) {
      piece.message.content = Text(*m, "content");
      if (m->contains("reasoning_content")) piece.message.thinking = Text(*m, "reasoning_content");
      else piece.message.thinking = Text(*m, "reasoning");
    }
    piece.done = true;
    piece.done_reason = Text(choice, "finish_reason");
    // The answer is complete even when the service gives no reason, so the usual one is filled in.
    if (piece.done_reason.empty()) piece.done_reason = "stop";
    if (auto u = j.find("usage"); u != j.end() && u->is_object()) {
      piece.prompt_eval_count = Int(*u, "prompt_tokens");
      piece.eval_count = Int(*u, "completion_tokens");
    }
    // The result is ignored, as there is nothing further to stop.
    fn(piece);
  }

  void Responses(const ChatCall& call, const std::string& system, const models::LLmModels& model,
                 const models::LLmModelOptions& options, const std::vector<models::LLmMessageBlocks>& history,
                 const ChatResponseFunc& fn) {
    const std::string& name = transport_.provider();
    // `history.back()` below needs at least one block.
    if (history.empty()) throw ProviderError(name + ": no question to send");
    // Only the last block is sent as the question; earlier turns do not go along in this dialect.
    json body = {{"model", model.name}, {"input", history.back().content.value_or("")}, {"stream", true}};
    if (!system.empty()) body["instructions"] = system;
    SetSampling(body, options);
    bool stopped = false;
    const std::function<bool()> abort = [&] { return stopped || (call.gone && call.gone()); };
    req::Response r = transport_.Send("POST", "responses", body.dump(), abort);
    AnswerBudget budget(name);
    bool completed = false;
    FrameReader reader(FrameReader::Mode::kEvents, Limits().event, [&](const FrameReader::Frame& f) {
      if (stopped || completed) return;
      json j = ParseFrame(name, f.data);
      std::string type = Text(j, "type");
      // The type normally stands in the data; the stream's own event name serves when it does not.
      if (type.empty()) type = f.event;
      ChatResponse piece;
      if (type == "response.output_text.delta") {
        piece.message.content = Text(j, "delta");
      } else if (type == "response.reasoning_summary_text.delta") {
        piece.message.thinking = Text(j, "delta");
      } else if (type == "response.completed") {
        // Only this event proves the answer whole. Its text came with the deltas before, so the
        // piece carries just the token counts.
        piece.done = true;
        piece.done_reason = "complete";
        if (auto resp = j.find("response"); resp != j.end() && resp->is_object()) {
          if (auto u = resp->find("usage"); u != resp->end() && u->is_object()) {
            piece.prompt_eval_count = Int(*u, "input_tokens");
            piece.eval_count = Int(*u, "output_tokens");
          }
        }
        completed = true;
      } else if (type == "response.failed" || type == "response.incomplete" || type == "error") {
        throw ProviderError(name + ": " + type);
      }
      // Event types not named above arrive here as empty pieces and are still passed to `fn`,
      // which can use them to stop.
      budget.Add(piece);
      if (!fn(piece)) stopped = true;
    });
    transport_.Stream(r, reader, abort);
    if (abort()) return;
    if (!completed) throw ProviderError(name + ": the stream ended before the answer did");
  }

  models::LLmProviders provider_;
  Transport transport_;
  bool responses_;
};

// Ollama differs in framing and end: it sends one JSON object per line, and the last one has
// "done" set to true.
class Ollama final : public Handler {
 public:
  // No key is ever sent to an Ollama service.
  explicit Ollama(const models::LLmProviders& p) : transport_(p, ParseApiPath(p), "") {}

  void Chat(const ChatCall& call, int64_t, const std::string& system, const models::LLmModels& model,
            const models::LLmModelOptions&, const std::vector<models::LLmMessageBlocks>& history,
            const ChatResponseFunc& fn) override {
    json messages = json::array();
    if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
    // Roles are passed on as stored, and the model options parameter is not used.
    for (const auto& b : history) messages.push_back({{"role", b.role}, {"content", b.content.value_or("")}});
    json body = {{"model", model.name}, {"messages", messages}, {"stream", true}};
    bool stopped = false;
    const std::function<bool()> abort = [&] { return stopped || (call.gone && call.gone()); };
    req::Response r = transport_.Send("POST", "api/chat", body.dump(), abort);
    const std::string& name = transport_.provider();
    AnswerBudget budget(name);
    bool done = false;
    FrameReader reader(FrameReader::Mode::kLines, Limits().event, [&](const FrameReader::Frame& f) {
      if (stopped || done) return;
      json j = ParseFrame(name, f.data);
      // The key given for masking is empty because this client holds none.
      if (j.contains("error")) throw ProviderError(name + ": " + ServiceErrorText(f.data, ""));
      ChatResponse piece;
      piece.model = Text(j, "model");
      if (auto m = j.find("message"); m != j.end() && m->is_object()) {
        piece.message.role = Text(*m, "role");
        piece.message.content = Text(*m, "content");
        piece.message.thinking = Text(*m, "thinking");
      }
      // A missing "done" counts as false; one that is no boolean throws, and Stream() turns that
      // into a ProviderError.
      piece.done = j.value("done", false);
      piece.done_reason = Text(j, "done_reason");
      piece.total_duration = Int(j, "total_duration");
      piece.load_duration = Int(j, "load_duration");
      piece.prompt_eval_count = Int(j, "prompt_eval_count");
      piece.prompt_eval_duration = Int(j, "prompt_eval_duration");
      piece.eval_count = Int(j, "eval_count");
      piece.eval_duration = Int(j, "eval_duration");
      // Set before the budget and `fn`, so it holds whatever they do, and later lines are ignored.
      done = piece.done;
      budget.Add(piece);
      if (!fn(piece)) stopped = true;
    });
    transport_.Stream(r, reader, abort);
    if (abort()) return;
    if (!done) throw ProviderError(name + ": the stream ended before the answer did");
  }

  std::vector<drive::response::Object> List() override {
    req::Response r = transport_.Send("GET", "api/tags", "", {});
    json j = json::parse(transport_.ReadAll(r, {}), nullptr, false);
    if (!j.is_object() || !j.contains("models") || !j["models"].is_array())
      throw ProviderError(transport_.provider() + ": the model catalogue does not parse");
    std::vector<drive::response::Object> out;
    for (const auto& m : j["models"]) {
      if (!m.is_object()) continue;
      drive::response::Object o;
      o.Name = Text(m, "name");
      // The entry's "model" stands in when it has no "name".
      if (o.Name.empty()) o.Name = Text(m, "model");
      // A negative or fractional size is passed over and the object's default stays.
      if (auto s = m.find("size"); s != m.end() && s->is_number_unsigned()) o.Size = s->get<std::uint64_t>();
      if (!o.Name.empty()) out.push_back(std::move(o));
    }
    return out;
  }

 private:
  Transport transport_;
};

StreamLimits LoadLimits() {
  StreamLimits lim;
  // Four numbers separated by commas: idle and total time in milliseconds, then answer and event
  // size in bytes. "30000,,5000000" sets the idle time and the answer size; the empty second part
  // reads as 0 and the fourth is absent, so both keep their defaults.
  const char* env = std::getenv("DRAVO_LLM_LIMITS");
  if (!env || !*env) return lim;
  std::istringstream in(env);
  std::string part;
  long long v[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4 && std::getline(in, part, ','); ++i) v[i] = std::atoll(part.c_str());
  // Zero, negative numbers and text that is no number leave the default, so no limit can be
  // switched off this way.
  if (v[0] > 0) lim.idle = std::chrono::milliseconds(v[0]);
  if (v[1] > 0) lim.total = std::chrono::milliseconds(v[1]);
  if (v[2] > 0) lim.answer = static_cast<std::size_t>(v[2]);
  if (v[3] > 0) lim.event = static_cast<std::size_t>(v[3]);
  return lim;
}

}  // namespace

const StreamLimits& Limits() {
  // Read once, at the first call; a later change to the environment has no effect until a restart.
  static const StreamLimits lim = LoadLimits();
  return lim;
}

std::string ParseApiPath(const models::LLmProviders& p) {
  std::string a = p.apipath;
  bool final = false;
  // A trailing "#" says that the path is meant as written, so no "/v1" is added.
  if (EndsWith(a, '#')) {
    a.pop_back();
    final = true;
  }
  if (p.type == "openai" || p.type == "openai-response") {
    if (final || EndsWith(a, '/')) {
      // Send() puts its own slash before the path, so the trailing one goes: "host/v3/" and
      // "host/v3/#" both give "host/v3", while plain "host" gives "host/v1" below.
      a.erase(a.size() - LastCharBytes(a));
      return a;
    }
    return a + "/v1";
  }
  if (p.type == "ollama") {
    if (EndsWith(a, '/')) a.pop_back();
    return a;
  }
  return a;
}

std::unique_ptr<Handler> NewHandler(const models::LLmProviders& provider) {
  if (provider.type == "ollama") return std::make_unique<Ollama>(provider);
  if (provider.type == "openai" || provider.type == "openai-response") return std::make_unique<OpenaiClient>(provider);
  // An unknown type yields no handler, so the caller must test the pointer before use.
  return nullptr;
}

FrameReader::FrameReader(Mode mode, std::size_t max, std::function<void(const Frame&)> emit)
    : mode_(mode), max_(max), emit_(std::move(emit)) {}

// Chunks may end anywhere, even within a line; `partial_` carries the rest over. "da" followed by
// "ta: x" and a line break reaches Line() once, as "data: x".
void FrameReader::Feed(const char* data, std::size_t n) {
  std::string_view in(data, n);
  while (!in.empty()) {
    std::size_t nl = in.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(in);
      // Checked while the line is still open; otherwise a service that sends no line break could
      // fill the memory.
      if (partial_.size() > max_) throw ProviderError("a stream line is too long");
      return;
    }
    partial_.append(in.substr(0, nl));
    in.remove_prefix(nl + 1);
    if (partial_.size() > max_) throw ProviderError("a stream line is too long");
    std::string line = std::move(partial_);
    // A moved-from string has no defined content, so it is emptied explicitly before the next line
    // is gathered.
    partial_.clear();
    // Lines may end in CR LF; with the CR left on, a blank line would not be seen as the end of an
    // event.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Line(line);
  }
}

void FrameReader::Finish() {
  // The last line may come without a line break and would otherwise be lost.
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    Line(line);
  }
  // Plays the blank line that ends an event, so a last event is emitted even if the service closed
  // without one.
  if (mode_ == Mode::kEvents) Line("");
}

void FrameReader::Line(std::string_view line) {
  if (mode_ == Mode::kLines) {
    // Blank lines between JSON objects are not frames and would fail to parse.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    emit_(Frame{{}, std::string(line)});
    return;
  }
  if (line.empty()) {
    // A flag rather than a test for empty text, as a lone "data:" line is an event too, with empty
    // data.
    if (has_data_) {
      Frame f = std::move(pending_);
      // Reset before emitting, so that nothing of this event is left for the next, even if the
      // callback throws.
      pending_ = Frame{};
      has_data_ = false;
      emit_(f);
    } else {
      // An event name without data is dropped, or it would stick to the next event.
      pending_.event.clear();
    }
    return;
  }
  // A line starting with a colon is a comment in this format, often sent just to keep the
  // connection alive.
  if (line.front() == ':') return;
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Just one space belongs to the separator: "data: x" and "data:x" both give "x", and further
    // spaces are content.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Several data lines form one text joined by line breaks, with none after the last.
    if (has_data_) pending_.data.push_back('\n');
    pending_.data.append(value);
    has_data_ = true;
    // The check per line does not bound an event made of many short lines, so the joined text is
    // measured as well.
    if (pending_.data.size() > max_) throw ProviderError("a stream event is too long");
  } else if (field == "event") {
    pending_.event = std::string(value);
  }
}

}  // namespace dravo::controller::llmapi
