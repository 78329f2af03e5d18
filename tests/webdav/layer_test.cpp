// The WebDAV protocol layer without a server: the lock table, the If and Timeout headers, the XML
// readers, the multistatus writer and the PUT body's write loop.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "controller/webdav/common.h"
#include "controller/webdav/dir.h"
#include "controller/webdav/lock.h"
#include "controller/webdav/props.h"
#include "controller/webdav/xml.h"
#include "support/support.h"
#include "utils/util.h"

namespace dravo::controller::webdav {
namespace {

using std::chrono::seconds;

LockDetails Details(std::string root, bool zero_depth, LockDuration d = kInfinite) {
  LockDetails l;
  l.root = std::move(root);
  l.zero_depth = zero_depth;
  l.duration = d;
  return l;
}

// Names are cleaned before they meet: a, /a/ and //a/./b/.. are one name.
TEST(SlashClean, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"}, {"a", "/a"}, {"/a/", "/a"}, {"//a/./b/..", "/a"}, {"/../..", "/"}, {"/a//b", "/a/b"}};
  for (auto [in, out] : cases) EXPECT_EQ(SlashClean(in), out) << in;
}

// Which locks may be made beside which (exclusive locks of depth 0 or infinity).
TEST(LockSystem, CreateConflicts) {
  struct Case {
    std::string first;
    bool first_zero;
    std::string second;
    bool second_zero;
    bool allowed;
  };
  const Case cases[] = {
      {"/a/b", false, "/a", true, true},    // zero depth above a lock
      {"/a/b", false, "/a", false, false},  // infinite depth above a lock
      {"/a", false, "/a/b", true, false},   // below an infinite lock
      {"/a", true, "/a/b", true, true},     // below a zero-depth lock
      {"/a", true, "a/", true, false},      // the same name, whatever its form
      {"/a", true, "/ab", false, true},
      {"/x", true, "/", false, false},      // infinite on the root while any lock exists
  };
  for (const auto& tc : cases) {
    LockSystem ls;
    const auto now = LockClock::now();
    std::string t1, t2;
    ASSERT_EQ(ls.Create(now, Details(tc.first, tc.first_zero), t1), LockError::kNone);
    EXPECT_EQ(ls.Create(now, Details(tc.second, tc.second_zero), t2) == LockError::kNone, tc.allowed)
        << tc.first << " then " << tc.second;
  }
}

// A token confirms the names its lock covers, once at a time; tokens are bare decimals.
TEST(LockSystem, ConfirmAndHold) {
  LockSystem ls;
  const auto now = LockClock::now();
  std::string infinite, zero;
  ASSERT_EQ(ls.Create(now, Details("/a", false), infinite), LockError::kNone);
  ASSERT_EQ(ls.Create(now, Details("/z", true), zero), LockError::kNone);
  EXPECT_EQ(infinite.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(infinite, zero);
  const std::vector<Condition> inf{{false, infinite, ""}}, zer{{false, zero, ""}};
  struct Case {
    std::string name;
    const std::vector<Condition>* conds;
    bool ok;
  };
  const Case cases[] = {{"/a/b/c", &inf, true}, {"/ab", &inf, false}, {"/a", &inf, true},
                        {"/z", &zer, true},     {"/z/b", &zer, false}, {"/a", &zer, false}};
  for (const auto& tc : cases) {
    LockHold hold;
    EXPECT_EQ(ls.Confirm(now, tc.name, "", *tc.conds, hold) == LockError::kNone, tc.ok) << tc.name;
  }
  {
    LockHold hold;
    // Source and destination under one lock hold it once.
    ASSERT_EQ(ls.Confirm(now, "/a/x", "/a/y", inf, hold), LockError::kNone);
    LockHold other;
    EXPECT_EQ(ls.Confirm(now, "/a/x", "", inf, other), LockError::kConfirmationFailed);
    LockDetails d;
    EXPECT_EQ(ls.Refresh(now, infinite, seconds(5), d), LockError::kLocked);
    EXPECT_EQ(ls.Unlock(now, infinite), LockError::kLocked);
  }
  EXPECT_EQ(ls.Unlock(now, infinite), LockError::kNone);
  EXPECT_EQ(ls.Unlock(now, infinite), LockError::kNoSuchLock);
  EXPECT_EQ(ls.Unlock(now, zero), LockError::kNone);
  EXPECT_EQ(ls.Entries(), 0u);
}

// A request with an If header: some list must hold (its tokens name the lock that covers its
// resource, its tags equal the resource's), and every name under a lock needs that lock's token
// somewhere in the header. A name under no lock needs nothing, so a locked file moves to a free
// name with its own token.
TEST(LockSystem, AdmitByTheIfHeader) {
  LockSystem ls;
  const auto now = LockClock::now();
  std::string tf, td;
  ASSERT_EQ(ls.Create(now, Details("/f", true), tf), LockError::kNone);
  ASSERT_EQ(ls.Create(now, Details("/d", false), td), LockError::kNone);
  auto tok = [](const std::string& t, bool negated = false) { return Condition{negated, t, ""}; };
  auto tag = [](const std::string& e, bool negated = false) { return Condition{negated, "", e}; };
  struct Case {
    std::string src, dst;
    std::vector<IfState> lists;
    LockError want;
  };
  const Case cases[] = {
      {"/f", "", {{"/f", {tok(tf)}, "\"1\""}}, LockError::kNone},
      {"/f", "/g", {{"/f", {tok(tf)}, "\"1\""}}, LockError::kNone},
      {"/f", "", {{"/f", {tok(td)}, "\"1\""}}, LockError::kConfirmationFailed},
      {"/f", "", {{"/f", {tok("999")}, "\"1\""}}, LockError::kConfirmationFailed},
      {"/f", "", {{"/f", {tok("999")}, "\"1\""}, {"/f", {tok(tf)}, "\"1\""}}, LockError::kNone},
      {"/f", "", {{"/f", {tok("DAV:no-lock", true)}, "\"1\""}}, LockError::kLocked},
      {"/u", "", {{"/u", {tok("DAV:no-lock", true)}, "\"1\""}}, LockError::kNone},
      {"/u", "", {{"/u", {tag("\"1\"")}, "\"1\""}}, LockError::kNone},
      {"/u", "", {{"/u", {tag("\"2\"")}, "\"1\""}}, LockError::kConfirmationFailed},
      {"/u", "", {{"/u", {tag("\"1\"", true)}, "\"1\""}}, LockError::kConfirmationFailed},
      {"/u", "", {{"/u", {tag("\"1\"")}, std::nullopt}}, LockError::kConfirmationFailed},
      {"/f", "", {{"/f", {tok(tf), tag("\"1\"")}, "\"1\""}}, LockError::kNone},
      {"/f", "", {{"/f", {tok(tf), tag("\"2\"")}, "\"1\""}}, LockError::kConfirmationFailed},
      {"/d/a", "", {{"/d/a", {tok(td)}, "\"1\""}}, LockError::kNone},
      {"/f", "/d/x", {{"/f", {tok(tf)}, "\"1\""}}, LockError::kLocked},
      {"/f", "/d/x", {{"/f", {tok(tf)}, "\"1\""}, {"/d", {tok(td)}, ""}}, LockError::kNone},
  };
  int n = 0;
  for (const auto& tc : cases) {
    LockHold hold;
    EXPECT_EQ(ls.Admit(now, tc.lists, tc.src, tc.dst, hold), tc.want) << "case " << n;
    ++n;
  }
  EXPECT_EQ(ls.Locks(), 2u);
  // What an admitted request holds: its locks against a second request, and a temporary lock on
  // the free name until it ends.
  {
    LockHold hold;
    ASSERT_EQ(ls.Admit(now, {{"/f", {tok(tf)}, ""}}, "/f", "/g", hold), LockError::kNone);
    LockHold other;
    EXPECT_EQ(ls.Admit(now, {{"/f", {tok(tf)}, ""}}, "/f", "", other), LockError::kLocked);
    std::string t;
    EXPECT_EQ(ls.Create(now, Details("/g", true), t), LockError::kLocked);
  }
  std::string t;
  EXPECT_EQ(ls.Create(now, Details("/g", true), t), LockError::kNone);
}

// The table holds at most its number of client locks (temporary ones aside) and grants no time
// longer than its maximum, on creation and on refresh.
TEST(LockSystem, Limits) {
  LockSystem ls;
  const auto now = LockClock::now();
  ls.SetLimits(2, seconds(60));
  EXPECT_EQ(ls.Granted(kInfinite), seconds(60));
  EXPECT_EQ(ls.Granted(seconds(600)), seconds(60));
  EXPECT_EQ(ls.Granted(seconds(10)), seconds(10));
  std::string a, b, c;
  ASSERT_EQ(ls.Create(now, Details("/a", true), a), LockError::kNone);
  ASSERT_EQ(ls.Create(now, Details("/b", true, seconds(600)), b), LockError::kNone);
  EXPECT_EQ(ls.Create(now, Details("/c", true), c), LockError::kTooMany);
  {
    LockHold hold;
    EXPECT_EQ(ls.Temporary(now, "/t", hold), LockError::kNone);
  }
  EXPECT_EQ(ls.Locks(), 2u);
  // The granted time: the lock of "/b" is gone after 60 seconds, not 600.
  LockDetails d;
  EXPECT_EQ(ls.Refresh(now, a, kInfinite, d), LockError::kNone);
  EXPECT_EQ(d.duration, seconds(60));
  EXPECT_EQ(ls.Create(now + seconds(61), Details("/c", true), c), LockError::kNone);
  EXPECT_EQ(ls.Unlock(now + seconds(61), b), LockError::kNoSuchLock);
  EXPECT_EQ(ls.Unlock(now + seconds(61), c), LockError::kNone);
  EXPECT_EQ(ls.Locks(), 0u);  // "/a" expired at the same time
}

// Locks end at their time: zero seconds goes at the next operation; a held lock does not expire
// until it is released; refresh gives a new time.
TEST(LockSystem, Expiry) {
  LockSystem ls;
  const auto now = LockClock::now();
  std::string t;
  ASSERT_EQ(ls.Create(now, Details("/a", true, seconds(0)), t), LockError::kNone);
  std::string t2;
  EXPECT_EQ(ls.Create(now, Details("/a", true), t2), LockError::kNone);
  EXPECT_EQ(ls.Unlock(now, t), LockError::kNoSuchLock);

  std::string t3;
  ASSERT_EQ(ls.Create(now, Details("/b", true, seconds(10)), t3), LockError::kNone);
  {
    LockHold hold;
    ASSERT_EQ(ls.Confirm(now, "/b", "", {{false, t3, ""}}, hold), LockError::kNone);
    std::string t4;
    EXPECT_EQ(ls.Create(now + seconds(20), Details("/b", true), t4), LockError::kLocked);
  }
  LockDetails d;
  EXPECT_EQ(ls.Refresh(now + seconds(30), t3, seconds(100), d), LockError::kNoSuchLock);
  std::string t5;
  ASSERT_EQ(ls.Create(now, Details("/c", true, seconds(10)), t5), LockError::kNone);
  ASSERT_EQ(ls.Refresh(now + seconds(5), t5, seconds(100), d), LockError::kNone);
  EXPECT_EQ(d.root, "/c");
  EXPECT_EQ(ls.Unlock(now + seconds(50), t5), LockError::kNone);
}

// A temporary lock keeps others off the name for its request only.
TEST(LockSystem, TemporaryLocks) {
  LockSystem ls;
  const auto now = LockClock::now();
  {
    LockHold hold;
    ASSERT_EQ(ls.Temporary(now, "/f", hold), LockError::kNone);
    LockHold second;
    EXPECT_EQ(ls.Temporary(now, "/f", second), LockError::kLocked);
    std::string t;
    EXPECT_EQ(ls.Create(now, Details("/", false), t), LockError::kLocked);
  }
  EXPECT_EQ(ls.Entries(), 0u);
}

TEST(ParseTimeout, Values) {
  const std::pair<const char*, std::optional<LockDuration>> cases[] = {
      {"", kInfinite},
      {"Infinite", kInfinite},
      {"Second-4294967295", seconds(4294967295LL)},
      {"Second-4294967296", std::nullopt},
      {"Second-", std::nullopt},
      {"Second-+5", std::nullopt},
      {"second-5", std::nullopt},
      {"Secnd-5", std::nullopt},
      {" Second-5 , Infinite", seconds(5)},
      {"Infinite, Second-5", kInfinite},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ParseTimeout(in), out) << in;
}

TEST(ParseIfHeader, Valid) {
  auto l = ParseIfHeader("(<123> [\"etag\"]) (Not <456>)");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  ASSERT_EQ((*l)[0].conditions.size(), 2u);
  EXPECT_EQ((*l)[0].conditions[0].token, "123");
  EXPECT_EQ((*l)[0].conditions[1].etag, "\"etag\"");
  EXPECT_TRUE((*l)[1].conditions[0].negated);
  EXPECT_FALSE((*l)[0].conditions[0].negated);

  auto t = ParseIfHeader("<http://h/webdav/a> (<1>) (word)");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[1].resource, "http://h/webdav/a");
  EXPECT_EQ((*t)[1].conditions[0].token, "word");
}

TEST(ParseIfHeader, Invalid) {
  for (const char* s : {"", "   ", "()", "(<1>", "<http://h/a>", "(<1>) <http://h/a> (<2>)", "<a> <b> (<1>)",
                        "<a> (<1>) <b>", "(<1)", "x", "(<1>) junk"}) {
    EXPECT_FALSE(ParseIfHeader(s)) << s;
  }
}

// The readers' answers to bodies, hostile ones included.
TEST(XmlReaders, Propfind) {
  struct Case {
    std::string body;
    int status;
  };
  const std::string big(kMaxXmlBody + 1, ' ');
  const Case cases[] = {
      {"", 0},
      {"  ", 400},
      {"<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", 0},
      {"<D:propfind xmlns:D=\"DAV:\"/>", 400},
      {"<D:propfind xmlns:D=\"DAV:\"><D:include><D:x/></D:include></D:propfind>", 400},
      {"<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include><D:x/></D:include></D:propfind>", 0},
      {"<D:propfind xmlns:D=\"DAV:\"><D:prop><D:a/></D:prop><D:propname/></D:propfind>", 400},
      {"<propfind><allprop/></propfind>", 400},
      {"<D:propfind xmlns:D=\"DAV:\"><allprop/></D:propfind>", 400},
      {"<D:propfind xmlns:D=\"DAV:\"><D:prop> <D:a/> </D:prop></D:propfind>", 0},
      {"<D:propfind xmlns:D=\"DAV:\"><D:prop><D:a> </D:a></D:prop></D:propfind>", 400},
      {"<D:propfind xmlns:D=\"DAV:\"><D:prop></D:prop></D:propfind>", 400},
      // A prefix bound to the empty namespace is not well-formed.
      {"<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>", 400},
      {"<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:a>&x;</D:a></D:prop></D:propfind>",
       400},
      {"<!DOCTYPE lol [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><D:propfind xmlns:D=\"DAV:\">&b;</D:propfind>",
       400},
      {"<D:propfind xmlns:D=\"DAV:\"><D:allprop/>", 400},
      {"<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>" + big, 413},
  };
  for (const auto& tc : cases) {
    Propfind pf;
    std::string err;
    EXPECT_EQ(ReadPropfind(tc.body, pf, err), tc.status) << tc.body.substr(0, 200);
  }
  Propfind pf;
  std::string err;
  ASSERT_EQ(ReadPropfind("<D:propfind xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:prop><D:getetag/><x:p/><D:getetag/>"
                         "</D:prop></D:propfind>",
                         pf, err),
            0);
  ASSERT_EQ(pf.prop.size(), 3u);
  EXPECT_EQ(pf.prop[1], (XmlName{"urn:x", "p"}));
}

TEST(XmlReaders, LockInfoAndProppatch) {
  struct Case {
    std::string body;
    int status;
  };
  const Case lock_cases[] = {
      {"", 0},
      {" \n", 400},
      {"<lockinfo><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>", 0},
      {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype>"
       "</D:lockinfo>",
       501},
      {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>", 501},
      {"<D:other xmlns:D=\"DAV:\"/>", 400},
  };
  for (const auto& tc : lock_cases) {
    LockInfo li;
    std::string err;
    EXPECT_EQ(ReadLockInfo(tc.body, li, err), tc.status) << tc.body;
  }
  LockInfo li;
  std::string err;
  ASSERT_EQ(ReadLockInfo("<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
                         "</D:locktype><D:owner><D:href>http://me &amp; you</D:href></D:owner></D:lockinfo>",
                         li, err),
            0);
  EXPECT_FALSE(li.empty);
  EXPECT_EQ(li.owner_xml, "<D:href xmlns:D=\"DAV:\">http://me &amp; you</D:href>");

  const Case patch_cases[] = {
      {"", 400},
      {"<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x:a xmlns:x=\"urn:x\">v</x:a></D:prop></D:set>"
       "</D:propertyupdate>",
       0},
      {"<D:propertyupdate xmlns:D=\"DAV:\"><D:remove><D:prop><x:a xmlns:x=\"urn:x\">v</x:a></D:prop></D:remove>"
       "</D:propertyupdate>",
       400},
      {"<D:propertyupdate xmlns:D=\"DAV:\"><D:other/></D:propertyupdate>", 400},
      {"<D:propertyupdate xmlns:D=\"DAV:\"/>", 0},
  };
  for (const auto& tc : patch_cases) {
    std::vector<Proppatch> p;
    EXPECT_EQ(ReadProppatch(tc.body, p, err), tc.status) << tc.body;
  }
  std::vector<Proppatch> p;
  ASSERT_EQ(ReadProppatch("<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop xml:lang=\"en\"><D:displayname>x"
                          "</D:displayname><x:a xmlns:x=\"urn:x\">v</x:a></D:prop></D:set></D:propertyupdate>",
                          p, err),
            0);
  auto groups = Patch(p);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].status, 403);
  EXPECT_EQ(groups[0].xml_error, "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>");
  EXPECT_EQ(groups[1].status, 424);
  EXPECT_EQ(p[0].props[1].lang, "en");
}

// The multistatus reply, byte for byte: one response per resource, escaped hrefs, prefixed names.
TEST(Multistatus, Bytes) {
  std::ostringstream out;
  bool began = false;
  {
    MultistatusWriter w([&]() -> std::ostream& {
      began = true;
      return out;
    });
    Resource file;
    file.name = "a & b.txt";
    file.size = 10;
    file.modified_ns = 1000000000LL * 86400;
    file.content_type = [] { return std::string("text/plain"); };
    EXPECT_FALSE(w.Write(Response{}));
    EXPECT_FALSE(began);
    ASSERT_TRUE(w.Write(MakePropstatResponse(
        "/webdav/a & b.txt", Props(file, {{"DAV:", "displayname"}, {"DAV:", "getetag"}, {"urn:x:y/", "p"}}))));
    Resource folder;
    folder.collection = true;
    folder.root = true;
    ASSERT_TRUE(w.Write(MakePropstatResponse("/webdav/", Props(folder, {{"DAV:", "resourcetype"},
                                                                         {"DAV:", "getcontentlength"}}))));
    w.Close();
  }
  EXPECT_EQ(out.str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">"
            "<D:response><D:href>/webdav/a%20&amp;%20b.txt</D:href><D:propstat><D:prop>"
            "<D:displayname>a &amp; b.txt</D:displayname><D:getetag>&#34;4e94914f0000a&#34;</D:getetag></D:prop>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><_:p xmlns:_=\"urn:x:y/\"></_:p>"
            "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>"
            "<D:response><D:href>/webdav/</D:href><D:propstat><D:prop><D:resourcetype>"
            "<D:collection xmlns:D=\"DAV:\"/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
            "</D:propstat><D:propstat><D:prop><D:getcontentlength></D:getcontentlength></D:prop>"
            "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response></D:multistatus>");
  // Nothing written, nothing sent.
  std::ostringstream none;
  MultistatusWriter empty([&]() -> std::ostream& { return none; });
  empty.Close();
  EXPECT_EQ(none.str(), "");
}

// PROPFIND writes each resource's groups from a plan made once per request: for every body form
// and kind of resource, exactly the bytes the general forms (Props, AllProp, the propname form)
// give through the writer.
TEST(Multistatus, PlanWritesWhatTheGeneralFormsWrite) {
  const char* bodies[] = {
      "",
      "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
      "<D:propfind xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:allprop/><D:include><x:p/><D:getetag/><D:lockdiscovery/>"
      "</D:include></D:propfind>",
      "<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>",
      "<D:propfind xmlns:D=\"DAV:\" xmlns:x=\"urn:x:y/\"><D:prop><D:getetag/><x:p/><D:getetag/><D:displayname/>"
      "<D:getcontentlength/><D:creationdate/><D:resourcetype/><p xmlns=\"\"/></D:prop></D:propfind>",
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontenttype/><D:getlastmodified/><D:supportedlock/>"
      "</D:prop></D:propfind>",
      "<D:propfind xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:prop><x:only/></D:prop></D:propfind>",
  };
  struct Shape {
    const char* href;
    bool collection, root;
    const char* name;
    int64_t size, modified_ns;
  };
  const Shape shapes[] = {
      {"/webdav/", true, true, "", 0, 1700000000123456789LL},
      {"/webdav/a folder/", true, false, "a folder", 0, 86400LL * 1000000000},
      {"/webdav/a & b.txt", false, false, "a & b.txt", 10, 1000000000LL * 86400},
      {"/webdav/noext", false, false, "noext", 0, -1500000000LL},
      {"/webdav/\xE6\x96\x87<\"x\">", false, false, "\xE6\x96\x87<\"x\">", 1LL << 40, 1LL},
  };
  for (const char* body : bodies) {
    Propfind pf;
    std::string err;
    ASSERT_EQ(ReadPropfind(body, pf, err), 0) << body;
    const PropPlan plan(pf);
    std::ostringstream general, planned;
    MultistatusWriter g([&]() -> std::ostream& { return general; });
    MultistatusWriter p([&]() -> std::ostream& { return planned; });
    for (const auto& s : shapes) {
      Resource r;
      r.collection = s.collection;
      r.root = s.root;
      r.name = s.name;
      r.size = s.size;
      r.modified_ns = s.modified_ns;
      r.content_type = [] { return std::string("text/plain; charset=<utf-8>"); };
      std::vector<Propstat> groups;
      if (pf.propname) {
        Propstat names;
        for (auto& n : PropNames(r)) names.props.push_back({n, "", ""});
        groups.push_back(std::move(names));
      } else if (pf.allprop) {
        groups = AllProp(r, pf.include);
      } else {
        groups = Props(r, pf.prop);
      }
      ASSERT_TRUE(g.Write(MakePropstatResponse(s.href, std::move(groups))));
      plan.Append(r, p.BeginResponse(s.href));
      p.EndResponse();
    }
    g.Close();
    p.Close();
    EXPECT_EQ(planned.str(), general.str()) << body;
  }
}

TEST(LockDiscovery, Text) {
  LockDetails d = Details("/a&b", true, seconds(30));
  d.owner_xml = "<D:href>me</D:href>";
  EXPECT_EQ(LockDiscoveryXML("123", d),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
            "\t<D:locktype><D:write/></D:locktype>\n\t<D:lockscope><D:exclusive/></D:lockscope>\n"
            "\t<D:depth>0</D:depth>\n\t<D:owner><D:href>me</D:href></D:owner>\n\t<D:timeout>Second-30</D:timeout>\n"
            "\t<D:locktoken><D:href>123</D:href></D:locktoken>\n\t<D:lockroot><D:href>/a&amp;b</D:href></D:lockroot>\n"
            "</D:activelock></D:lockdiscovery></D:prop>");
  // An infinite lock reads "Infinite", never an expired "Second-0".
  EXPECT_NE(LockDiscoveryXML("1", Details("/a", false)).find("<D:timeout>Infinite</D:timeout>"), std::string::npos);
}

// No name reaches outside the account's root: ".." stops at the root, and a symbolic link that
// leads out is a name that does not exist.
TEST(Dir, StaysBeneathTheRoot) {
  const auto base = std::filesystem::temp_directory_path() / ("dav-dir-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "root/sub");
  std::ofstream(base / "root/b") << "inside";
  std::ofstream(base / "secret") << "outside";
  std::filesystem::create_symlink(base / "secret", base / "root/out");
  std::filesystem::create_symlink("b", base / "root/in");
  Dir d((base / "root").string());
  EXPECT_EQ(d.Stat("/a/../../b")->size, 6);
  EXPECT_EQ(d.Stat("/../secret"), std::nullopt);
  EXPECT_FALSE(d.Stat("/out"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(d.Open("/out", O_RDONLY), -1);
  EXPECT_EQ(d.Stat("/in")->size, 6);
  EXPECT_FALSE(d.Stat(std::string("/b\0x", 4)));
  auto list = d.List("/");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& f : *list) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "in", "sub"}));
  EXPECT_TRUE(d.RemoveAll("/"));
  EXPECT_TRUE(d.Rename("/", "/x"));
  EXPECT_TRUE(d.Rename("/b", "/"));
  EXPECT_EQ(d.Mkdir("/sub/new"), 0);
  EXPECT_EQ(d.Mkdir("/none/new"), -1);
  EXPECT_FALSE(d.Rename("/sub/new", "/sub/moved"));
  EXPECT_FALSE(d.RemoveAll("/sub"));
  EXPECT_FALSE(std::filesystem::exists(base / "root/sub"));
  EXPECT_TRUE(std::filesystem::exists(base / "secret"));
  std::filesystem::remove_all(base);
}

