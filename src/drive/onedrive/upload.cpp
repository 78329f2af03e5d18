/*
 * Puts files into OneDrive through Microsoft Graph, either with one PUT or piece by piece through
 * an upload session. Upload chooses by size: a small file goes to SimpleUpload, a larger one gets
 * a session address, to which UploadChunk sends the pieces in ascending order. Where send is
 * called directly, a reply without a success status becomes a thrown Graph error; UploadChunk
 * catches it to try again, the others pass it on. SimpleUpload and SimpleUploadEdit differ in how
 * they form the address and share simpleUpload for the transfer.
 */
#include <iostream>

#include <nlohmann/json.hpp>

#include "drive/onedrive/client.h"
#include "drive/onedrive/internal.h"

namespace dravo::drive::onedrive {

using nlohmann::json;

namespace {

UploadSessionResponse ToSession(const json& j) {
  UploadSessionResponse s;
  s.ExpirationDateTime = detail::Text(j, "expirationDateTime");
  s.UploadURL = detail::Text(j, "uploadUrl");
  // On a const json, operator[] needs the key to exist, so contains has to be tested before the
  // value is looked at.
  if (j.is_object() && j.contains("nextExpectedRanges") && j["nextExpectedRanges"].is_array())
    for (const auto& r : j["nextExpectedRanges"])
      if (r.is_string()) s.NextExpectedRanges.push_back(r.get<std::string>());
  return s;
}

}  // namespace

std::string Client::CreateUploadSession(const Context& ctx, const std::string& path, const std::vector<Option>& opts) {
  const Options o = detail::Apply(opts);
  // The doubled braces build an object inside an object; a single inner pair would be read as an
  // array of two strings.
  json body = {{"item", {{"@microsoft.graph.conflictBehavior", o.conflictBehavior}}}};
  json answer =
      detail::ParseJSON(requestWithStr(ctx, "POST", getRequestURL(PathForm(path) + ":/createUploadSession"), body.dump()), 200);
  std::string url = detail::Text(answer, "uploadUrl");
  if (url.empty()) throw Error("OneDrive 未返回上传地址");
  return url;
}

// The session's own address is pre-authorised: it is sent no token.
UploadSessionResponse Client::GetUploadSessionStatus(const Context& ctx, const std::string& uploadURL) {
  Answer a = send(ctx, "GET", uploadURL, nullptr, nullptr, 0, {}, std::chrono::seconds(300), false);
  if (!detail::Success(a.status)) throw detail::GraphError(a);
  return ToSession(detail::ParseJSON(a.body, a.status));
}

void Client::DeleteUploadSession(const Context& ctx, const std::string& uploadURL) {
  Answer a = send(ctx, "DELETE", uploadURL, nullptr, nullptr, 0, {}, std::chrono::seconds(300), false);
  if (!detail::Success(a.status)) throw detail::GraphError(a);
}

// Sends one piece, trying up to three times for a fresh chunk, and returns the session's state, or
// nullopt after the last piece. The retry count lives in the chunk, so a Chunk passed in again
// keeps what it has already used up.
std::optional<UploadSessionResponse> Client::UploadChunk(const Context& ctx, const std::string& uploadURL,
                                                          Chunk& chunk) {
  // Both ends of the range are inclusive, hence the minus one: offset 10, size 10 and total 25
  // give "bytes 10-19/25".
  const std::string range = "bytes " + std::to_string(chunk.Offset) + "-" +
                            std::to_string(chunk.Offset + chunk.ChunkSize - 1) + "/" + std::to_string(chunk.Total);
  Answer a;
  for (;;) {
    try {
      // Each attempt gets its own reader, which starts at the first byte of the chunk again; the
      // one from a failed attempt may be partly consumed.
      detail::SpanRSCloser body(chunk.Data, static_cast<std::size_t>(chunk.ChunkSize));
      a = send(ctx, "PUT", uploadURL, nullptr, &body, chunk.ChunkSize,
               {{"Content-Range", range}, {"Content-Type", "application/json"}}, std::chrono::seconds(300), false);
      if (!detail::Success(a.status)) throw detail::GraphError(a);
      break;
    } catch (const Error& e) {
      // Starting from 0, the first two failures pause and loop, and the third is rethrown to the
      // caller.
      if (chunk.Retried >= 2) throw;
      ++chunk.Retried;
      std::cout << "分片 " << chunk.Offset << "上传失败(" << e.what() << ")，3秒钟后重试" << std::endl;
      detail::Sleep(ctx, settings_.chunk_retry_pause);
    }
  }
  // The reply to the last piece describes the finished file and not the session, so it is not
  // parsed as one.
  if (chunk.IsLast()) return std::nullopt;
  return ToSession(detail::ParseJSON(a.body, a.status));
}

void Client::Upload(const Context& ctx, const std::string& path, std::int64_t size, response::RSCloser& stream,
                    const std::string& conflict) {
  if (size <= kSimpleUploadLimit) {
    SimpleUpload(ctx, path, stream, size, {WithConflictBehavior(conflict)});
    return;
  }
  std::string url = CreateUploadSession(ctx, path, {WithConflictBehavior(conflict)});
  std::vector<char> buffer(static_cast<std::size_t>(kChunkSize));
  // Rounds up: a size of 25 with pieces of 10 gives (25 + 9) / 10 = 3, sent as 10, 10 and 5 bytes.
  const std::int64_t pieces = (size + kChunkSize - 1) / kChunkSize;
  std::int64_t sent = 0;
  for (std::int64_t i = 0; i < pieces; ++i) {
    if (ctx.Done()) {
      std::cout << "OneDrive 客户端取消" << std::endl;
      throw Error(kCancelled);
    }
    const std::int64_t length = std::min(kChunkSize, size - sent);
    std::int64_t filled = 0;
    // Read may deliver less than asked, so this goes on until the piece is full. A zero before
    // that means the stream ended early, and a short piece would contradict its Content-Range.
    while (filled < length) {
      std::size_t got = stream.Read(buffer.data() + filled, static_cast<std::size_t>(length - filled));
      if (got == 0) throw Error("文件内容比声明的大小短");
      filled += static_cast<std::int64_t>(got);
    }
    // The chunk points into buffer, which the next round overwrites, so a piece must be finished
    // before the next one is read.
    Chunk chunk{sent, length, size, 0, buffer.data()};
    UploadChunk(ctx, url, chunk);
    sent += length;
  }
}

UploadResult Client::simpleUpload(const Context& ctx, const std::string& url, response::RSCloser& stream,
                                  std::int64_t size) {
  Answer a = send(ctx, "PUT", url, nullptr, &stream, size, {{"Content-Type", "application/json"}},
                  std::chrono::seconds(150), true);
  if (!detail::Success(a.status)) throw detail::GraphError(a);
  json j = detail::ParseJSON(a.body, a.status);
  // A negative size is raised to 0 before the cast, which would turn -1 into a huge unsigned
  // number.
  return {detail::Text(j, "id"), detail::Text(j, "name"),
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, detail::Int(j, "size")))};
}

UploadResult Client::SimpleUpload(const Context& ctx, const std::string& path, response::RSCloser& stream,
                                  std::int64_t size, const std::vector<Option>& opts) {
  Options o = detail::Apply(opts);
  std::string url = getRequestURL(PathForm(path) + ":/content") + "?@microsoft.graph.conflictBehavior=" + o.conflictBehavior;
  return simpleUpload(ctx, url, stream, size);
}

UploadResult Client::SimpleUploadEdit(const Context& ctx, const std::string& path, response::RSCloser& stream,
                                      std::int64_t size, const std::vector<Option>& opts) {
  Options o = detail::Apply(opts);
  // The lookup has to come first, because the address is built from the item's ID and not from its
  // path.
  FileInfo item = Get(ctx, "", path);
  std::string url = getRequestURL("items/" + item.ID + "/content") + "?@microsoft.graph.conflictBehavior=" + o.conflictBehavior;
  return simpleUpload(ctx, url, stream, size);
}

}  // namespace dravo::drive::onedrive
