#pragma once

// The generic JSON and row mapping of records (internal to package models). Each record lists its
// fields once, in a Visit(record, visitor) function that calls
//   visitor(json_key, column_or_nullptr, member, flags)
// and the three visitors below turn that list into to_json, from_json and FromRow.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "models/models.h"

namespace dravo::models {

enum : unsigned {
  kOmit = 1,  // left out of the JSON when zero, false or empty
  kText = 2,  // an integer carried as a JSON string
};

template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) return v == 0;
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJson>) return v.empty();
  else if constexpr (IsVector<T>::value) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else return false;  // a nested record is never empty
}

// Writes the fields into a JSON object of type J: nlohmann::json (keys sorted) or, for the
// records whose key order is part of the reply, nlohmann::ordered_json (keys in Visit order).
template <class J>
struct BasicJsonWriter {
  J& j;
  template <class T>
  void operator()(const char* key, const char*, const T& v, unsigned flags) const {
    if ((flags & kOmit) && IsEmptyValue(v)) return;
    J& out = j[key];
    if constexpr (std::is_same_v<T, int64_t>) {
      if (flags & kText) out = std::to_string(v);
      else out = v;
    } else if constexpr (std::is_same_v<T, RawJson>) {
      out = v.empty() ? J() : J::parse(v.text, nullptr, false);
      if (out.is_discarded()) out = v.text;
    } else if constexpr (IsVector<T>::value) {
      if (v.empty()) out = nullptr;
      else out = v;
    } else if constexpr (IsOptional<T>::value) {
      if (v) out = *v;
      else out = nullptr;
    } else {
      out = v;
    }
  }
};
using JsonWriter = BasicJsonWriter<nlohmann::json>;

struct JsonReader {
  const nlohmann::json& j;
  template <class T>
  void operator()(const char* key, const char*, T& v, unsigned flags) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if constexpr (std::is_same_v<T, int64_t>) {
      if ((flags & kText) && it->is_string()) {
        const std::string& s = it->template get_ref<const std::string&>();
        v = std::strtoll(s.c_str(), nullptr, 10);
      } else {
        v = it->template get<int64_t>();
      }
    } else if constexpr (std::is_same_v<T, RawJson>) {
      v.text = it->dump();
    } else if constexpr (IsOptional<T>::value) {
      v = it->template get<typename T::value_type>();
    } else {
      v = it->template get<T>();
    }
  }
};

struct RowReader {
  const database::Row& row;
  template <class T>
  void operator()(const char*, const char* column, T& v, unsigned) const {
    if (!column) return;
    const database::Value* cell = row.find(column);
    if (!cell) return;
    namespace db = database;
    if constexpr (std::is_same_v<T, int64_t>) v = db::AsInt(*cell);
    else if constexpr (std::is_same_v<T, double>) v = db::AsDouble(*cell);
    else if constexpr (std::is_same_v<T, bool>) v = db::AsInt(*cell) != 0;
    else if constexpr (std::is_same_v<T, std::string>) v = db::AsText(*cell);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (db::IsNull(*cell)) v.reset();
      else v = db::AsText(*cell);
    } else if constexpr (std::is_same_v<T, RawJson>) v.text = db::AsText(*cell);
    // nested records and lists are not columns
  }
};


// Appends `j` compactly (dump(), invalid UTF-8 replaced) to `out`.
inline void AppendDump(std::string& out, const nlohmann::json& j) {
  nlohmann::detail::serializer<nlohmann::json> w(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                 nlohmann::json::error_handler_t::replace);
  w.dump(j, false, false, 0);
}

// Writes a record's JSON text straight, without building the JSON document: the same text as
// WriteJson then dump() (keys in the document's sorted order, the same escapes and numbers). The
// order is worked out once per record type from the keys its Visit lists.
struct KeyCollector {
  std::vector<std::string>& keys;
  template <class T>
  void operator()(const char* key, const char*, const T&, unsigned) const { keys.emplace_back(key); }
};

struct FieldTexts {
  std::vector<std::string>& texts;  // by visit position; empty for a field left out
  mutable std::size_t at = 0;
  template <class T>
  void operator()(const char* key, const char*, const T& v, unsigned flags) const {
    std::string& out = texts[at++];
    out.clear();
    if ((flags & kOmit) && IsEmptyValue(v)) return;
    out.push_back('"');
    out.append(key);
    out.append("\":");
    if constexpr (std::is_same_v<T, int64_t>) {
      if (flags & kText) out.push_back('"');
      out.append(std::to_string(v));
      if (flags & kText) out.push_back('"');
    } else if constexpr (std::is_same_v<T, bool>) {
      out.append(v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, std::string>) {
      AppendDump(out, nlohmann::json(v));
    } else {
      // Lists, nested records, raw JSON and doubles are rare in listings: through the document.
      nlohmann::json one;
      JsonWriter{one}(key, nullptr, v, flags & ~kOmit);
      AppendDump(out, one[key]);
    }
  }
};

template <class T>
void AppendRecordJson(std::string& out, const T& r) {
  struct Order {
    std::vector<std::size_t> sorted;  // visit positions in key order
    std::size_t fields = 0;
  };
  static const Order order = [] {
    std::vector<std::string> keys;
    T probe{};
    Visit(probe, KeyCollector{keys});
    Order o;
    o.fields = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) o.sorted.push_back(i);
    // A key listed twice keeps its last value, as in the document.
    std::stable_sort(o.sorted.begin(), o.sorted.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<std::size_t> unique;
    for (std::size_t i = 0; i < o.sorted.size(); ++i) {
      if (i + 1 < o.sorted.size() && keys[o.sorted[i]] == keys[o.sorted[i + 1]]) continue;
      unique.push_back(o.sorted[i]);
    }
    o.sorted = std::move(unique);
    return o;
  }();
  thread_local std::vector<std::string> texts;
  if (texts.size() < order.fields) texts.resize(order.fields);
  Visit(r, FieldTexts{texts});
  out.push_back('{');
  bool first = true;
  for (std::size_t i : order.sorted) {
    if (texts[i].empty()) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(texts[i]);
  }
  out.push_back('}');
}

template <class T>
void AppendRecordsJson(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    AppendRecordJson(out, list[i]);
  }
  out.push_back(']');
}

template <class T>
void WriteJson(nlohmann::json& j, const T& r) {
  j = nlohmann::json::object();
  Visit(r, JsonWriter{j});
}

template <class T>
void WriteOrderedJson(nlohmann::ordered_json& j, const T& r) {
  j = nlohmann::ordered_json::object();
  Visit(r, BasicJsonWriter<nlohmann::ordered_json>{j});
}

template <class T>
void ReadJson(const nlohmann::json& j, T& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
  Visit(r, JsonReader{j});
}

template <class T>
void ReadRow(const database::Row& row, T& r) {
  Visit(r, RowReader{row});
}

}  // namespace dravo::models
