#include "hub/hub.h"

namespace dravo::hub {

// Built when the program has no database layer linked in.
UserLookup DatabaseUserLookup() {
  return [](const std::string&, HubUser&, std::string& err) {
    err = "the database is not open";
    return false;
  };
}

}  // namespace dravo::hub
