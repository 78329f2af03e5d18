#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Percent-encoding of addresses and forms (RFC 3986 and application/x-www-form-urlencoded): the
// one codec every link maker, store signer and request parser uses.
namespace dravo::utils {

// Query parameters with decoded names and values, in the order they were written.
using QueryList = std::vector<std::pair<std::string, std::string>>;

// The unreserved characters (A-Z a-z 0-9 "-" "_" "." "~") and those listed in `keep` stay; every
// other byte becomes "%" and two upper-case hexadecimal digits. With `keep_escapes`, a "%" that
// already starts a valid escape ("%" and two hexadecimal digits) stays as well, so that an
// address encoded once is not encoded twice.
std::string PercentEncode(std::string_view s, std::string_view keep = {}, bool keep_escapes = false);

// One name or value of a form or query: as PercentEncode, but a space becomes "+".
std::string QueryEscape(std::string_view s);

// Undoes "%XX" escapes (hexadecimal digits of either case); with `plus_as_space` a "+" becomes a
// space. A "%" that does not start a valid escape is kept as it is; a decoded byte may be any
// value, NUL included, so callers that build paths check what they get.
std::string PercentDecode(std::string_view s, bool plus_as_space = false);

// Parses "a=1&b=2" with names and values form-decoded, in order. Empty items ("a=1&&b") are
// skipped; an item without "=" has an empty value.
QueryList ParseQuery(std::string_view raw);

// The pairs as "name=value" joined with "&", each side QueryEscape'd, in the order given.
std::string EncodeForm(const QueryList& items);

// The same with the pairs sorted by name in byte order (stable for repeated names): the standard
// form that signatures are computed over.
std::string EncodeQuerySorted(QueryList items);

}  // namespace dravo::utils
