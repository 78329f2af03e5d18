/*
 * Makes digit captchas, draws them as PNG pictures and checks what the user typed. New stores the
 * digits under a random id, DrawPNG can be called repeatedly for that id, and Verify ends it. One
 * mutex guards the map and the sweep counter, and is held only for work on them, not while drawing
 * or calling the observer.
 */
#include "controller/user/captcha.h"

#include <gd.h>
#include <gdfontg.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "tasks/tasks.h"

namespace dravo::controller::user::captcha {
namespace {

using Clock = std::chrono::steady_clock;
// This is a minimum age: only Sweep looks at it, so an older entry still works until a sweep has
// run.
constexpr auto kLifetime = std::chrono::minutes(10);
constexpr int kSweepAfter = 100;

struct Entry {
  std::string digits;
  Clock::time_point made;
};

struct Store {
  std::mutex mu;
  std::map<std::string, Entry> entries;
  int since_sweep = 0;
};

std::atomic<Observer> observer{nullptr};

Store& TheStore() {
  static Store* store = new Store;  // lives for the process; sweeps may outlast static teardown
  return *store;
}

void Sweep() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  auto cutoff = Clock::now() - kLifetime;
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    if (it->second.made < cutoff) {
      // erase returns the following iterator, since the erased one is no longer valid.
      it = s.entries.erase(it);
    } else {
      ++it;
    }
  }
}

// Uniform draws from the secure random source, by rejection of the biased top values.
bool RandomBelow(unsigned n, std::string& out, size_t count, const char* alphabet) {
  out.clear();
  // For n = 62 the limit is 248, so bytes 248 to 255 are dropped and each character has exactly
  // four byte values. For n = 10 it is 250. n must lie between 1 and 256.
  unsigned limit = 256 - (256 % n);
  while (out.size() < count) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) return false;
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out += alphabet[b % n];
      if (out.size() == count) break;
    }
  }
  return true;
}

}  // namespace

std::string New(int digits) {
  static const char kIdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id, value;
  if (!RandomBelow(62, id, 20, kIdChars) || !RandomBelow(10, value, digits, "0123456789")) return {};
  Store& s = TheStore();
  bool sweep = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.entries[id] = Entry{value, Clock::now()};
    // The 101st captcha since the last reset asks for a sweep. Resetting under the lock keeps two
    // callers from both asking, and the submit waits until the lock is released because Sweep
    // takes the same mutex.
    if (++s.since_sweep > kSweepAfter) {
      s.since_sweep = 0;
      sweep = true;
    }
  }
  // Loaded once, so the pointer tested is the one called even if SetObserver runs in between.
  if (Observer o = observer.load()) o(id, value);
  // A refused sweep is logged by the pool; the next one after kSweepAfter more codes takes its place.
  if (sweep) tasks::Background().Submit("captcha sweep", [](const tasks::StopToken&) { Sweep(); });
  return id;
}

void SetObserver(Observer o) { observer.store(o); }

bool DrawPNG(const std::string& id, int width, int height, std::string& png) {
  std::string digits;
  {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return false;
    digits = it->second.digits;
  }
  gdImagePtr img = gdImageCreateTrueColor(width, height);
  if (!img) return false;
  // One draw supplies all the variation: the lines use bytes 0 to 41, the digits 42 to 63.
  unsigned char noise[64];
  if (RAND_bytes(noise, sizeof noise) != 1) {
    gdImageDestroy(img);
    return false;
  }
  gdImageFilledRectangle(img, 0, 0, width - 1, height - 1, gdTrueColor(240, 240, 245));
  // A few faint lines behind the digits.
  for (int i = 0; i < 6; ++i) {
    int c = gdTrueColor(150 + noise[i] % 80, 150 + noise[i + 6] % 80, 150 + noise[i + 12] % 80);
    gdImageLine(img, noise[i + 18] % width, noise[i + 24] % height, noise[i + 30] % width,
                noise[i + 36] % height, c);
  }
  gdFontPtr font = gdFontGetGiant();
  // At width 120 with four digits a slot is 120 / 5 = 24 pixels, so the digits start at 12, 36, 60
  // and 84, plus 0 to 5 pixels of jitter.
  int slot = width / (static_cast<int>(digits.size()) + 1);
  for (size_t i = 0; i < digits.size(); ++i) {
    int x = slot / 2 + static_cast<int>(i) * slot + noise[42 + i % 8] % 6;
    int y = (height - font->h) / 2 + static_cast<int>(noise[50 + i % 8] % 9) - 4;
    int c = gdTrueColor(noise[58 + i % 6] % 120, 40, 120);
    gdImageChar(img, font, x, y, digits[i], c);
  }
  int size = 0;
  void* data = gdImagePngPtr(img, &size);
  gdImageDestroy(img);
  if (!data) return false;
  png.assign(static_cast<char*>(data), static_cast<size_t>(size));
  gdFree(data);
  return true;
}

bool Verify(const std::string& id, const std::string& typed) {
  std::string digits;
  {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return false;
    digits = it->second.digits;
    // Erased under the same lock as the look-up, so two requests at once cannot both test one id.
    s.entries.erase(it);
  }
  std::string clean;
  for (char c : typed) {
    if (c == ' ' || c == ',') continue;
    if (c < '0' || c > '9') return false;
    clean += c;
  }
  // Without the empty test, a captcha made with zero digits would accept blank input.
  return !clean.empty() && clean == digits;
}

}  // namespace dravo::controller::user::captcha
