#pragma once

#include <source_location>
#include <string_view>

// Lines an operator acts on, apart from the ordinary messages.
namespace dravo::log {

// One failed credential, written once where it failed, in one fixed form (log.log, the console
// and so the journal) that a ban tool can match:
//   认证失败 ip=<client address> kind=<signin|2fa|webdav|passcode|partner> who="<account or share>"
// `address` is the client's address as the proxy rules give it; `who` is what the client named
// (escaped: a quote or backslash in it is written with a backslash before it).
void CredentialFailure(std::string_view kind, std::string_view who, std::string_view address,
                       std::source_location where = std::source_location::current());

// Closes the log files; the next line opens them again under their names (after a rotation
// renamed them away). Safe from any thread; the writer task does it before its next batch.
void ReopenFiles();

}  // namespace dravo::log
