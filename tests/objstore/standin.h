#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "drive/s3/escape.h"

namespace Poco::Net {
class HTTPServer;
}

// A loopback stand-in for a store without a local server (OSS, OBS, COS, Upyun): it checks each
// request's signature with the store's rule, keeps objects as files, and answers PUT, GET (with
// the object's bytes), HEAD (its size, as Upyun's "x-upyun-file-size" too), DELETE, POST ?delete, the multipart calls (begin, part, complete, abort),
// Upyun's upload in stages, and listings in pages: a GET of the bucket itself lists the keys under
// "prefix" (ListObjectsV2 with continuation tokens when "list-type" is 2, else markers, with
// URL-encoded keys for "encoding-type=url"), and a GET with "x-list-limit" lists one Upyun
// folder (JSON, continued by "x-list-iter").
namespace dravo::test::objstore {

struct StandinRequest {
  std::string method;
  std::string raw_path;      // as received, still encoded
  std::string decoded_path;  // percent-decoded
  std::string raw_query;
  drive::s3::QueryList query;
  std::map<std::string, std::string> headers;  // names lower-cased
};

class Standin {
 public:
  // `verify` returns an empty text for a good signature, else the reason (answered 403).
  // `key_of` maps a request to the object key it names (empty for the bucket itself).
  Standin(std::function<std::string(const StandinRequest&)> verify,
          std::function<std::string(const StandinRequest&)> key_of);
  ~Standin();

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool Has(const std::string& key) const;
  std::string Content(const std::string& key) const;
  void Store(const std::string& key, const std::string& content);
  // The last request seen, for checks of headers the driver sent.
  StandinRequest Last() const;
  int Rejected() const;
  // Parts taken by Upyun uploads in stages.
  int StagedParts() const;
  // Keys per page of a bucket listing (Upyun pages follow x-list-limit).
  void SetListPage(int n);
  // Listing requests answered, and listing requests to fail with 500 from the n-th on (0: none).
  int Listings() const;
  void FailListingsFrom(int n);
  // While held, listing requests are counted and then wait until released.
  void HoldListings(bool hold);
  void Remove(const std::string& key);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  int port_ = 0;
};

}  // namespace dravo::test::objstore
