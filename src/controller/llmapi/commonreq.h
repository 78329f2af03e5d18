#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "controller/chat/request.h"
#include "models/llm.h"

namespace dravo::router {
class Context;
}

namespace dravo::controller::llmapi {

// The common request body of the assistant's operations: the chat body's keys and the assistant's
// own. Each operation reads only its own keys; a key of the wrong JSON type makes the whole body
// fail to bind.
struct commonreq : chat::Commpnreq {
  std::vector<std::string> model;
  int64_t assistantid = 0;
  std::string name;
  std::string apipath;
  std::string apikey;
  std::string leixing;
  int64_t agentid = 0;
  models::LLmModelOptions msgoption;
  std::string provider;
  int64_t providerid = 0;
  models::LLmModels models;
  int64_t modelid = 0;
  int64_t topicid = 0;
  std::string requestid;
  bool isnewtopic = false;
};

// Throws nlohmann::json::type_error when `j` is no object or a key has the wrong type.
void from_json(const nlohmann::json& j, commonreq& r);

// The body bound leniently (HTTP 200 on failure) into `out`; false, with the reason in `why`,
// when it is missing, not JSON, not an object or holds a key of the wrong type.
template <class T>
bool BindBody(router::Context& c, T& out, std::string* why = nullptr);

// The caller's user id; throws the refusal "您没有使用助手权限" without the rule "canchatgpt".
int64_t AssistantUser(router::Context& c);

// Cuts the plain space character (only it) from both ends.
std::string TrimSpaces(const std::string& s);

}  // namespace dravo::controller::llmapi
