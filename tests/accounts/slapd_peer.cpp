/*
 * Runs a private OpenLDAP server for a test with the installed command-line tools. The constructor
 * does all the setup in a fixed order: tool check, certificates when TLS is wanted, slapd.conf,
 * seeding with slapadd, then Start with a port. A missing tool or a failed command ends the setup
 * early with ok_ false and the cause in reason_, so callers check ok() before using the port. Read
 * and Remove then run LDAP client tools against the live server as its administrator.
 */
#include "slapd_peer.h"

#include <chrono>
#include <stdexcept>

namespace dravo::test {
namespace {

constexpr const char* kBase =
    "dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n"
    "dn: ou=people,dc=example,dc=org\nobjectClass: organizationalUnit\nou: people\n\n";

// Leaves `why` alone on success, so one string can collect the first failure of several commands.
bool Run(const std::vector<std::string>& argv, std::string& why) {
  auto r = utils::RunProgram(argv, std::chrono::seconds(60));
  if (r.exit_code != 0) why = argv[0] + " failed: " + r.err + r.out;
  return r.exit_code == 0;
}

}  // namespace

SlapdPeer::SlapdPeer(const std::string& ldif, Options options) : options_(std::move(options)) {
  if (!HaveProgram("slapd") || !HaveProgram("slapadd") || !HaveProgram("ldapsearch")) {
    reason_ = "slapd, slapadd or ldapsearch is not installed";
    return;
  }
  const std::string d = dir_.str();
  std::string conf =
      "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
      "include /etc/ldap/schema/nis.schema\ninclude /etc/ldap/schema/inetorgperson.schema\n"
      "pidfile " + d + "/slapd.pid\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n";
  if (options_.tls) {
    std::string ext = "subjectAltName=IP:127.0.0.1";
    if (!options_.ldaps_host.empty()) ext += ",IP:" + options_.ldaps_host;
    WriteFile(dir_.path() / "ext", ext + "\n");
    // Each command needs the files of the one before: CA key and certificate, server key and
    // request, then the signing. The alternative names come in through -extfile because the
    // request does not carry them.
    if (!Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
              d + "/ca.pem", "-days", "2", "-subj", "/CN=Dravonet test CA"}, reason_) ||
        !Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/srv.key", "-out", d + "/srv.csr",
              "-subj", "/CN=127.0.0.1"}, reason_) ||
        !Run({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
              "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile", d + "/ext"}, reason_)) {
      return;
    }
    conf += "TLSCACertificateFile " + d + "/ca.pem\nTLSCertificateFile " + d + "/srv.pem\nTLSCertificateKeyFile " +
            d + "/srv.key\n";
  }
  // Lines after "database" configure that database, so the global TLS lines come before it.
  // maxsize is in bytes: 10 MiB.
  conf += "database mdb\nsuffix \"dc=example,dc=org\"\nrootdn \"cn=admin,dc=example,dc=org\"\nrootpw adminsecret\n"
          "directory " + d + "/db\nmaxsize 10485760\n";
  // Every operation needs TLS: a sign-in that works proves the server spoke TLS.
  if (options_.tls) conf += "security tls=1\n";
  // The mdb backend does not create its directory, so this precedes slapadd.
  std::filesystem::create_directories(dir_.path() / "db");
  WriteFile(dir_.path() / "slapd.conf", conf);
  WriteFile(dir_.path() / "seed.ldif", std::string(kBase) + ldif);
  if (!Run({"slapadd", "-f", d + "/slapd.conf", "-l", d + "/seed.ldif"}, reason_)) return;
  std::string listen;
  // Another process can take the free port before slapd binds it, hence a new port for each try.
  // When LDAPS is wanted but the start with both listeners fails, the same port is tried with
  // plain LDAP alone, leaving ldaps_ false.
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = FreePort();
    listen = "ldap://127.0.0.1:" + std::to_string(port_);
    if (options_.tls && !options_.ldaps_host.empty()) {
      ldaps_ = Start(listen + " ldaps://" + options_.ldaps_host + ":636");
      if (ldaps_) {
        ok_ = true;
        break;
      }
    }
    ok_ = Start(listen);
  }
  if (!ok_) reason_ = "slapd did not listen on its port";
}

bool SlapdPeer::Start(const std::string& listen) {
  try {
    utils::Subprocess::Options o;
    o.die_with_parent = true;
    // "-d 0" keeps slapd in the foreground, so proc_ holds the server itself and not a parent that
    // has already exited.
    proc_ = utils::Subprocess::Start({"slapd", "-h", listen, "-f", dir_.str() + "/slapd.conf", "-d", "0"}, o);
  } catch (const std::exception& e) {
    reason_ = std::string("slapd did not start: ") + e.what();
    return false;
  }
  if (WaitForOwnPort(proc_->pid(), port_, std::chrono::seconds(15))) return true;
  proc_.reset();
  return false;
}

SlapdPeer::~SlapdPeer() { Stop(); }

// Can be called before destruction, to take the directory away during a test; the destructor's
// second call then finds no process.
void SlapdPeer::Stop() {
  if (proc_) proc_->stop();
  proc_.reset();
}

std::string SlapdPeer::Read(const std::string& dn, const std::string& attribute) const {
  // Values are cut at the line end below, so ldif-wrap=no must keep long ones on one line. With
  // -ZZ the command fails unless StartTLS succeeds.
  std::vector<std::string> argv = {"env", "LDAPTLS_CACERT=" + ca(), "ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-H", uri(), "-x"};
  if (options_.tls) argv.push_back("-ZZ");
  argv.insert(argv.end(), {"-D", "cn=admin,dc=example,dc=org", "-w", "adminsecret", "-b", dn, "-s", "base",
                           "(objectClass=*)", attribute});
  auto r = utils::RunProgram(argv, std::chrono::seconds(30));
  // ldapsearch prints some values (userPassword among them) as "name:: <Base64>".
  for (const std::string& head : {attribute + ":: ", attribute + ": "}) {
    // The leading newline ties the match to a line start. In "\nuid: bob\n" the head "uid: " is
    // skipped and "bob" returned.
    size_t at = r.out.find("\n" + head);
    if (at == std::string::npos) continue;
    size_t end = r.out.find('\n', at + 1);
    return r.out.substr(at + 1 + head.size(), end - at - 1 - head.size());
  }
  return {};
}

// An entry that still has children is refused by the server, as no recursive option is given.
bool SlapdPeer::Remove(const std::string& dn) const {
  std::vector<std::string> argv = {"env", "LDAPTLS_CACERT=" + ca(), "ldapdelete", "-H", uri(), "-x"};
  if (options_.tls) argv.push_back("-ZZ");
  argv.insert(argv.end(), {"-D", "cn=admin,dc=example,dc=org", "-w", "adminsecret", dn});
  return utils::RunProgram(argv, std::chrono::seconds(30)).exit_code == 0;
}

}  // namespace dravo::test
