/*
 * Builds the ground the delivery tests stand on: one server per suite, files and rows for it to
 * serve, and signed links to ask for them. The suite setup starts the server, opens the database
 * under its home and keeps token and content root in static members shared by the tests. A test
 * then fills a record with Entry, stores it with Add and requests it through a link from SignPath.
 * The free functions also take links apart and call vips and ffmpeg for sample media.
 */
#include "fixture.h"

#include <openssl/hmac.h>

#include "utils/subprocess.h"

namespace dravo::test::delivery {

std::string DeliveryTest::config_yaml;

namespace {

// Base64 with '-' and '_' as the last two digits and no '=' padding, so the result goes into a
// query unescaped. A 32-byte digest gives ten full groups (40 characters) and a two-byte rest (3
// more), 43 in all.
std::string B64Url(const unsigned char* data, std::size_t n) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < n because n is unsigned: n - 2 would wrap for inputs shorter than two
  // bytes.
  for (; i + 2 < n; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(tbl[(v >> s) & 63]);
  }
  if (i + 1 == n) {
    unsigned v = data[i] << 16;
    out.push_back(tbl[(v >> 18) & 63]);
    out.push_back(tbl[(v >> 12) & 63]);
  } else if (i + 2 == n) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(tbl[(v >> 18) & 63]);
    out.push_back(tbl[(v >> 12) & 63]);
    out.push_back(tbl[(v >> 6) & 63]);
  }
  return out;
}

// Works byte by byte, so a UTF-8 character becomes several escapes. The unsigned loop variable
// keeps bytes above 127 valid for isalnum and as indexes into hex: 0xE6 gives "%E6".
std::string Escape(const std::string& s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void Run(const std::vector<std::string>& argv) {
  auto r = utils::RunProgram(argv, std::chrono::seconds(120));
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

}  // namespace

long long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The HMAC covers the decoded path while the link carries the escaped one: "/a b" with expiry 0
// signs "/a b:0" and yields "/a%20b?expires=0&sign=...".
std::string SignPath(const std::string& key, const std::string& decoded_path, long long expires) {
  const std::string data = decoded_path + ":" + std::to_string(expires);
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return Escape(decoded_path, true) + "?expires=" + std::to_string(expires) + "&sign=" + B64Url(md, len);
}

// The first matching key wins, and a key without '=' counts as empty, just like an absent one.
std::string QueryOf(const std::string& link, const std::string& key) {
  auto q = link.find('?');
  if (q == std::string::npos) return "";
  std::string rest = link.substr(q + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto amp = rest.find('&', start);
    std::string item = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = item.find('=');
    if (item.substr(0, eq) == key) return eq == std::string::npos ? "" : item.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}

std::string Target(const std::string& link) {
  auto scheme = link.find("://");
  if (scheme == std::string::npos) return link;
  auto slash = link.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : link.substr(slash);
}

void MakePicture(const std::filesystem::path& p, int w, int h) {
  std::filesystem::create_directories(p.parent_path());
  Run({"vips", "black", p.string(), std::to_string(w), std::to_string(h), "--bands", "3"});
}

// The -y flag matters: without it ffmpeg would ask before overwriting an existing file.
void MakeVideo(const std::filesystem::path& p, int seconds) {
  std::filesystem::create_directories(p.parent_path());
  Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=" + std::to_string(seconds),
       "-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-c:v", "libx264",
       "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", p.string()});
}

// A runtime_error while the server starts does not fail the suite: its text goes to skip_, server_
// stays null, and SetUp skips each test with that text.
void DeliveryTest::SetUpTestSuite() {
  try {
    server_ = new DravoServer(DravoServer::Options{.install = true, .env = server_env, .config_yaml = config_yaml});
  } catch (const std::runtime_error& e) {
    skip_ = e.what();
    server_ = nullptr;
    return;
  }
  database::Settings s;
  s.sqltype = "sqlite";
  s.sqlite_path = server_->home() / "data/dravo.db";
  s.max_open = 2;
  db_ = database::DB::Open(s);
  token_ = server_->AdminToken();
  root_ = server_->home() / "files" / "1";
  std::filesystem::create_directories(root_);
}

void DeliveryTest::TearDownTestSuite() {
  // The connection is released first because its database file lies under the server's home.
  db_.reset();
  delete server_;
  server_ = nullptr;
}

models::Files DeliveryTest::Entry(const std::string& file_id, const std::string& name, const std::string& path) {
  models::Files f;
  f.uid = 1;
  f.drive_id = 1;
  f.file_id = file_id;
  f.p_file_id = "root";
  f.name = name;
  auto dot = name.rfind('.');
  f.file_extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  f.status = 1;
  f.type = "file";
  f.path = path.empty() ? "/" + name : path;
  f.deep = 1;
  // Only the category ignores case; the record keeps the extension as written. "A.JPG" is stored
  // as "JPG" yet falls under images.
  std::string ext = f.file_extension;
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  f.category = (ext == "png" || ext == "jpg" || ext == "tif" || ext == "gif") ? "images"
               : (ext == "mp4")                                              ? "video"
                                                                             : "doc";
  return f;
}

// Without content only the row is written, which is how a test gets a row whose file is missing. A
// size of 0 is replaced by the size on disk if the file exists, so "hello" is recorded as 5.
void DeliveryTest::Add(const models::Files& f, const std::string* content) const {
  if (content) {
    auto p = Disk(f);
    std::filesystem::create_directories(p.parent_path());
    WriteFile(p, *content);
  }
  long long size = f.size;
  if (size == 0 && std::filesystem::exists(Disk(f))) size = static_cast<long long>(std::filesystem::file_size(Disk(f)));
  db_->Exec("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
            "category,content_hash,size,type,path,deep,object,thumbnail,url) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            f.uid, f.drive_id, f.file_id, f.p_file_id, f.name, f.file_extension, 1000, 1000, f.status, f.category,
            f.content_hash, size, f.type, f.path, f.deep, f.object, f.thumbnail, f.url);
}

}  // namespace dravo::test::delivery
