#pragma once

#include <string>

#include "settings/config.h"
#include "utils/error.h"

namespace dravo::drive::mail {

// Sends one HTML mail with the `smtp` account: implicit TLS when the port is "465", otherwise a
// plain connection that switches to TLS when the server offers STARTTLS; logs in with user/pass
// when a user is set, by a mechanism the server offers. The sender is `name` <`user`>.
utils::Error SendMail(const settings::SmtpConfig& smtp, const std::string& to, const std::string& subject,
                      const std::string& html);
// The same with the account read from the settings file (may throw ConfigError).
utils::Error SendMail(const std::string& to, const std::string& subject, const std::string& html);

// The verification mail text of `kind` ("reg", "forget", "changepass", "changeemail", "bangding",
// "yanzheng", "setbank") around `value` (a code, or the link for "yanzheng"); "" for other kinds.
std::string MailTemplate(const std::string& kind, const std::string& value, const std::string& site_title);
// The same with `domain.title` read from the settings file.
std::string MailTemplate(const std::string& kind, const std::string& value);

}  // namespace dravo::drive::mail
