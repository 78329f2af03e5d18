/*
 * Value records for the language-model tables, with conversions to JSON, from JSON and from a
 * database row. One struct holds table columns, columns a join may add and nested records; FromRow
 * fills the members whose columns the result has and leaves the others as they were. JSON kept in
 * a text column (price, metrics, options) arrives as text, and the typed member beside it stays
 * untouched until other code fills it. The conversions work from one field list per record in
 * records.cpp, so a new member stays out of JSON and rows until it is listed there.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"

// The assistant: models, providers, agents, assistants, topics and messages.
namespace dravo::models {

// The JSON in `modeloptions` and in `options` of dravo_llm_set.
struct LLmModelOptions {
  double temperature = 0;
  double top_p = 0;
  double frequency_penalty = 0;
  double presence_penalty = 0;
  int64_t max_tokens = 0;
  int64_t historylen = 0;
  // The flags travel apart from their numbers: top_p 0.9 with enable_top_p false is written and
  // read back with the 0.9 intact.
  bool enable_top_p = false;
  bool enable_temperature = false;
};

// The JSON in `metrics` of dravo_llm_message; zero values are left out.
struct LLmMetrics {
  // A counter that is missing from the JSON keeps the value the record already holds, so read into
  // a fresh record to get 0.
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t time_completion_millsec = 0;
  int64_t time_first_token_millsec = 0;
  int64_t time_thinking_millsec = 0;
};

// Prices of a language model.
struct LLmModelPrice {
  double input_per_million_tokens = 0;
  double output_per_million_tokens = 0;
  std::string currencySymbol;
};

struct LLmModels {  // dravo_llm_models
  int64_t id = 0;
  int64_t uid = 0;
  std::string provider;
  std::string name;
  std::string title;
  std::string group;
  int64_t addtime = 0;
  int64_t textdelta = 0;
  std::string capabilities;
  std::string providertitle;
  // Text of the `price` column as stored. FromRow fills this member and not `price` below, which
  // has no column of its own.
  std::string pricestr;
  LLmModelPrice price;
  // The options text of the model setting that named the model (GetDefModel); "" otherwise.
  std::string options;
};

struct LLmMessageBlocks {  // dravo_llm_message_blocks
  int64_t id = 0;
  int64_t uid = 0;
  int64_t messageid = 0;
  std::string msgtype;
  // An empty optional stands for SQL NULL and is written as JSON null, which keeps it apart from
  // an empty string.
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  int64_t addtime = 0;
  int64_t status = 0;
  std::string fileid;
  std::string filename;
  std::string fileuri;
  int64_t filesize = 0;
  std::string fileext;
  std::string filetype;
  std::string username;
  std::string avatar;
  std::string role;
};

struct LLmAgent {  // dravo_llm_agent
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  std::string description;
  std::optional<std::string> prompt;
  std::string emoji;
  int64_t modelid = 0;
  std::string modeloptions;
  int64_t addtime = 0;
  int64_t sort = 0;
  int64_t status = 0;
  std::string username;
  LLmModels model;
  // No column fills this list; an empty one is written as null, not [].
  std::vector<std::string> group;
};

struct LLmProviders {  // dravo_llm_providers
  int64_t id = 0;
  int64_t uid = 0;
  std::string name;
  std::string title;
  std::string type;
  std::string domain;
  std::string apikey;
  std::string apipath;
  std::string defpath;
  int64_t status = 0;
  int64_t issystem = 0;
  int64_t addtime = 0;
  int64_t sort = 0;
  // Read from an integer column: 0 is false and other values are true.
  bool enabled = false;
  std::vector<LLmModels> models;
};

struct LLmSetDetail {  // dravo_llm_set
  int64_t id = 0;
  std::string label;
  std::string value;
  // Raw text beside `optionsfmt`, its typed form; FromRow fills the text alone.
  std::optional<std::string> options;
  std::optional<LLmModelOptions> optionsfmt;
};

struct LLmAssistant {  // dravo_llm_assistant
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  std::string description;
  std::optional<std::string> prompt;
  std::string emoji;
  int64_t modelid = 0;
  std::string modeloptions;
  int64_t defmodelid = 0;
  int64_t addtime = 0;
  int64_t edittime = 0;
  int64_t status = 0;
  std::string leixing;
  std::string username;
  // Both nested models are written as objects even when nothing filled them, with id 0 and empty
  // texts.
  LLmModels model;
  LLmModels defmodel;
};

struct LLmAgentGroup {  // dravo_llm_agent_group
  int64_t id = 0;
  std::string emoji;
  std::string title;
  // Read from a column of this name and not derived from `agents`, so the two can differ.
  int64_t agentcount = 0;
  int64_t sort = 0;
  std::vector<LLmAgent> agents;
};

struct LLmMsgList {  // dravo_llm_msglist
  int64_t id = 0;
  int64_t uid = 0;
  int64_t assistantid = 0;
  std::string assistantname;
  int64_t modelid = 0;
  std::string title;
  int64_t addtime = 0;
  int64_t edittime = 0;
  int64_t sort = 0;
  std::string username;
  std::string avatar;
  LLmModels model;
};

struct LLmMessage {  // dravo_llm_message
  int64_t id = 0;
  int64_t pid = 0;
  int64_t msgid = 0;
  int64_t uid = 0;
  std::string role;
  int64_t assistantid = 0;
  std::string assistantname;
  int64_t modelid = 0;
  std::string mentions;
  std::string usage;
  // Text of the `metrics` column; `metrics` below is its typed form, which FromRow does not touch.
  std::string metricsstr;
  int64_t addtime = 0;
  std::string username;
  std::string avatar;
  LLmModels model;
  std::vector<LLmMessageBlocks> blocks;
  LLmMetrics metrics;
};

// nlohmann finds these functions by argument-dependent lookup, so they must stay in the namespace
// of the records. from_json throws when the value is not an object.
void to_json(nlohmann::json& j, const LLmModelOptions& r);
void from_json(const nlohmann::json& j, LLmModelOptions& r);
void FromRow(const database::Row& row, LLmModelOptions& r);
void to_json(nlohmann::json& j, const LLmMetrics& r);
void from_json(const nlohmann::json& j, LLmMetrics& r);
void FromRow(const database::Row& row, LLmMetrics& r);
void to_json(nlohmann::json& j, const LLmModelPrice& r);
void from_json(const nlohmann::json& j, LLmModelPrice& r);
void FromRow(const database::Row& row, LLmModelPrice& r);
void to_json(nlohmann::json& j, const LLmModels& r);
void from_json(const nlohmann::json& j, LLmModels& r);
void FromRow(const database::Row& row, LLmModels& r);
void to_json(nlohmann::json& j, const LLmMessageBlocks& r);
void from_json(const nlohmann::json& j, LLmMessageBlocks& r);
void FromRow(const database::Row& row, LLmMessageBlocks& r);
void to_json(nlohmann::json& j, const LLmAgent& r);
void from_json(const nlohmann::json& j, LLmAgent& r);
void FromRow(const database::Row& row, LLmAgent& r);
void to_json(nlohmann::json& j, const LLmProviders& r);
void from_json(const nlohmann::json& j, LLmProviders& r);
void FromRow(const database::Row& row, LLmProviders& r);
void to_json(nlohmann::json& j, const LLmSetDetail& r);
void from_json(const nlohmann::json& j, LLmSetDetail& r);
void FromRow(const database::Row& row, LLmSetDetail& r);
void to_json(nlohmann::json& j, const LLmAssistant& r);
void from_json(const nlohmann::json& j, LLmAssistant& r);
void FromRow(const database::Row& row, LLmAssistant& r);
void to_json(nlohmann::json& j, const LLmAgentGroup& r);
void from_json(const nlohmann::json& j, LLmAgentGroup& r);
void FromRow(const database::Row& row, LLmAgentGroup& r);
void to_json(nlohmann::json& j, const LLmMsgList& r);
void from_json(const nlohmann::json& j, LLmMsgList& r);
void FromRow(const database::Row& row, LLmMsgList& r);
void to_json(nlohmann::json& j, const LLmMessage& r);
void from_json(const nlohmann::json& j, LLmMessage& r);
void FromRow(const database::Row& row, LLmMessage& r);

}  // namespace dravo::models
