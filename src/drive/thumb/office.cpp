/*
 * Makes a thumbnail by having the document server convert the file, then downloads the picture.
 * The target is prepared first, which also rejects an id containing a slash before the id goes
 * into a link. A signed link to the source and the conversion options are then packed into a
 * signed JWT and posted. The server is given the link to fetch the source, so the stream is not
 * read here. The answer must report a finished conversion before its file address is downloaded to
 * the target.
 */
#include <Poco/JSON/Object.h>
#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <curl/curl.h>

#include <cctype>
#include <iostream>

#include <nlohmann/json.hpp>

#include "drive/request/request.h"
#include "drive/thumb/common.h"
#include "drive/thumb/thumb.h"
#include "log/logger.h"
#include "utils/utils.h"

namespace dravo::drive::thumb {

namespace {

// Resolves `ref` against `base` as a relative reference; throws the parser's error.
std::string ResolveAgainst(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  char* joined = nullptr;
  // The first set stores the absolute base; the second, on the same handle, makes libcurl resolve
  // the reference against it. Both allocations are released before the error is thrown.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, ref.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &joined, 0);
  std::string out = joined ? joined : "";
  curl_free(joined);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) throw std::runtime_error(std::string("parse \"") + base + "\": " + curl_url_strerror(rc));
  return out;
}

// Logs the exception's text and rethrows the same object, so callers still see its original type.
template <class F>
auto Logged(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    DLOG_ERROR(e.what());
    throw;
  }
}

}  // namespace

Result officeGenerate(const Context& ctx, const Settings& s, RSCloser& stream, const std::string& local_path,
                      const std::string& name, const std::string& file_id, int width, int height,
                      const std::string& type) {
  ThumbTarget target = PrepareTarget(s, file_id, width, height);

  const std::string& base = ctx.BaseURL();
  if (base.empty()) throw std::runtime_error("no site address for the document server");
  std::cout << base << std::endl;
  // The result is dropped: this call is here to fail on an unusable base before any link is
  // signed.
  Logged([&] { return ResolveAgainst(base, "/"); });

  std::string path;
  if (type == "file")
    path = "/getfile/" + file_id;
  else if (type == "libfile")
    path = "/getlibfile/" + file_id;
  else
    throw std::runtime_error("document conversion is not offered for " + (type.empty() ? std::string("this entry") : type));
  if (!s.sign_uri) throw std::runtime_error("link signer not available");
  // The link is requested for 900 seconds, so the server has 15 minutes to start fetching the
  // source.
  std::string signed_url = Logged([&] { return ResolveAgainst(base, s.sign_uri(path, 900)); });
  // The signed link and the converted file's address are credentials: never printed or logged.

  std::string filetype;
  // "Report.DOCX" gives "docx"; a name without a dot leaves the type empty.
  if (auto dot = name.rfind('.'); dot != std::string::npos)
    for (char c : name.substr(dot + 1)) filetype += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  std::string token = Logged([&] {
    Poco::JWT::Token jwt;
    jwt.setType("JWT");
    Poco::JSON::Object& claims = jwt.payload();
    claims.set("async", "false");
    claims.set("filetype", filetype);
    claims.set("outputtype", "jpg");
    // The random tail gives repeated conversions of one file different keys.
    claims.set("key", file_id + utils::RandString(10));
    claims.set("title", name);
    claims.set("url", signed_url);
    Poco::JSON::Object::Ptr thumbnail = new Poco::JSON::Object;
    thumbnail->set("aspect", 1);
    thumbnail->set("first", true);
    thumbnail->set("width", width);
    thumbnail->set("height", height);
    claims.set("thumbnail", thumbnail);
    // The request body carries nothing but this token, so every option has to be among the claims
    // before it is signed.
    Poco::JWT::Signer signer(s.office.token);
    return signer.sign(jwt, Poco::JWT::Signer::ALGO_HS256);
  });
  std::string body = nlohmann::json{{"token", token}}.dump();

  auto client = request::NewClient();
  std::string answer = Logged([&] {
    return client
        ->Request("POST", s.office.view_url + "/ConvertService.ashx", body,
                  {request::WithContext(ctx), request::WithTimeout(std::chrono::milliseconds(0)),
                   request::WithHeader({{"Content-Type", {"application/json;charset=UTF-8"}},
                                        {"Accept", {"application/json"}}})})
        .CheckHTTPResponse(200)
        .GetResponse();
  });
  Onlyofficeresp resp = Logged([&] { return nlohmann::json::parse(answer).get<Onlyofficeresp>(); });
  std::cout << "fileType=" << resp.FileType << " percent=" << resp.Percent << " endConvert=" << resp.EndConvert
            << " error=" << resp.Error << std::endl;
  // endConvert defaults to false, so an answer holding only an error of -3 stops here with -3 in
  // the message.
  if (!resp.EndConvert) throw std::runtime_error("生成失败: " + std::to_string(resp.Error));

  // The caller's context still ends the download when the caller gives up.
  request::Response got = client->Request("GET", resp.FileUrl, {},
                                          {request::WithContext(ctx), request::WithTimeout(std::chrono::milliseconds(0))});
  got.CheckHTTPResponse(200);
  // Thrown before the write, so that a failed download is not stored as the picture.
  if (got.Err()) throw *got.Err();
  try {
    got.WriteToFile(target.abs);
  } catch (const std::system_error& e) {
    // Searching from position 0 makes this a prefix test. A message that begins with "open " is
    // rethrown unchanged and keeps its error code; other write failures become a runtime_error
    // with a prefix.
    if (e.what() && std::string(e.what()).rfind("open ", 0) == 0) {
      std::cout << "Error creating file: " << e.code().message() << std::endl;
      throw;
    }
    throw std::runtime_error(std::string("failed to write thumb file: ") + e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to write thumb file: ") + e.what());
  }
  Result r;
  r.Path = target.rel;
  return r;
}

}  // namespace dravo::drive::thumb
