#pragma once

#include <string>

// The image captcha: random digits kept in memory under a 20-character id. Entries live at least
// ten minutes; each time more than 100 captchas were made since the last sweep, a sweep in the
// background drops the entries older than that.
namespace dravo::controller::user::captcha {

// Makes a captcha of `digits` decimal digits and answers its id (empty when the secure random
// source fails).
std::string New(int digits = 4);

// Draws the digits of `id` as a PNG of width x height; false when the id is unknown.
bool DrawPNG(const std::string& id, int width, int height, std::string& png);

// Tests typed digits against the id once: the entry is consumed whether they match or not.
// Spaces and commas in `typed` are skipped; any other non-digit fails.
bool Verify(const std::string& id, const std::string& typed);

// Told the id and digits of each new captcha. Only the test build of the program sets it (the
// code that does is linked into that executable alone); in the shipped program it stays null and
// the digits never leave the store but as the picture.
using Observer = void (*)(const std::string& id, const std::string& digits);
void SetObserver(Observer observer);

}  // namespace dravo::controller::user::captcha
