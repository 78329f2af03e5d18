#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "drive/response/response.h"
#include "models/llm.h"

// The provider port: one client per kind of language-model interface, each turning a system
// prompt, a history and options into one streamed request and handing every piece of the answer
// to a callback as it arrives.
namespace dravo::controller::llmapi {

struct ChatMessage {
  std::string role;
  std::string content;
  std::string thinking;
};

// One piece of an answer, whatever the service's own framing.
struct ChatResponse {
  std::string model;
  ChatMessage message;
  bool done = false;
  std::string done_reason;
  int64_t total_duration = 0;
  int64_t load_duration = 0;
  int64_t prompt_eval_count = 0;
  int64_t prompt_eval_duration = 0;
  int64_t eval_count = 0;
  int64_t eval_duration = 0;
};

// Called once per piece, in arrival order, on the thread that called Chat. False means the
// piece could not be passed on (the browser left); the client then stops reading.
using ChatResponseFunc = std::function<bool(const ChatResponse&)>;

// A failed request or stream. what() is safe to log: the provider, the status and at most 200
// characters of the service's error text, never the key, a header or any conversation text.
class ProviderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one answer may cost before the service's stream is closed.
struct StreamLimits {
  std::chrono::milliseconds idle{120000};       // without a byte from the service
  std::chrono::milliseconds total{15 * 60000};  // the whole request
  std::size_t answer = 8u << 20;                // answer and reasoning text together
  std::size_t event = 1u << 20;                 // one event or line of the service
};
// The limits in force: the defaults above, or DRAVO_LLM_LIMITS="idle_ms,total_ms,answer,event"
// (operators and tests tighten them there).
const StreamLimits& Limits();

// What a client needs of the request it serves.
struct ChatCall {
  // True once the browser has left: every client then stops within a second.
  std::function<bool()> gone;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Asks `model` with `system` (may be empty) and `history` (oldest first, the question last)
  // and hands each piece to `fn`. Returns after the stream ended; throws ProviderError when the
  // request or the stream failed. A browser that left ends it quietly.
  virtual void Chat(const ChatCall& call, int64_t topicid, const std::string& system, const models::LLmModels& model,
                    const models::LLmModelOptions& options, const std::vector<models::LLmMessageBlocks>& history,
                    const ChatResponseFunc& fn) = 0;
  // Not used by the assistant; answers at once.
  virtual void Generate(const models::LLmAssistant&, const models::LLmModels&, const models::LLmModelOptions&,
                        const std::vector<models::LLmMessageBlocks>&, const ChatResponseFunc&) {}
  // The service's model catalogue (Name: the model's name at the service). Throws ProviderError.
  virtual std::vector<drive::response::Object> List() = 0;
};

// The base URL of a provider from its `apipath` and `type`.
std::string ParseApiPath(const models::LLmProviders& provider);

// The client for the provider's type ("ollama", "openai", "openai-response"); nullptr for any
// other type.
std::unique_ptr<Handler> NewHandler(const models::LLmProviders& provider);

// The framing of streamed answers: server-sent events or one JSON object per line. Bytes are fed
// as they arrive; each complete event (its data lines joined by "\n") or line goes to `emit`.
// A line or event longer than `max` throws ProviderError.
class FrameReader {
 public:
  enum class Mode { kEvents, kLines };
  struct Frame {
    std::string event;  // the "event:" name (events only)
    std::string data;
  };
  FrameReader(Mode mode, std::size_t max, std::function<void(const Frame&)> emit);
  void Feed(const char* data, std::size_t n);
  // The end of the stream: a last line without its line end, or an event without its blank
  // line, still counts.
  void Finish();

 private:
  void Line(std::string_view line);
  Mode mode_;
  std::size_t max_;
  std::function<void(const Frame&)> emit_;
  std::string partial_;
  Frame pending_;
  bool has_data_ = false;
};

}  // namespace dravo::controller::llmapi
