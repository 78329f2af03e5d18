/*
 * Translates storage kinds to their words and back by searching one table, so a row added there
 * serves both directions.
 */
#include "files/stores/drivecommon/kind.h"

#include <array>
#include <utility>

namespace dravo::files::stores::drivecommon {

namespace {
// Unknown has no row, so both searches fall through to their defaults for it. The array size must
// grow with a new row.
constexpr std::array<std::pair<StoreKind, const char*>, 8> kWords{{
    {StoreKind::Local, "local"},
    {StoreKind::S3, "s3"},
    {StoreKind::Cos, "cos"},
    {StoreKind::Obs, "obs"},
    {StoreKind::Oss, "oss"},
    {StoreKind::Qiniu, "qiniu"},
    {StoreKind::Upyun, "upyun"},
    {StoreKind::OneDrive, "onedrive"},
}};
}  // namespace

StoreKind ParseStoreKind(std::string_view word) {
  for (const auto& [kind, w] : kWords)
    if (word == w) return kind;
  return StoreKind::Unknown;
}

const char* KindWord(StoreKind kind) {
  for (const auto& [k, w] : kWords)
    if (k == kind) return w;
  return "";
}

}  // namespace dravo::files::stores::drivecommon
