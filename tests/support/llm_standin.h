#pragma once

#include <memory>
#include <string>
#include <vector>

// A stand-in for language-model services on 127.0.0.1 and a free port. It speaks chat completions
// ("/v1/chat/completions", server-sent events with deltas, a usage chunk without choices and
// "[DONE]"), the Responses interface ("/v1/responses") and Ollama's chat ("/api/chat", one JSON
// object per line with `done`), and serves the catalogues "/v1/models" and "/api/tags".
//
// The request's model name picks the behaviour:
//   "ok"              two answer pieces (reasoning first on chat completions), finish "stop"
//   "length"          the same, finished by "length"
//   "reason"          a delta with an empty "reasoning_content" beside "reasoning"
//   "pieces:N:MS"     N pieces "pI " (I from 0), MS milliseconds apart
//   "endless"         pieces of 1 KiB every millisecond until the reader leaves
//   "held"            one piece, then nothing until Release() (or the stand-in stops), then the end
//   "stall"           one piece, then silence until the reader leaves or the stand-in stops
//   "cut"             one piece, then the connection breaks mid-body
//   "garble"          one piece, then an event that is not JSON
//   "bigline"         one piece, then 10 MiB without a line end
//   "failed"          (Responses) one piece, then "response.failed"
//   "redirect"        302 to "/elsewhere" (which records a request when followed)
//   "denied"          401 whose error text echoes the Authorization header
//   "echo"            one piece holding the newest message's content as sent, finish "stop"
// A request with "stream": false gets the whole answer of "ok" as one JSON object.
namespace dravo::test {

struct StandinRequest {
  std::string method;
  std::string uri;
  std::string authorization;
  std::string body;
};

class LlmStandin {
 public:
  explicit LlmStandin(int threads = 16);
  ~LlmStandin();
  LlmStandin(const LlmStandin&) = delete;
  LlmStandin& operator=(const LlmStandin&) = delete;

  int port() const;
  std::string base() const;  // "http://127.0.0.1:<port>"
  // Every request so far, in arrival order.
  std::vector<StandinRequest> Requests() const;
  void ClearRequests();
  // Lets every "held" stream, and those to come, go on.
  void Release();
  // How many streams ended because their reader had left (a write failed).
  int ReadersLeft() const;
  // Wall-clock milliseconds since the epoch at which the latest answer's last event was written; 0 before.
  long long LastFinishedMs() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravo::test