// A PUT body lands byte for byte, counted and hashed, whatever its length against the piece it is
// read in (empty, shorter, one piece, one byte past, several and a part); past the limit it
// answers 405, at another length than declared 400, and a write that fails 500 with the rest of
// the body read away (so that the client hears the answer).
TEST(ReceiveBody, WritesCountsAndHashesEveryByte) {
  test::TempDir dir("dav-body");
  struct Case {
    std::size_t size, piece;
    int64_t limit, expected;
    int status;
  };
  const Case cases[] = {
      {0, 7, INT64_MAX, -1, 0},       {5, 7, INT64_MAX, 5, 0},        {7, 7, INT64_MAX, -1, 0},
      {8, 7, INT64_MAX, 8, 0},        {3 * 7 + 2, 7, INT64_MAX, -1, 0}, {300000, dravo::utils::kBodyPiece, INT64_MAX, -1, 0},
      {3 * dravo::utils::kBodyPiece + 17, dravo::utils::kBodyPiece, INT64_MAX, -1, 0}, {20, 7, 19, -1, 405},
      {20, 7, INT64_MAX, 21, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", piece " + std::to_string(c.piece));
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    const std::string path = (dir.path() / "put").string();
    std::istringstream in(body);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    Received got;
    EXPECT_EQ(ReceiveBody(in, fd, c.limit, c.expected, got, c.piece), c.status);
    if (c.status != 0) continue;
    EXPECT_EQ(got.size, static_cast<int64_t>(c.size));
    std::ifstream f(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written == body);
    EXPECT_EQ(got.sha1, dravo::utils::GetSha1(path));
  }
  std::string body(100, 'x');
  std::istringstream in(body);
  Received got;
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(ReceiveBody(in, full, INT64_MAX, -1, got, 7), 500);
  EXPECT_EQ(got.size, 100);
  EXPECT_TRUE(in.eof());
}

}  // namespace
}  // namespace dravo::controller::webdav
