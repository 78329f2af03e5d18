#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

// Identifiers, content hashes, categories, name and referrer checks and small text helpers.
namespace dravo::utils {

// The decimal text of a new snowflake id of node `node` (0 to 1023). Outside that range: "" and
// *error "Node number must be between 0 and 1023" (also written to standard error).
std::string GetSn(int64_t node, utils::Error* error = nullptr);

// The file identifier: lower-case hexadecimal SHA-1 of the decimal text of a new snowflake id.
// Same failure as GetSn.
std::string GetUUID(int64_t node, utils::Error* error = nullptr);

// The raw snowflake id (41 bits of milliseconds since 1288834974657, 10 bits node, 12 bits
// sequence); -1 for a bad node. Ids of one node never repeat.
int64_t NextSnowflake(int64_t node);

// The content hash the browser computes before an upload: SHA-1 of the whole file up to 50 MiB;
// above, blocks of 5 MiB with the first and last whole and six sampled bytes of each other block
// (offsets 0, 1, 2621440, 2621441, 5242878, 5242879). Only those bytes are read. "" with *error
// on an open or read failure.
std::string GetSha1(const std::string& path, utils::Error* error = nullptr);

// Lower-case hexadecimal SHA-1 of every byte of the file, whatever its size.
std::string FileSha1(const std::string& path, utils::Error* error = nullptr);

// "images", "video", "audio", "doc" or "others" by the extension (no dot), compared lower-cased.
std::string GetCategory(std::string_view ext);
// "video" for the video extensions, "image" for everything else.
std::string GetAlbumCategory(std::string_view ext);
// The media type of a lower-case extension (exact match), "application/octet-stream" otherwise.
std::string GetContentType(std::string_view ext);

// True when the extension of the name's last element ("/" or "\" separated), lower-cased, equals
// an entry of `exts` exactly.
bool InExtensionList(const std::vector<std::string>& exts, std::string_view name);

// An acceptable file or folder name: not empty, shorter than 256 bytes, none of \ ? * < " : > / |,
// no CR, LF or NUL, no trailing space, and neither "." nor "..".
bool ValidateFileName(std::string_view name);

// The request's base address: the first "X-Forwarded-Proto" value (or "http") + "://" + Host.
// `forwarded_proto` is empty when the header is absent.
std::string GetDomainURL(std::string_view forwarded_proto, std::string_view host);

// True when version b is newer than a (dotted numbers; missing or non-numeric parts count 0).
bool CheckVersion(std::string_view a, std::string_view b);

// The narrower mainland mobile pattern the directory sign-in refuses as a user name: 13 + 9 digits,
// 14[5,7], 15 + a non-"4", 17[0,3,6,7,8] and 18 + 8 digits (see IsMobile for the wider one).
bool IsMobileStrict(const std::string& s);
// The e-mail pattern matches somewhere in the text (not anchored).
bool IsEmail(const std::string& s);

std::string Md5Str(std::string_view s);
// HMAC-SHA1 of `data` keyed with `key`: 20 raw bytes.
std::string HmacSha1(std::string_view key, std::string_view data);

// The sorted join of signature parameters: drops `except` keys and (unless keep_empty) empty
// values; values_only joins the values in key order, otherwise the sorted "k=v" texts.
std::string JoinStringsInASCII(const std::map<std::string, std::string>& params, std::string_view sep,
                               bool values_only, bool keep_empty,
                               const std::vector<std::string>& except = {});

// Duplicates removed, first occurrences kept in order.
std::vector<std::string> RemoveRep(const std::vector<std::string>& list);
// Decimal numbers joined with ",".
std::string IntSliceToString(const std::vector<int64_t>& list);
// Members of `a` not in `b` / also in `b`, in the order of `a`.
std::vector<int64_t> Difference(const std::vector<int64_t>& a, const std::vector<int64_t>& b);
std::vector<int64_t> Intersection(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

// A "/"-path without its last element ("a/b/c" -> "a/b"; "/a" and "a" -> ""), and its last
// element ("a/b/" -> "b"); trailing "/" are removed first.
std::string GetDir(std::string_view path);
std::string GetFileName(std::string_view path);

}  // namespace dravo::utils
