/*
 * Appends statements and their bound values to a trace file, one JSON object a line. The file is
 * opened by the first call to TraceStatement and stays open; without it each call returns at once.
 * Traced picks statements by their first word, and one mutex keeps the lines of concurrent
 * sessions whole.
 */
#include "database/trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace dravo::database {
namespace {

struct Trace {
  std::FILE* file = nullptr;
  std::mutex mu;
  Trace() {
    const char* path = std::getenv("DRAVO_SQL_TRACE");
    if (path && *path) file = std::fopen(path, "ae");
  }
};

Trace& TheTrace() {
  static Trace trace;
  return trace;
}

// Statements whose plan matters: reads and the changes that find their rows.
bool Traced(std::string_view sql) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '(')) sql.remove_prefix(1);
  // The words must be given in lower case: or-ing 0x20 turns 'S' (0x53) into 's' (0x73) on the
  // statement's side only.
  auto starts = [&](std::string_view word) {
    if (sql.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if ((sql[i] | 0x20) != word[i]) return false;
    return true;
  };
  return starts("select") || starts("update") || starts("delete") || starts("with");
}

}  // namespace

void TraceStatement(std::string_view sql, const std::vector<Value>& params) {
  Trace& t = TheTrace();
  if (!t.file || !Traced(sql)) return;
  nlohmann::json values = nlohmann::json::array();
  for (const auto& v : params) {
    if (std::holds_alternative<int64_t>(v)) values.push_back(std::get<int64_t>(v));
    else if (std::holds_alternative<double>(v)) values.push_back(std::get<double>(v));
    else if (std::holds_alternative<std::string>(v)) values.push_back(std::get<std::string>(v));
    else values.push_back(nullptr);
  }
  // Invalid UTF-8 is replaced, since the default handler would throw into the caller.
  const std::string line =
      nlohmann::json{{"sql", sql}, {"params", values}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      "\n";
  std::lock_guard lock(t.mu);
  std::fwrite(line.data(), 1, line.size(), t.file);
  std::fflush(t.file);
}

}  // namespace dravo::database
