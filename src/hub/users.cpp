/*
 * Looks up one hub user by account id; the returned function fills `out` on success or puts the
 * reason in `err`.
 */
#include "hub/hub.h"

#include <exception>

#include "database/database.h"

namespace dravo::hub {

UserLookup DatabaseUserLookup() {
  return [](const std::string& id, HubUser& out, std::string& err) {
    if (!database::IsInitialized()) {
      err = database::NotInitialized::kMessage;
      return false;
    }
    try {
      // Only status 1 matches, so an account with another status gives the same error as an
      // unknown id.
      auto row = database::GetDB().QueryOne("select username,email,avatar from dravo_users where id=? and status=1", id);
      if (!row) {
        err = "no live account with id " + id;
        return false;
      }
      out.Username = row->Text("username");
      out.Email = row->Text("email");
      out.Avatar = row->Text("avatar");
      return true;
    } catch (const std::exception& e) {
      err = e.what();
      return false;
    }
  };
}

}  // namespace dravo::hub
