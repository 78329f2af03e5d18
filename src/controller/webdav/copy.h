#pragma once

#include <exception>
#include <string>

#include "files/tree/copy.h"

// What a WebDAV COPY of indexed entries asks of the trees' copy unit, on every drive kind, and how
// its refusals are answered.
namespace dravo::controller::webdav {

// The copy of one entry as `name` (which must be free), with or without what lies below it; one
// notice for the copy; on OneDrive its folders name their items.
files::tree::CopyOptions DavCopyOptions(const std::string& name, bool deep);

// The status of a failed COPY, logged: 409 when the source or the target folder changed meanwhile,
// 412 when the name was taken meanwhile, 503 when the database is unavailable (or kept the unit
// waiting), else WriteFailure's (507 without room, 500). `disk` as WriteFailure takes it.
int CopyFailure(const std::exception& e, const std::string& disk = {});

}  // namespace dravo::controller::webdav
