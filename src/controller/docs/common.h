#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/storage.h"

namespace dravo::router {
class Context;
}

// What the preview pages and the document sites share (internal to this folder).
namespace dravo::controller::docs {

// The most bytes of a markdown file read into a page.
inline constexpr std::int64_t kMaxMarkdownBytes = std::int64_t{8} << 20;

// The markdown read: the bytes of entry `f` of `drive` (joined with its policy) of user `uid`,
// opened beneath the drive's folder. nullopt with the text to show in `error`: "暂不支持其他策略"
// for a drive that is not on local disk, "文件过大" beyond kMaxMarkdownBytes, else the failure.
std::optional<std::string> getmdbyte(std::int64_t uid, const models::Drive& drive, const models::Files& f,
                                     std::string& error);

// `name` with every ".md" removed.
std::string WithoutMd(std::string name);

// Whether name `a` comes before name `b` in the menus of the document sites: digit runs met at
// the same position compare as numbers, names without such runs by their UTF-8 bytes.
bool NameBefore(std::string_view a, std::string_view b);

// Whether `alias` can be a docset's name in its address: one path segment (not empty, not "." or
// "..", no "/", "\\" or control characters).
bool AliasSegment(std::string_view alias);

// The stored form of a docset's passcode: "" for none, else an HMAC-SHA-256 under `passwordkey`
// (the typed passcode is never kept or shown again).
std::string PasscodeDigest(const std::string& passcode);
// Whether `sent` is the passcode of the stored form `stored`, in constant time. Rows kept before
// digests were stored hold the passcode as typed and are compared as such.
bool PasscodeMatches(const std::string& stored, const std::string& sent);

}  // namespace dravo::controller::docs
