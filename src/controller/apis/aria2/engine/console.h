#pragma once

#include <string>

// The engine's course on the console: monitor and transfer lines on standard output, the
// transfer's folder and file lines on standard error after the local date and time.
namespace dravo::controller::apis::aria2::engine {

void Print(const std::string& line);
void StdLog(const std::string& line);

}  // namespace dravo::controller::apis::aria2::engine
