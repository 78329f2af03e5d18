/*
 * Decodes a PNG data URL into raw bytes, loads them with gd and reports either the image's size or
 * the QR text that zbar finds in it. Both public functions go through `Png`, and input that fails
 * to decode ends in their empty result instead of an error.
 */
#include "qr_read.h"

#include <gd.h>
#include <openssl/evp.h>
#include <zbar.h>

#include <vector>

namespace dravo::test {
namespace {

constexpr const char* kHead = "data:image/png;base64,";

std::string Png(const std::string& data_url) {
  if (data_url.rfind(kHead, 0) != 0) return {};
  const std::string b64 = data_url.substr(std::string(kHead).size());
  if (b64.size() % 4 != 0) return {};
  // Four base64 characters become three bytes, so 8 characters need 6.
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return {};
  // `EVP_DecodeBlock` counts "=" padding as zero bytes, so up to two may trail the PNG data.
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::pair<int, int> PngSize(const std::string& data_url) {
  std::string png = Png(data_url);
  gdImagePtr im = png.empty() ? nullptr : gdImageCreateFromPngPtr(static_cast<int>(png.size()), png.data());
  if (!im) return {0, 0};
  std::pair<int, int> size{gdImageSX(im), gdImageSY(im)};
  gdImageDestroy(im);
  return size;
}

std::string ReadQr(const std::string& data_url) {
  std::string png = Png(data_url);
  gdImagePtr im = png.empty() ? nullptr : gdImageCreateFromPngPtr(static_cast<int>(png.size()), png.data());
  if (!im) return {};
  const int border = 40, w = gdImageSX(im) + 2 * border, h = gdImageSY(im) + 2 * border;
  // Starts all white; only the inner part is overwritten, which leaves the border.
  std::vector<unsigned char> gray(static_cast<size_t>(w) * h, 255);
  for (int y = 0; y < gdImageSY(im); ++y) {
    for (int x = 0; x < gdImageSX(im); ++x) {
      const int c = gdImageGetTrueColorPixel(im, x, y);
      const int v = (gdTrueColorGetRed(c) + gdTrueColorGetGreen(c) + gdTrueColorGetBlue(c)) / 3;
      gray[static_cast<size_t>(y + border) * w + x + border] = static_cast<unsigned char>(v);
    }
  }
  gdImageDestroy(im);
  using namespace zbar;  // the C interface, which the C++ header puts in this namespace
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // Order matters: switch every symbology off, then QR on.
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(w), static_cast<unsigned>(h));
  // Without a cleanup handler zbar only borrows the pixels, so `gray` must outlive the image.
  zbar_image_set_data(image, gray.data(), gray.size(), nullptr);
  std::string text;
  if (zbar_scan_image(scanner, image) > 0) {
    const zbar_symbol_t* sym = zbar_image_first_symbol(image);
    // Copied because the symbol's text goes away with the image.
    if (sym) text = zbar_symbol_get_data(sym);
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return text;
}

}  // namespace dravo::test
