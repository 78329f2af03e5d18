#pragma once

#include <string>

namespace dravo::test {

// The text of the QR code in a "data:image/png;base64,..." image, read with zbar after a white
// border is drawn around it (the image has none); "" when nothing is found.
std::string ReadQr(const std::string& data_url);
// The width and height of the PNG in the data URL; {0, 0} when it is not one.
std::pair<int, int> PngSize(const std::string& data_url);

}  // namespace dravo::test
