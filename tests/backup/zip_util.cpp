/*
 * Builds and reads back whole zip archives through libzip, holding the content of the entries in
 * memory as strings.
 */
#include "zip_util.h"

#include <zip.h>

#include <stdexcept>

namespace dravo::test {

void WriteZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open " + path.string());
  std::vector<std::string> keep;
  // libzip reads the buffers only when zip_close writes the archive, so each copy has to stay
  // where it is until then. Without the reserve, a growing vector would move short strings, whose
  // bytes sit inside the string object.
  keep.reserve(entries.size());
  for (const auto& [name, content] : entries) {
    keep.push_back(content);
    zip_source_t* src = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
    if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip add " + name);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close " + path.string());
}

std::map<std::string, std::string> ReadZip(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) throw std::runtime_error("zip_open " + path.string());
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string text;
    char buf[8192];
    zip_int64_t n = 0;
    while (f && (n = zip_fread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    if (f) zip_fclose(f);
    // Entries of the same name collapse to the last one, and a directory entry gets an empty
    // string.
    out[zip_get_name(za, static_cast<zip_uint64_t>(i), 0)] = text;
  }
  zip_discard(za);
  return out;
}

}  // namespace dravo::test
