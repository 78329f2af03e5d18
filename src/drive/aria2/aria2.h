#pragma once

// The client of the local aria2 daemon.
namespace dravo::drive::aria2 {

// (Re)connects the client from the `aria2` settings; with `test` false also resumes the monitors
// and pending transfers of earlier downloads. Failures are logged and leave no client.
void Init(bool test);

}  // namespace dravo::drive::aria2
