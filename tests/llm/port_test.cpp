/*
 * Checks how provider settings become a base address and a client, and how a byte stream is cut
 * into frames. Provider fills in just the type and path of a settings row, which then goes to
 * ParseApiPath or NewHandler. Read feeds a FrameReader piece by piece, finishes it and returns the
 * collected frames, so the framing tests state only input and expected result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/llmapi/provider.h"

namespace llm = dravo::controller::llmapi;
namespace m = dravo::models;

namespace {

m::LLmProviders Provider(const std::string& type, const std::string& apipath) {
  m::LLmProviders p;
  p.type = type;
  p.apipath = apipath;
  return p;
}

// The base address rule: "#" makes an address final; chat-completion kinds add "/v1" otherwise.
TEST(LlmPort, ParseApiPath) {
  struct Case {
    const char* type;
    const char* apipath;
    const char* base;
  } cases[] = {
      {"openai", "https://api.x.com", "https://api.x.com/v1"},
      {"openai", "https://api.x.com/", "https://api.x.com"},
      {"openai", "https://api.x.com/v2/#", "https://api.x.com/v2"},
      {"openai", "https://api.x.com/v2#", "https://api.x.com/v"},
      {"openai", "", "/v1"},
      {"openai", "https://api.x.com/模#", "https://api.x.com/"},
      {"openai-response", "https://api.x.com", "https://api.x.com/v1"},
      {"ollama", "http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"ollama", "http://127.0.0.1:11434/", "http://127.0.0.1:11434"},
      {"ollama", "http://127.0.0.1:11434#", "http://127.0.0.1:11434"},
      {"ollama", "http://127.0.0.1:11434/#", "http://127.0.0.1:11434"},
      {"gemini", "https://g.x.com/#", "https://g.x.com/"},
      {"gemini", "https://g.x.com/", "https://g.x.com/"},
  };
  // The "#" takes the character before it along: "/v2#" is expected to give "/v", and a multi-byte
  // character goes whole. A trailing slash is dropped for openai and also keeps "/v1" off, while
  // gemini keeps its slash.
  for (const auto& c : cases) EXPECT_EQ(llm::ParseApiPath(Provider(c.type, c.apipath)), c.base) << c.type << " " << c.apipath;
}

// Only the three served kinds get a client.
TEST(LlmPort, NewHandler) {
  for (const char* type : {"openai", "openai-response", "ollama"}) EXPECT_NE(llm::NewHandler(Provider(type, "http://x")), nullptr) << type;
  // The kind is matched with case, so "OpenAI" gets null, and an unserved kind is reported by null
  // rather than by an exception.
  for (const char* type : {"azure-openai", "anthropic", "gemini", "", "OpenAI"})
    EXPECT_EQ(llm::NewHandler(Provider(type, "http://x")), nullptr) << type;
}

std::vector<llm::FrameReader::Frame> Read(llm::FrameReader::Mode mode, const std::vector<std::string>& pieces,
                                          std::size_t max = 1 << 20) {
  std::vector<llm::FrameReader::Frame> out;
  // The callback copies each frame into out, so the result does not depend on the reader's
  // lifetime.
  llm::FrameReader r(mode, max, [&](const llm::FrameReader::Frame& f) { out.push_back(f); });
  for (const auto& p : pieces) r.Feed(p.data(), p.size());
  // Input may end without a terminator; Finish must run to deliver that last frame, such as "data:
  // tail" below.
  r.Finish();
  return out;
}

// Events are cut anywhere by the network; the reader joins them again, keeps the event name,
// skips comments and joins several data lines with "\n".
TEST(LlmPort, EventFraming) {
  auto frames = Read(llm::FrameReader::Mode::kEvents,
                     {"da", "ta: {\"a\":1}\r\n\r", "\n: keep-alive\n\nevent: response.completed\ndata: x\n", "data: y\n\n",
                      "data: tail"});
  // Stops here on a wrong count, because the indexing below would read past the vector.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, "{\"a\":1}");
  EXPECT_EQ(frames[0].event, "");
  EXPECT_EQ(frames[1].event, "response.completed");
  EXPECT_EQ(frames[1].data, "x\ny");
  EXPECT_EQ(frames[2].data, "tail");

  // Empty and blank lines yield no frame, so five pieces of text between newlines give two.
  auto lines = Read(llm::FrameReader::Mode::kLines, {"{\"a\":", "1}\n\n  \n{\"b\":2}"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].data, "{\"a\":1}");
  EXPECT_EQ(lines[1].data, "{\"b\":2}");
}

// A line or event past the bound stops the reader however it arrives.
TEST(LlmPort, FramingBound) {
  EXPECT_THROW(Read(llm::FrameReader::Mode::kLines, {std::string(100, 'x')}, 64), llm::ProviderError);
  // Each line is 46 bytes and fits in 64, but the joined data holds 80, so the bound covers the
  // whole event too.
  EXPECT_THROW(Read(llm::FrameReader::Mode::kEvents, {"data: " + std::string(40, 'x') + "\n", "data: " + std::string(40, 'x') + "\n"}, 64),
               llm::ProviderError);
  // Exactly 64 bytes pass: the bound is inclusive and leaves out the newline.
  EXPECT_NO_THROW(Read(llm::FrameReader::Mode::kLines, {std::string(64, 'x') + "\n"}, 64));
}

}  // namespace
