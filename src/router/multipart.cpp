/*
 * Walks a multipart form body part by part and hands each one to a callback as a live stream, so
 * that no part is buffered whole. Parts come in body order, and each is drained before the next is
 * opened. A wrong content type, or an exception while reading, ends the walk with false and a
 * reason.
 */
#include "router/multipart.h"

#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>

#include <istream>

namespace dravo::router {

bool ReadMultipart(Context& ctx, const std::function<void(const FormPart&, std::istream&)>& each, std::string* error) {
  std::string type = ctx.Header("Content-Type");
  std::string media;
  Poco::Net::NameValueCollection params;
  Poco::Net::MessageHeader::splitParameters(type, media, params);
  if (media != "multipart/form-data" || !params.has("boundary")) {
    if (error) *error = "request Content-Type isn't multipart/form-data";
    return false;
  }
  try {
    Poco::Net::MultipartReader reader(ctx.Body(), params.get("boundary"));
    while (reader.hasNextPart()) {
      Poco::Net::MessageHeader header;
      reader.nextPart(header);
      std::string disposition;
      Poco::Net::NameValueCollection dparams;
      Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition, dparams);
      FormPart part{dparams.get("name", ""), dparams.get("filename", ""), header.get("Content-Type", "")};
      std::istream& in = reader.stream();
      each(part, in);
      // Whatever the callback left unread is skipped here.
      char buf[8192];
      // A short read sets the fail bit but still delivers bytes, hence the gcount test: with 10000
      // bytes left the reads give 8192, 1808 and then 0, which ends the loop.
      while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      }
    }
  } catch (const std::exception& e) {
    // Standard exceptions thrown by `each` land here too and become a false return instead of
    // reaching the caller. Parts handed over earlier are not undone.
    if (error) *error = e.what();
    return false;
  }
  return true;
}

}  // namespace dravo::router
