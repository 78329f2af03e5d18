#pragma once

#include <string>

namespace dravo::router {
class Context;
}

// The administrators' settings pages: the general settings with their five sections and the
// site page (storage path, token lifetime, paid-service switches, anti-hotlink rules). Every save
// reads the settings file afresh and writes it whole under the writers' lock.
namespace dravo::controller::user {

// POST /api/set/setting: the whole configuration, secrets sent empty.
void GetSettings(router::Context& c);
// POST /api/set/savesetting: {"leixing": "custom" | "smtp" | "aria2" | "chatgpt" | "thumb",
// "params": {...}}.
void SaveSettings(router::Context& c);
// POST /api/zarn/getset: the site page and which custom pictures exist.
void ZarnGetSet(router::Context& c);
// POST /api/zarn/saveset
void ZarnSaveSet(router::Context& c);
// POST /api/zarn/savereferer: the anti-hotlink rules.
void ZarnSaveReferer(router::Context& c);

// A setting that names a program the server runs: a bare program name (letters, digits and
// "._+-", not starting with "-"), found through PATH when run, or the absolute path of an existing
// executable regular file. Never arguments or shell text. Empty is accepted (the default applies).
bool AcceptableProgram(const std::string& value);

}  // namespace dravo::controller::user
