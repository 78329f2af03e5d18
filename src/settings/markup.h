#pragma once

#include <string>
#include <string_view>

#include "settings/config.h"

// The markup an administrator may place in pages that every visitor opens (the footer text, the
// link list): a small allow-list that carries no script.
namespace dravo::settings {

// `markup` reduced to the elements a, b, i, em, strong, span, br and p, with the attributes
// title (any of them), and href, target and rel (a only). An href must begin with "http://" or
// "https://", otherwise it is dropped. Other elements are removed and their text kept; the text of
// script, style and the like is removed with them, comments too. A "<" or ">" that starts no
// element, and an "&" that starts no character reference, are escaped.
std::string SanitizeMarkup(std::string_view markup);

// Whether `uri` is an absolute http or https address (case-insensitive scheme).
bool IsWebAddress(std::string_view uri);

// A link of the link list made safe: the title sanitized as markup, an address emptied unless it
// is a web address (IsWebAddress) or a path of this site ("/...").
LinkField SafeLink(const LinkField& link);

}  // namespace dravo::settings
