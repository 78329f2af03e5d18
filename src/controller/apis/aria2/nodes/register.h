#pragma once

#include <string>

#include "models/models.h"

namespace dravo::controller::apis::aria2::nodes::detail {

enum class Registration {
  Registered,  // the entries are rows now and the download is marked stored
  Already,     // the download was registered before: nothing written
  Broken,      // the list breaks the rules: nothing written
  Failed,      // a row could not be written: everything rolled back
};

// Registers what a node reports stored for download `row` (the server's own row: its user, drive
// and target folder are used, never the report's) from the JSON list `filelist`, below `parent`
// (the download's folder on the node). One transaction: the rows and `zcstatus` 1, or nothing.
Registration Register(const models::Download& row, const std::string& parent, const std::string& filelist);

}  // namespace dravo::controller::apis::aria2::nodes::detail
