#include "drive/s3/transport.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace dravo::drive::s3 {
namespace {

constexpr size_t kMaxMemoryBody = 16u << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const StoreRequest* req = nullptr;
  StoreResponse* resp = nullptr;
  FILE* in = nullptr;
  FILE* out = nullptr;
  size_t text_pos = 0;
  bool out_failed = false;
  bool too_big = false;
};

size_t OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t want = size * n;
  const Body& b = t->req->body;
  switch (b.kind) {
    case Body::Kind::Text: {
      size_t left = b.text.size() - t->text_pos;
      size_t k = std::min(left, want);
      std::memcpy(buf, b.text.data() + t->text_pos, k);
      t->text_pos += k;
      return k;
    }
    case Body::Kind::File: {
      size_t k = std::fread(buf, 1, want, t->in);
      if (k == 0 && std::ferror(t->in)) return CURL_READFUNC_ABORT;
      return k;
    }
    case Body::Kind::Reader:
      try {
        return b.reader(buf, want);
      } catch (...) {
        return CURL_READFUNC_ABORT;
      }
    default:
      return 0;
  }
}

size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (!t->req->response_file.empty() && code >= 200 && code < 300) {
    if (!t->out) {
      t->out = std::fopen(t->req->response_file.c_str(), "wb");
      if (!t->out) {
        t->out_failed = true;
        return 0;
      }
    }
    if (std::fwrite(data, 1, len, t->out) != len) {
      t->out_failed = true;
      return 0;
    }
    return len;
  }
  if (t->resp->body.size() + len > kMaxMemoryBody) {
    t->too_big = true;
    return 0;
  }
  t->resp->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp->headers.clear();  // a new status line (100 Continue, redirects) starts over
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    auto trim = [](std::string& s) {
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
      size_t i = 0;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      s.erase(0, i);
    };
    trim(value);
    t->resp->headers[name] = value;
  }
  return size * n;
}

}  // namespace

Body Body::FromText(std::string t) {
  Body b;
  b.kind = Kind::Text;
  b.length = static_cast<int64_t>(t.size());
  b.text = std::move(t);
  return b;
}

Body Body::FromFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("cannot read " + path);
  Body b;
  b.kind = Kind::File;
  b.path = path;
  b.length = static_cast<int64_t>(st.st_size);
  return b;
}

Body Body::FromReader(std::function<size_t(char*, size_t)> reader, int64_t length) {
  Body b;
  b.kind = Kind::Reader;
  b.reader = std::move(reader);
  b.length = length;
  return b;
}

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

StoreResponse Perform(const StoreRequest& req) {
  GlobalInit();
  StoreResponse resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw StoreError(0, "", "curl init failed");
  t.curl = curl.get();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, req.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, req.timeout_seconds);
  // A transfer slower than 1 byte/s for two minutes is dead even without an overall limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  bool has_body = req.body.kind != Body::Kind::None;
  if (req.body.kind == Body::Kind::File) {
    t.in = std::fopen(req.body.path.c_str(), "rb");
    if (!t.in) throw StoreError(0, "", "cannot open " + req.body.path);
  }
  std::unique_ptr<FILE, int (*)(FILE*)> in_guard(t.in, [](FILE* f) { return f ? std::fclose(f) : 0; });

  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (has_body || req.method == "PUT" || req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(has_body ? req.body.Size() : 0));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // curl would otherwise add these on its own, and stores that sign Content-Type would disagree.
  bool has_ct = false;
  for (const auto& h : req.headers)
    if (strcasecmp(h.first.c_str(), "Content-Type") == 0) has_ct = true;
  if (!has_ct && has_body) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_guard(list, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  if (t.out) std::fclose(t.out);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  if (t.out_failed) throw StoreError(0, "", "cannot write " + req.response_file);
  if (t.too_big) throw StoreError(resp.status, "", "answer too large");
  if (rc != CURLE_OK) throw StoreError(0, "", std::string("request failed: ") + curl_easy_strerror(rc));
  // A 2xx answer with an empty body still leaves the (empty) file behind.
  if (!req.response_file.empty() && resp.status >= 200 && resp.status < 300 && !t.out) {
    FILE* f = std::fopen(req.response_file.c_str(), "wb");
    if (!f) throw StoreError(0, "", "cannot write " + req.response_file);
    std::fclose(f);
  }
  return resp;
}

namespace {

std::string XmlUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      size_t semi = s.find(';', i);
      if (semi != std::string::npos) {
        std::string ent = s.substr(i + 1, semi - i - 1);
        const char* rep = ent == "amp" ? "&" : ent == "lt" ? "<" : ent == "gt" ? ">" : ent == "quot" ? "\"" : ent == "apos" ? "'" : nullptr;
        if (rep) {
          out += rep;
          i = semi;
          continue;
        }
        if (!ent.empty() && ent[0] == '#') {
          long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X') ? std::strtol(ent.c_str() + 2, nullptr, 16)
                                                                        : std::strtol(ent.c_str() + 1, nullptr, 10);
          if (cp > 0 && cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            i = semi;
            continue;
          }
          if (cp >= 0x80 && cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            i = semi;
            continue;
          }
          if (cp >= 0x800 && cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            i = semi;
            continue;
          }
        }
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> XmlBlocks(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag, close = "</" + tag + ">";
  size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string::npos) {
    size_t after = pos + open.size();
    if (after >= xml.size() || (xml[after] != '>' && xml[after] != ' ' && xml[after] != '/')) {
      pos = after;
      continue;
    }
    size_t gt = xml.find('>', after);
    if (gt == std::string::npos) break;
    if (xml[gt - 1] == '/') {
      out.emplace_back();
      pos = gt + 1;
      continue;
    }
    size_t end = xml.find(close, gt + 1);
    if (end == std::string::npos) break;
    out.push_back(xml.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

std::string XmlText(const std::string& xml, const std::string& tag) {
  auto blocks = XmlBlocks(xml, tag);
  return blocks.empty() ? std::string() : XmlUnescape(blocks.front());
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void RequireSuccess(const StoreResponse& resp, const std::string& what) {
  if (resp.status >= 200 && resp.status < 300) return;
  std::string code = XmlText(resp.body, "Code");
  std::string message = XmlText(resp.body, "Message");
  std::string text = what + ": HTTP " + std::to_string(resp.status);
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += " (" + message + ")";
  throw StoreError(resp.status, code, text);
}

}  // namespace dravo::drive::s3
