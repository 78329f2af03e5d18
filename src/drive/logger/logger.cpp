/*
 * Prints each message body to standard output as one line, flushed at once.
 */
#include "drive/logger/logger.h"

#include <iostream>

namespace dravo::drive::logger {

void Write(Level level, const char* file, int line, std::string body) { std::cout << body << std::endl; }
void Flush() {}

}  // namespace dravo::drive::logger
