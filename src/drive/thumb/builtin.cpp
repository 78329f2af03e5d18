#include <vips/vips8>

#include <cmath>
#include <mutex>

#include "drive/thumb/common.h"
#include "drive/thumb/thumb.h"
#include "log/logger.h"

namespace dravo::drive::thumb {

namespace {

void InitVips() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = VIPS_INIT("dravo") == 0; });
  if (!ok) throw std::runtime_error("libvips cannot start");
}

// Our stream as a libvips source. A stream that cannot tell its position is offered as a pipe,
// so libvips never relies on a seek that does not move.
struct StreamSource {
  RSCloser* stream;
  bool seekable;
};

gint64 OnRead(VipsSourceCustom*, void* buf, gint64 len, StreamSource* s) {
  try {
    return static_cast<gint64>(s->stream->Read(static_cast<char*>(buf), static_cast<std::size_t>(len)));
  } catch (const std::exception&) {
    return -1;
  }
}

gint64 OnSeek(VipsSourceCustom*, gint64 offset, int whence, StreamSource* s) {
  if (!s->seekable) return -1;
  try {
    return s->stream->Seek(offset, whence);
  } catch (const std::exception&) {
    return -1;
  }
}

vips::VSource MakeSource(StreamSource& state) {
  try {
    state.seekable = state.stream->Seek(0, 1) >= 0;
  } catch (const std::exception&) {
    state.seekable = false;
  }
  VipsSourceCustom* custom = vips_source_custom_new();
  g_signal_connect(custom, "read", G_CALLBACK(OnRead), &state);
  g_signal_connect(custom, "seek", G_CALLBACK(OnSeek), &state);
  return vips::VSource(VIPS_SOURCE(custom));  // takes our reference
}

// Damaged content (a truncated file among them) is refused rather than padded out.
vips::VOption* Strict() { return vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED); }
// thumbnail_source hands its loader only the option string.
vips::VOption* StrictThumb() { return vips::VImage::option()->set("option_string", "fail_on=truncated"); }

// Decodes, scales and crops as the thumbnail box asks, never building a picture larger than the
// box. Scaling happens when the box is narrower or lower than the picture: the picture is scaled to
// the box's width (height in proportion), then the box's height is cut out around the centre.
vips::VImage Scale(vips::VSource& source, int box_w, int box_h) {
  vips::VImage header = vips::VImage::new_from_source(source, "", Strict()->set("access", VIPS_ACCESS_SEQUENTIAL));
  const std::int64_t w = header.width(), h = header.height();
  if (w <= 0 || h <= 0 || w * h > kMaxPixels)
    throw std::runtime_error("image too large: " + std::to_string(w) + "x" + std::to_string(h));
  if (box_w <= 0 || box_h <= 0) throw std::runtime_error("invalid thumbnail size");

  if (!(box_w < w || box_h < h)) return vips::VImage::new_from_source(source, "", Strict());

  const double scale = static_cast<double>(box_w) / static_cast<double>(w);
  const double scaled_h = static_cast<double>(h) * scale;
  if (scaled_h <= box_h) {
    return vips::VImage::thumbnail_source(source, box_w, StrictThumb()->set("height", box_h));
  }
  if (scale <= 1.0) {
    return vips::VImage::thumbnail_source(
        source, box_w, StrictThumb()->set("height", box_h)->set("crop", VIPS_INTERESTING_CENTRE));
  }
  // A narrow picture is enlarged to the box's width: cut the rows that survive first, then enlarge
  // only those.
  vips::VImage full = vips::VImage::new_from_source(source, "", Strict());
  int rows = static_cast<int>(std::min<std::int64_t>(h, static_cast<std::int64_t>(std::ceil(box_h / scale))));
  int top = static_cast<int>((h - rows) / 2);
  vips::VImage out = full.extract_area(0, top, static_cast<int>(w), rows)
                         .resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_NEAREST));
  return out.extract_area(0, 0, std::min(out.width(), box_w), std::min(out.height(), box_h));
}

}  // namespace

Result buildinGenerate(const Context& ctx, const Settings& s, RSCloser& stream, const std::string& local_path,
                       const std::string& name, const std::string& file_id, int width, int height) {
  ThumbTarget target = PrepareTarget(s, file_id, width, height);
  InitVips();
  StreamSource state{&stream, false};
  try {
    vips::VSource source = MakeSource(state);
    vips::VImage img = Scale(source, width, height);
    img.jpegsave(target.abs.c_str(), vips::VImage::option()->set("Q", 95));
  } catch (const vips::VError& e) {
    std::string text = e.what();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    DLOG_ERROR(text);
    vips_error_clear();
    throw std::runtime_error(text);
  } catch (const std::exception& e) {
    DLOG_ERROR(e.what());
    throw;
  }
  Result r;
  r.Path = target.rel;
  return r;
}

}  // namespace dravo::drive::thumb
