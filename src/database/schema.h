#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "database/database.h"

// The schema scripts carried inside the program and the agent catalogue import.
namespace dravo::database {

// A step of the installation or the agent import that failed. message() is the fixed text the
// handler answers with ("读取sql文件失败", "创建数据表失败", "解析文件失败", "插入失败", ...);
// what() is that text followed by ": " and the underlying error.
class StepError : public std::runtime_error {
 public:
  StepError(std::string message, const std::string& detail)
      : std::runtime_error(detail.empty() ? message : message + ": " + detail), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The embedded install script "sql/<sqltype>.sql"; nullopt for any other engine word.
std::optional<std::string_view> SchemaScript(std::string_view sqltype);

// An embedded file of updatesql/ by name ("sqlite260.sql"); nullopt when absent.
std::optional<std::string_view> UpdateScript(std::string_view name);

// Runs the whole install script of the engine on db in one call: drops and re-creates all 59
// tables with their initial rows, then makes their indexes (EnsureIndexes). Throws StepError "读取sql文件失败" when there is no script for
// the engine and "创建数据表失败" when a statement fails (what ran before it stays).
void RunSchemaScript(Executor& db, std::string_view sqltype);

// The CREATE TABLE statement of one table as the install script of that engine declares it
// (without the DROP before it and without the trailing ";"). Throws std::out_of_range for a
// table the script does not hold.
std::string TableDefinition(Engine engine, std::string_view table);

// The declared length of a text column (varchar(N) of the MySQL install script, which MySQL
// enforces in characters); nullopt for a column without one or a table the script lacks.
std::optional<std::size_t> ColumnWidth(std::string_view table, std::string_view column);

// Refuses, before anything is written, a text longer than its column: HttpError
// "<label>不能超过N个字符". SQLite would store it and MySQL refuse it; both engines answer alike.
void RequireFits(std::string_view table, std::string_view column, std::string_view text, std::string_view label);

// The agent catalogue that ships with the program (the JSON list that ImportAgents reads).
std::string_view BundledAgentCatalogue();

// Imports an agent catalogue: a JSON list of {name, description, emoji, prompt, group: [titles]}
// (an "id" key is ignored). In one transaction, each entry becomes a row of dravo_llm_agent
// (uid 0, status 1, modeloptions "{}", addtime now), linked to every agent category whose title
// it names, with that category's agentcount raised by one. Calling it twice adds the agents twice.
// Throws StepError: "解析文件失败", "建立事务失败", "插入失败" (agent row), "插入失败1" (its id),
// "插入失败2" (category look-up), "插入失败3" (link or count), "提交事务失败"; nothing stays
// written after a failure. Returns the number of agents added.
int ImportAgents(DB& db, std::string_view catalogue_json);

}  // namespace dravo::database
