/*
 * Signs store requests with AWS Signature Version 4, in headers (Sign) or in the query (Presign).
 * Both take the time from the caller, write it in UTC, build a canonical text of the request and
 * pass it to SignatureOf, which derives the key and returns a hex signature. The store repeats
 * this calculation on what it receives, so method, path, query and signed headers must be final
 * before signing.
 */
#include "drive/s3/sigv4.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "drive/s3/digest.h"

namespace dravo::drive::s3 {
namespace {

std::string FormatTime(std::time_t t, const char* fmt) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trims and collapses runs of spaces, as the canonical header form asks.
std::string CanonicalValue(const std::string& v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A gap is only remembered here and written ahead of the next character, so leading and
      // trailing blanks vanish: "  a   b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string CanonicalQuery(const std::string& raw_query) {
  std::vector<std::pair<std::string, std::string>> items;
  // Decoding and encoding again gives differently escaped input one spelling. Sorting comes
  // afterwards because the order is that of the encoded text, and "=" is written even for an empty
  // value, unlike in EncodeQueryItems.
  for (auto& [k, v] : ParseQuery(raw_query)) items.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& [k, v] : items) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

std::string SigV4Signer::Scope(const std::string& date) const {
  return date + "/" + region_ + "/" + service_ + "/aws4_request";
}

std::string SigV4Signer::SignatureOf(const std::string& date, const std::string& amz_date,
                                     const std::string& canonical) const {
  std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + Scope(date) + "\n" + Sha256Hex(canonical);
  // Each HMAC result is the key of the next step and must stay raw bytes; only the final signature
  // becomes hex. The derived key is bound to one day, region and service.
  std::string k = HmacSha256("AWS4" + cred_.secret_key, date);
  k = HmacSha256(k, region_);
  k = HmacSha256(k, service_);
  k = HmacSha256(k, "aws4_request");
  return HexLower(HmacSha256(k, to_sign));
}

void SigV4Signer::Sign(const std::string& method, const UrlParts& url, HeaderList& headers,
                       const std::string& payload_hash, std::time_t now) const {
  const std::string amz_date = FormatTime(now, "%Y%m%dT%H%M%SZ");
  // The day is cut from the timestamp rather than formatted separately, so scope and timestamp
  // agree.
  const std::string date = amz_date.substr(0, 8);
  // Earlier signing headers are removed first, so a list that was already signed can be signed
  // again without duplicates.
  std::erase_if(headers, [](const auto& h) {
    std::string n = Lower(h.first);
    return n == "authorization" || n == "x-amz-date" || n == "x-amz-content-sha256";
  });
  headers.emplace_back("X-Amz-Date", amz_date);
  headers.emplace_back("X-Amz-Content-SHA256", payload_hash);

  std::map<std::string, std::string> canon;
  canon["host"] = url.host;
  for (const auto& [k, v] : headers) {
    std::string n = Lower(k);
    // These two remain in the list but outside the signature, so a change to them in transit does
    // not invalidate it.
    if (n == "expect" || n == "user-agent") continue;
    // The map sorts by lower-case name, as the canonical form requires, and values of a repeated
    // name are joined with commas in list order.
    auto [it, fresh] = canon.emplace(n, CanonicalValue(v));
    if (!fresh) it->second += "," + CanonicalValue(v);
  }
  std::string header_block, signed_names;
  for (const auto& [k, v] : canon) {
    header_block += k + ":" + v + "\n";
    if (!signed_names.empty()) signed_names.push_back(';');
    signed_names += k;
  }
  // Each header line already ends in a newline, so the extra one makes the required blank line. An
  // empty path is signed as "/".
  std::string canonical = method + "\n" + (url.path.empty() ? "/" : url.path) + "\n" + CanonicalQuery(url.query) +
                          "\n" + header_block + "\n" + signed_names + "\n" + payload_hash;
  headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + cred_.access_key + "/" + Scope(date) +
                                            ", SignedHeaders=" + signed_names +
                                            ", Signature=" + SignatureOf(date, amz_date, canonical));
}

std::string SigV4Signer::Presign(const std::string& method, const UrlParts& url, long expires,
                                 std::time_t now) const {
  const std::string amz_date = FormatTime(now, "%Y%m%dT%H%M%SZ");
  const std::string date = amz_date.substr(0, 8);
  UrlParts out = url;
  std::string extra = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" +
                      UriEncode(cred_.access_key + "/" + Scope(date), false) + "&X-Amz-Date=" + amz_date +
                      "&X-Amz-Expires=" + std::to_string(expires) + "&X-Amz-SignedHeaders=host";
  // The signature covers these parameters too, so they join the query before it is made canonical;
  // the signature itself can only be appended afterwards.
  out.query = out.query.empty() ? extra : out.query + "&" + extra;
  std::string canonical = method + "\n" + (url.path.empty() ? "/" : url.path) + "\n" + CanonicalQuery(out.query) +
                          "\nhost:" + url.host + "\n\nhost\n" + kUnsignedPayload;
  out.query += "&X-Amz-Signature=" + SignatureOf(date, amz_date, canonical);
  return out.String();
}

}  // namespace dravo::drive::s3
