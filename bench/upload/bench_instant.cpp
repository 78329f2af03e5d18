// 10,000 small files through instant upload: POST /api/file/create with the content hash of a
// file the drive already holds, one kept-alive connection, each answered "秒传成功" (the server
// copies the file and writes its row). Beside it the reference: sqlite3 writing the same 10,000
// rows, one transaction each, in one run (the database part of the work, without HTTP). Prints
// files per second of both and the ratio.
//
//   bench_instant [files]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <nlohmann/json.hpp>

#include "support/server_fixture.h"
#include "utils/subprocess.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 10000;
  dravo::test::DravoServer::Options options;
  options.install = true;
  dravo::test::DravoServer server(options);
  const std::string token = server.AdminToken();
  const std::string db = (server.home() / "data/dravo.db").string();
  const std::string content = "the same small file\n";
  std::filesystem::create_directories(server.home() / "files/1");
  dravo::test::WriteFile(server.home() / "files/1/source.txt", content);
  auto seeded = dravo::utils::RunProgram(
      {"sqlite3", db,
       "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
       "category,content_hash,content_hash_name,size,type,path,deep) values (1,1,'src','root','source.txt','txt',1,1,"
       "1,'doc','samehash','sha1'," + std::to_string(content.size()) + ",'file','/source.txt',1)"},
      std::chrono::seconds(30));
  if (seeded.exit_code != 0) {
    std::cerr << seeded.err << std::endl;
    return 1;
  }

  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(server.port()));
  session.setKeepAlive(true);
  auto t0 = Clock::now();
  for (int i = 0; i < files; ++i) {
    const std::string body = nlohmann::json{{"type", "file"}, {"name", "f" + std::to_string(i) + ".txt"},
                                            {"driveid", "1"}, {"p_file_id", "root"}, {"filehash", "samehash"},
                                            {"filesize", std::to_string(content.size())}}
                                 .dump();
    Poco::Net::HTTPRequest req("POST", "/api/file/create", Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Authorization", "Bearer " + token);
    req.setContentType("application/json");
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    req.setKeepAlive(true);
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::string answer;
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), answer);
    if (answer.find("秒传成功") == std::string::npos) {
      std::cerr << "file " << i << ": " << answer << std::endl;
      return 1;
    }
  }
  const double server_s = std::chrono::duration<double>(Clock::now() - t0).count();

  std::ostringstream sql;
  for (int i = 0; i < files; ++i)
    sql << "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
           "category,content_hash,content_hash_name,size,type,path,deep) values (1,1,'ref"
        << i << "','root','r" << i << ".txt','txt',1,1,1,'doc','samehash','sha1'," << content.size()
        << ",'file','/r" << i << ".txt',1);\n";
  const std::string script = (server.home() / "ref.sql").string();
  dravo::test::WriteFile(script, sql.str());
  auto t1 = Clock::now();
  auto ref = dravo::utils::RunProgram({"sqlite3", db, ".read " + script}, std::chrono::seconds(600));
  const double ref_s = std::chrono::duration<double>(Clock::now() - t1).count();
  if (ref.exit_code != 0) {
    std::cerr << ref.err << std::endl;
    return 1;
  }
  std::printf("instant upload over HTTP: %d files in %.2f s, %.0f files/s\n", files, server_s, files / server_s);
  std::printf("sqlite3, the same rows, one transaction each: %.2f s, %.0f rows/s\n", ref_s, files / ref_s);
  std::printf("ratio (server / sqlite3 rows per second): %.2f\n", ref_s / server_s);
  return 0;
}
