#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drive/request/context.h"
#include "drive/response/response.h"
#include "files/stores/drivecommon/drivecommon.h"

namespace dravo::files::stores {

using drive::request::Context;
using drive::response::ContentResponse;
using drive::response::Object;
using drive::response::RSCloser;

// The storage driver interface: one implementation per storage kind, built by NewHandler for one
// request and then dropped. Failures are thrown: the common errors of drivecommon (ErrNotExist,
// ErrUnsupport, ErrThumbDisabled) or any std::exception carrying the failure's text.
class Handler {
 public:
  virtual ~Handler() = default;

  virtual void CancelToken(const Context& ctx, const std::string& token) = 0;
  // Every driver leaves this empty: nothing may rely on it to remove content. Object keys go
  // through files::stores::stores::DeleteObjects, local and OneDrive content through the file tree.
  virtual void Delete(const Context& ctx, const std::vector<std::string>& keys) = 0;
  // Opens the content at a storage path; nullptr (and no error) where a kind does not serve it.
  virtual std::unique_ptr<RSCloser> Get(const Context& ctx, const std::string& path) = 0;
  // The content of a file a rendition is to be made from: `path` is the absolute disk path (local,
  // OneDrive) or the object key; `size` is the entry's size in bytes, `name` its name.
  virtual std::unique_ptr<RSCloser> GetForThumb(const Context& ctx, const std::string& path,
                                                std::int64_t size, const std::string& name) = 0;
  virtual std::vector<Object> List(const Context& ctx, const std::string& path, bool recursive) = 0;
  // Stores `file` as the object at `key`. A storing driver closes `file` on every path (refusals
  // included); one that stores nothing leaves it untouched.
  virtual void Put(const Context& ctx, RSCloser& file, const drivecommon::ThumbFields& fields,
                   const std::string& key) = 0;
  // A link to the content: time to live in seconds, `download` makes the browser save it,
  // `speed` a speed limit (0 = none), `name` the file name shown to the user.
  virtual std::string Source(const Context& ctx, const std::string& path, std::int64_t ttl,
                             bool download, int speed, const std::string& name) = 0;
  // A rendition: a redirect, the content, or one of the common errors.
  virtual ContentResponse Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) = 0;
  // An upload credential (JSON text where a kind has a structured one; empty where none).
  virtual std::string Token(const Context& ctx, std::int64_t ttl) = 0;
};

}  // namespace dravo::files::stores
