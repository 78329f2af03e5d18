#pragma once

#include <string>

// The engine's course on the console: monitor and transfer lines on standard output, the
// transfer's folder and file lines on standard error after the local date and time.
namespace dravo::drive::aria2 {

void Print(const std::string& line);
void StdLog(const std::string& line);

}  // namespace dravo::drive::aria2
