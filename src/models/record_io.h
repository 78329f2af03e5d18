#pragma once

// The generic JSON and row mapping of records (internal to package models). Each record lists its
// fields once, in a Visit(record, visitor) function that calls
//   visitor(json_key, column_or_nullptr, member, flags)
// and the three visitors below turn that list into to_json, from_json and FromRow.

#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/database/database.h"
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

struct JsonWriter {
  nlohmann::json& j;
  template <class T>
  void operator()(const char* key, const char*, const T& v, unsigned flags) const {
    if ((flags & kOmit) && IsEmptyValue(v)) return;
    nlohmann::json& out = j[key];
    if constexpr (std::is_same_v<T, int64_t>) {
      if (flags & kText) out = std::to_string(v);
      else out = v;
    } else if constexpr (std::is_same_v<T, RawJson>) {
      out = v.empty() ? nlohmann::json() : nlohmann::json::parse(v.text, nullptr, false);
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
  const controller::database::Row& row;
  template <class T>
  void operator()(const char*, const char* column, T& v, unsigned) const {
    if (!column) return;
    const controller::database::Value* cell = row.find(column);
    if (!cell) return;
    namespace db = controller::database;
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


template <class T>
void WriteJson(nlohmann::json& j, const T& r) {
  j = nlohmann::json::object();
  Visit(r, JsonWriter{j});
}

template <class T>
void ReadJson(const nlohmann::json& j, T& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
  Visit(r, JsonReader{j});
}

template <class T>
void ReadRow(const controller::database::Row& row, T& r) {
  Visit(r, RowReader{row});
}

}  // namespace dravo::models
