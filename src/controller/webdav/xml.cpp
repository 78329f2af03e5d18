/*
 * Reads the XML bodies of LOCK, PROPFIND and PROPPATCH requests and writes the XML of the replies.
 * Parse feeds a SAX parser whose Builder makes a tree of Nodes; the Read functions walk that tree
 * and return 0, or an HTTP status with a message in the error argument. Values sent by clients are
 * kept as XML text written anew from the tree, so that they can later be put into a reply
 * unchanged. Replies gather in the buffer of MultistatusWriter, which starts the reply with its
 * first response, sends full buffers on between responses and needs Close at the end.
 */
#include "controller/webdav/xml.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>

#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/SAX/SAXParser.h>

#include "utils/url.h"

namespace dravo::controller::webdav {

namespace {

constexpr const char* kDav = "DAV:";

// The parsed document, as much of it as the readers need.
struct Node {
  // The resolved namespace and local part, which the readers match on; the qualified name next to
  // it keeps the prefix as sent and serves only for writing the element again.
  XmlName name;
  std::string qname;
  struct Attr {
    XmlName name;
    std::string qname;
    std::string value;
  };
  std::vector<Attr> attrs;
  // Children in order: an element, or text (element null).
  struct Item {
    std::unique_ptr<Node> element;
    // Stays empty when the element is set.
    std::string text;
  };
  std::vector<Item> items;

  // Looks at direct children only, and whitespace counts as text: an element holding a single
  // space has text.
  bool HasText() const {
    for (const auto& i : items)
      if (!i.element && !i.text.empty()) return true;
    return false;
  }
  bool HasElements() const {
    for (const auto& i : items)
      if (i.element) return true;
    return false;
  }
  // A missing attribute and one with an empty value both give an empty string.
  std::string Attribute(std::string_view ns, std::string_view local) const {
    for (const auto& a : attrs)
      if (a.name.ns == ns && a.name.local == local) return a.value;
    return {};
  }
};

// The namespace that the prefix xml is bound to by the XML standard; it is how xml:lang is found.
constexpr const char* kXmlNs = "http://www.w3.org/XML/1998/namespace";
// Bounds of a request document: nesting and elements.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxElements = 20000;

// Builds the tree from parser events. The stack holds the elements still open, the innermost last,
// and exceptions thrown from the handlers end the parse and are turned into an error by Parse.
class Builder : public Poco::XML::ContentHandler, public Poco::XML::LexicalHandler {
 public:
  std::unique_ptr<Node> root;

  void setDocumentLocator(const Poco::XML::Locator*) override {}
  void startDocument() override {}
  void endDocument() override {}
  void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& local,
                    const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attrs) override {
    // The stack holds the ancestors of the new element, so 64 nested elements pass and a 65th
    // level is refused. The depth bound also limits the recursion of WriteElement and WriteInner
    // and of destroying the tree.
    if (static_cast<int>(stack_.size()) >= kMaxDepth || ++elements_ > kMaxElements)
      throw Poco::XML::SAXException("document too large");
    auto n = std::make_unique<Node>();
    n->name = {uri, local};
    n->qname = qname;
    for (int i = 0; i < attrs.getLength(); ++i) {
      const std::string q = attrs.getQName(i);
      // Declarations are written anew where they are needed.
      if (q == "xmlns" || q.rfind("xmlns:", 0) == 0) continue;
      n->attrs.push_back({{attrs.getURI(i), attrs.getLocalName(i)}, attrs.getQName(i), attrs.getValue(i)});
    }
    // The raw pointer is taken before ownership moves into the tree. It stays valid when an items
    // vector grows, since that moves the unique_ptr and not the Node it points to.
    Node* raw = n.get();
    if (stack_.empty()) {
      root = std::move(n);
    } else {
      stack_.back()->items.push_back({std::move(n), {}});
    }
    stack_.push_back(raw);
  }
  void endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {
    stack_.pop_back();
  }
  void characters(const Poco::XML::XMLChar ch[], int start, int length) override {
    if (stack_.empty()) return;
    auto& items = stack_.back()->items;
    // The parser may deliver one run of text in several calls; they are joined into one item until
    // a child element comes between. CDATA sections and text around a comment join the same way,
    // as those events leave no mark.
    if (items.empty() || items.back().element) items.push_back({nullptr, {}});
    items.back().text.append(ch + start, static_cast<std::size_t>(length));
  }
  void ignorableWhitespace(const Poco::XML::XMLChar ch[], int start, int length) override {
    characters(ch, start, length);
  }
  void processingInstruction(const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {}
  void startPrefixMapping(const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {}
  void endPrefixMapping(const Poco::XML::XMLString&) override {}
  void skippedEntity(const Poco::XML::XMLString&) override { throw Poco::XML::SAXException("entity"); }

  // A document type declaration is refused whole: no entity of any kind is ever expanded.
  void startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {
    // Works on what the parser has decoded, so it also meets a declaration that the byte search in
    // Parse does not match, such as one in a UTF-16 body.
    throw Poco::XML::SAXException("document type declaration");
  }
  void endDTD() override {}
  void startEntity(const Poco::XML::XMLString&) override { throw Poco::XML::SAXException("entity"); }
  void endEntity(const Poco::XML::XMLString&) override {}
  void startCDATA() override {}
  void endCDATA() override {}
  void comment(const Poco::XML::XMLChar[], int, int) override {}

 private:
  std::vector<Node*> stack_;
  std::size_t elements_ = 0;
};

// Parses the body; nullptr with `error` on any failure. Only the first element counts.
std::unique_ptr<Node> Parse(std::string_view body, std::string& error) {
  if (body.size() > kMaxXmlBody) {
    error = "body too large";
    return nullptr;
  }
  // Refused before the parser sees them, whatever the parser would make of them.
  if (body.find("<!DOCTYPE") != std::string_view::npos || body.find("<!ENTITY") != std::string_view::npos) {
    // The search covers the whole body, so these strings are refused even inside a comment or a
    // CDATA section.
    error = "document type declaration";
    return nullptr;
  }
  Builder b;
  try {
    Poco::XML::SAXParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    // Qualified names come too: values are written again with the prefixes they were sent with.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    parser.setContentHandler(&b);
    // The property travels as an untyped pointer, so the cast has to select the LexicalHandler
    // base first. Builder has two bases, and the plain address of b is not the address of the
    // second one.
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER, static_cast<Poco::XML::LexicalHandler*>(&b));
    parser.parseMemoryNP(body.data(), body.size());
  } catch (const Poco::Exception& e) {
    // The limits and refusals thrown by Builder arrive here too, so the readers answer them with
    // 400 like malformed XML.
    error = e.displayText();
    return nullptr;
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  if (!b.root) error = "no element";
  // The move is needed because root is a member of b and not a local variable, so it would not be
  // moved on return by itself.
  return std::move(b.root);
}

bool Blank(std::string_view body) {
  // An empty body counts as blank too, which is why callers that treat it differently test for it
  // first.
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

const Node* Child(const Node& n, std::string_view ns, std::string_view local, bool any_ns = false) {
  // The first match in document order wins. With any_ns set the ns argument is ignored. The
  // pointer belongs to the tree and lasts only as long as it does.
  for (const auto& i : n.items) {
    if (i.element && i.element->name.local == local && (any_ns || i.element->name.ns == ns)) return i.element.get();
  }
  return nullptr;
}

std::string AttrEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Tabs and line breaks become character references because a parser turns literal ones in an
    // attribute value into spaces. A greater-than sign may stand as it is.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string PrefixOf(const std::string& qname) {
  const auto colon = qname.find(':');
  return colon == std::string::npos ? "" : qname.substr(0, colon);
}

// Writes the content of `n` anew, each element declaring the namespaces it uses.
void WriteInner(const Node& n, std::string& out);

void WriteElement(const Node& n, std::string& out) {
  out += '<';
  out += n.qname;
  const std::string prefix = PrefixOf(n.qname);
  // An element without a prefix gets a default namespace declaration even when its namespace is
  // empty; otherwise it would take on the default namespace of whatever encloses it in the reply.
  if (prefix.empty()) {
    out += " xmlns=\"" + AttrEscape(n.name.ns) + "\"";
  } else {
    out += " xmlns:" + prefix + "=\"" + AttrEscape(n.name.ns) + "\"";
  }
  for (const auto& a : n.attrs) {
    const std::string ap = PrefixOf(a.qname);
    if (!ap.empty() && ap != prefix && ap != "xml") out += " xmlns:" + ap + "=\"" + AttrEscape(a.name.ns) + "\"";
    out += " " + a.qname + "=\"" + AttrEscape(a.value) + "\"";
  }
  out += '>';
  WriteInner(n, out);
  out += "</" + n.qname + ">";
}

void WriteInner(const Node& n, std::string& out) {
  for (const auto& i : n.items) {
    if (i.element) {
      WriteElement(*i.element, out);
    } else {
      // The parser has already resolved references, so the text has to be escaped again: an
      // ampersand sent as a reference is a bare character here.
      out += EscapeText(i.text);
    }
  }
}

// The names of a "prop" or "include" of PROPFIND: empty elements only.
bool ReadNames(const Node& n, std::vector<XmlName>& out, std::string& error) {
  for (const auto& i : n.items) {
    if (!i.element) continue;
    // Whitespace is content as well, so a property name written with a space between its tags is
    // refused.
    if (i.element->HasText() || i.element->HasElements()) {
      error = "unexpected token";
      return false;
    }
    out.push_back(i.element->name);
  }
  if (out.empty()) {
    error = n.name.local + " must not be empty";
    return false;
  }
  return true;
}

// Appends one UTF-8 character or U+FFFD for a bad sequence; returns the bytes used.
std::size_t NextChar(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length; 0 marks a byte that cannot start a character,
  // such as a continuation byte. For 0xC3 the top three bits are 110, which is 6, so the length is
  // 2.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the string is bad as well, and this test keeps the loop below
  // within the string.
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  if (len == 1) {
    cp = b;
    return 1;
  }
  // Keeps the payload bits of the first byte; each further byte adds six. For 0xC3 0xA9 the mask
  // is 0x1F, leaving 3, and 3 shifted by six plus 0x29 gives 0xE9.
  cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      cp = 0xFFFD;
      // Only the first byte is given up, so the byte that broke the sequence is read again: 0xC3
      // followed by the letter A yields one replacement character and then A.
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms and surrogates are not UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    // One byte is used here too, so the overlong pair 0xC0 0x80 becomes two replacement
    // characters: the second byte cannot start a character either.
    cp = 0xFFFD;
    return 1;
  }
  return static_cast<std::size_t>(len);
}

bool InXmlRange(char32_t c) {
  // The characters XML 1.0 permits in a document. Most control characters are outside it and
  // cannot be written even as references.
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

std::string EscapeAll(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = NextChar(s, i, cp);
    // NextChar gives U+FFFD both for a bad sequence and for a real U+FFFD in the text. The length
    // tells them apart: the real one takes three bytes, a bad sequence one.
    if (cp == 0xFFFD && !(n == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) {
      out += "\xEF\xBF\xBD";
    } else if (!InXmlRange(cp)) {
      // Valid UTF-8 that XML does not permit, such as U+0001, is replaced, since one such
      // character would make the whole reply unreadable.
      out += "\xEF\xBF\xBD";
    } else {
      switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default: out.append(s.substr(i, n));
      }
    }
    i += n;
  }
  return out;
}

// The prefix a property of namespace `ns` is written with (declared on the element itself).
std::string NamespacePrefix(std::string ns) {
  while (!ns.empty() && ns.back() == '/') ns.pop_back();
  // Takes the last path segment once trailing slashes are gone: a namespace ending in /props/
  // gives props. Without a slash the whole namespace is tried, so urn:props fails the check below
  // on its colon and becomes an underscore.
  const auto slash = ns.rfind('/');
  std::string p = slash == std::string::npos ? ns : ns.substr(slash + 1);
  bool valid = !p.empty() && (std::isalpha(static_cast<unsigned char>(p[0])) || p[0] == '_');
  for (char c : p) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) valid = false;
  }
  if (!valid) p = "_";
  // Names beginning with xml in any case are reserved by the XML standard, so xmldata becomes
  // _xmldata.
  if (p.size() >= 3 && (p[0] == 'x' || p[0] == 'X') && (p[1] == 'm' || p[1] == 'M') && (p[2] == 'l' || p[2] == 'L'))
    p = "_" + p;
  // "D" is the root's prefix for "DAV:".
  if (p == "D") p = "D_1";
  return p;
}

// A code that StatusText does not know leaves the line ending in a space after the number.
std::string StatusLine(int code) { return "HTTP/1.1 " + std::to_string(code) + " " + StatusText(code); }

}  // namespace

void PropertyTags(const XmlName& name, std::string& open, std::string& close) {
  std::string tag;
  std::string decl;
  // Properties of the DAV: namespace carry no declaration of their own and rely on an enclosing
  // element that binds D, as the multistatus root written by Start does.
  if (name.ns == kDav) {
    tag = "D:" + name.local;
  } else if (name.ns.empty()) {
    tag = name.local;
    decl = " xmlns=\"\"";
  } else {
    const std::string prefix = NamespacePrefix(name.ns);
    tag = prefix + ":" + name.local;
    // The declaration holds the full namespace, trailing slashes included; only the prefix is
    // shortened. Two namespaces may share a prefix, because each property element binds it for
    // itself. Namespace a/b/ with name c gives the tag b:c, with xmlns:b set to a/b/.
    decl = " xmlns:" + prefix + "=\"" + AttrEscape(name.ns) + "\"";
  }
  open = "<" + tag + decl + ">";
  close = "</" + tag + ">";
}

void AppendProperty(const Property& p, std::string& out) {
  std::string open, close;
  PropertyTags(p.name, open, close);
  if (!p.lang.empty()) {
    // Takes off the closing bracket of the start tag so that the language attribute can go in
    // before it.
    open.pop_back();
    open += " xml:lang=\"" + AttrEscape(p.lang) + "\">";
  }
  out += open;
  // Goes out unescaped: it must already be XML whose prefixes are declared within it or on the
  // elements around it.
  out += p.inner_xml;
  out += close;
}

std::string PropstatClose(const Propstat& ps) {
  // Begins by closing the prop element, so it must follow kPropstatOpen and the properties of the
  // group. The error is inserted as XML, while the description is plain text and is escaped.
  std::string out = "</D:prop><D:status>";
  out += EscapeText(StatusLine(ps.status));
  out += "</D:status>";
  if (!ps.xml_error.empty()) out += "<D:error>" + ps.xml_error + "</D:error>";
  if (!ps.description.empty()) out += "<D:responsedescription>" + EscapeText(ps.description) + "</D:responsedescription>";
  out += "</D:propstat>";
  return out;
}

int ReadLockInfo(std::string_view body, LockInfo& out, std::string& error) {
  out = {};
  // A body of no bytes succeeds and leaves out at its defaults, so the caller has to decide what a
  // LOCK without a body means. A body of whitespace alone is an error instead.
  if (body.empty()) return 0;
  if (body.size() > kMaxXmlBody) {
    error = "body too large";
    return 413;
  }
  if (Blank(body)) {
    error = "webdav: invalid lock info";
    return 400;
  }
  auto root = Parse(body, error);
  if (!root) return 400;
  if (root->name.local != "lockinfo") {
    error = "webdav: invalid lock info";
    return 400;
  }
  out.empty = false;
  // The namespace is not compared for lock elements, neither here nor at the root; the empty
  // argument is unused because any_ns is set.
  const Node* scope = Child(*root, "", "lockscope", true);
  const Node* type = Child(*root, "", "locktype", true);
  const bool exclusive = scope && Child(*scope, "", "exclusive", true);
  const bool shared = scope && Child(*scope, "", "shared", true);
  const bool write = type && Child(*type, "", "write", true);
  // Exclusive write locks are the one supported kind. A well-formed request for a shared lock, or
  // for both scopes at once, gets 501 and not 400.
  if (!exclusive || shared || !write) {
    error = "webdav: unsupported lock info";
    return 501;
  }
  // Kept as XML and not as text, since an owner may hold elements such as an href;
  // LockDiscoveryXML likewise writes an owner without escaping it.
  if (const Node* owner = Child(*root, "", "owner", true)) WriteInner(*owner, out.owner_xml);
  return 0;
}

int ReadPropfind(std::string_view body, Propfind& out, std::string& error) {
  out = {};
  // No body at all asks for all properties, as the WebDAV standard has it.
  if (body.empty()) {
    out.allprop = true;
    return 0;
  }
  if (body.size() > kMaxXmlBody) {
    error = "body too large";
    return 413;
  }
  if (Blank(body)) {
    error = "webdav: invalid propfind";
    return 400;
  }
  auto root = Parse(body, error);
  if (!root) return 400;
  if (root->name.ns != kDav || root->name.local != "propfind") {
    error = "webdav: invalid propfind";
    return 400;
  }
  bool has_prop = false, has_include = false;
  for (const auto& i : root->items) {
    // Unknown elements and those of other namespaces are skipped, but they do not count as a
    // request: a propfind holding nothing else fails the check below.
    if (!i.element || i.element->name.ns != kDav) continue;
    const std::string& l = i.element->name.local;
    if (l == "allprop") {
      out.allprop = true;
    } else if (l == "propname") {
      out.propname = true;
    } else if (l == "prop") {
      has_prop = true;
      if (!ReadNames(*i.element, out.prop, error)) return 400;
    } else if (l == "include") {
      has_include = true;
      if (!ReadNames(*i.element, out.include, error)) return 400;
    }
  }
  // Exactly one of allprop, propname and prop must be present, and include may accompany allprop
  // alone. So allprop with include passes, while include with propname, or prop with propname,
  // gives 400.
  if ((has_include && !out.allprop) || (out.allprop && (has_prop || out.propname)) || (has_prop && out.propname) ||
      (!out.allprop && !out.propname && !has_prop)) {
    error = "webdav: invalid propfind";
    return 400;
  }
  return 0;
}

int ReadProppatch(std::string_view body, std::vector<Proppatch>& out, std::string& error) {
  out.clear();
  if (body.size() > kMaxXmlBody) {
    error = "body too large";
    return 413;
  }
  // An empty body has no special meaning here, unlike in the other readers: parsing it yields no
  // element and so 400.
  auto root = Parse(body, error);
  if (!root) return 400;
  if (root->name.ns != kDav || root->name.local != "propertyupdate") {
    error = "webdav: invalid proppatch";
    return 400;
  }
  // Each set or remove becomes one entry, in document order, which the standard requires for
  // applying them. On a failure out may already hold earlier entries, so it is meaningful only
  // when the result is 0.
  for (const auto& i : root->items) {
    if (!i.element) continue;
    const Node& sr = *i.element;
    Proppatch p;
    if (sr.name.ns == kDav && sr.name.local == "set") {
      p.remove = false;
    } else if (sr.name.ns == kDav && sr.name.local == "remove") {
      p.remove = true;
    } else {
      // An unknown instruction refuses the whole request, whereas unknown elements inside a set or
      // remove are skipped.
      error = "webdav: invalid proppatch";
      return 400;
    }
    for (const auto& pi : sr.items) {
      if (!pi.element || pi.element->name.ns != kDav || pi.element->name.local != "prop") continue;
      const Node& prop = *pi.element;
      const std::string lang = prop.Attribute(kXmlNs, "lang");
      // A set or remove may hold several prop elements that fill the same list; comparing with
      // this count catches an empty one even after others have added properties.
      std::size_t before = p.props.size();
      for (const auto& vi : prop.items) {
        if (!vi.element) continue;
        Property q;
        q.name = vi.element->name;
        q.lang = vi.element->Attribute(kXmlNs, "lang");
        // The language of the prop element applies where the property names none itself.
        if (q.lang.empty()) q.lang = lang;
        WriteInner(*vi.element, q.inner_xml);
        // A removal names a property and carries no value; even whitespace between its tags is
        // refused.
        if (p.remove && !q.inner_xml.empty()) {
          error = "webdav: invalid proppatch";
          return 400;
        }
        p.props.push_back(std::move(q));
      }
      if (p.props.size() == before) {
        error = "prop must not be empty";
        return 400;
      }
    }
    out.push_back(std::move(p));
  }
  return 0;
}

void AppendEscapedText(std::string& out, std::string_view s) {
  // Text without markup characters is appended unchanged, which spares the decoding in EscapeAll;
  // a single such character sends the whole string through it.
  bool plain = true;
  for (const char c : s)
    if (c == '"' || c == '&' || c == '\'' || c == '<' || c == '>') {
      plain = false;
      break;
    }
  if (plain) {
    out += s;
  } else {
    out += EscapeAll(s);
  }
}

std::string EscapeText(std::string_view s) {
  std::string out;
  AppendEscapedText(out, s);
  return out;
}

std::string EscapeName(std::string_view s) {
  bool plain = true;
  for (char c : s) {
    // A short list of plain characters passes unchanged. Everything else, including all non-ASCII
    // text, goes through EscapeAll, which keeps valid characters and replaces broken UTF-8.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '_' || c == '+' || c == ',' || c == '-' ||
          c == '.' || c == '/'))
      plain = false;
  }
  return plain ? std::string(s) : EscapeAll(s);
}

std::string LockDiscoveryXML(const std::string& token, const LockDetails& d) {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  s += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n";
  s += "\t<D:locktype><D:write/></D:locktype>\n";
  s += "\t<D:lockscope><D:exclusive/></D:lockscope>\n";
  s += std::string("\t<D:depth>") + (d.zero_depth ? "0" : "infinity") + "</D:depth>\n";
  s += "\t<D:owner>" + d.owner_xml + "</D:owner>\n";
  // A negative duration stands for a lock that does not expire. Otherwise fractions of a second
  // are cut off, so 90.5 seconds is reported as Second-90.
  s += "\t<D:timeout>" +
       (d.duration < LockDuration::zero()
            ? std::string("Infinite")
            : "Second-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d.duration).count())) +
       "</D:timeout>\n";
  s += "\t<D:locktoken><D:href>" + EscapeText(token) + "</D:href></D:locktoken>\n";
  s += "\t<D:lockroot><D:href>" + EscapeText(d.root) + "</D:href></D:lockroot>\n";
  s += "</D:activelock></D:lockdiscovery></D:prop>";
  return s;
}

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

Response MakePropstatResponse(std::string_view href, std::vector<Propstat> groups) {
  Response r;
  // Takes an unencoded path. Write only escapes hrefs for XML, so one put into a Response by other
  // means must be percent-encoded already.
  r.hrefs.push_back(utils::PercentEncode(href, "$&+,/:;=@"));
  r.propstats = std::move(groups);
  return r;
}

bool MultistatusWriter::Write(const Response& r) {
  if (r.hrefs.empty()) return false;
  // A response for one href needs either property groups or a status, not both and not neither;
  // one for several hrefs needs a status and no groups. These tests come before Start, so a
  // refused response writes nothing and does not begin the reply.
  if (r.hrefs.size() == 1 && r.propstats.empty() == r.status.empty()) return false;
  if (r.hrefs.size() > 1 && (r.status.empty() || !r.propstats.empty())) return false;
  Start();
  buf_ += "<D:response>";
  for (const auto& h : r.hrefs) {
    buf_ += "<D:href>";
    buf_ += EscapeText(h);
    buf_ += "</D:href>";
  }
  for (const auto& ps : r.propstats) {
    buf_ += kPropstatOpen;
    for (const auto& p : ps.props) AppendProperty(p, buf_);
    buf_ += PropstatClose(ps);
  }
  if (!r.status.empty()) buf_ += "<D:status>" + EscapeText(r.status) + "</D:status>";
  if (!r.xml_error.empty()) buf_ += "<D:error>" + r.xml_error + "</D:error>";
  if (!r.description.empty()) buf_ += "<D:responsedescription>" + EscapeText(r.description) + "</D:responsedescription>";
  EndResponse();
  return true;
}

// The streaming counterpart of Write: the caller appends its property groups to the returned
// buffer and then calls EndResponse. The href is encoded just as in MakePropstatResponse.
std::string& MultistatusWriter::BeginResponse(std::string_view href) {
  Start();
  buf_ += "<D:response><D:href>";
  AppendEscapedText(buf_, utils::PercentEncode(href, "$&+,/:;=@"));
  buf_ += "</D:href>";
  return buf_;
}

void MultistatusWriter::EndResponse() {
  buf_ += "</D:response>";
  // The body leaves in pieces of this size (each a chunk of the reply).
  if (buf_.size() >= (64u << 10)) Flush();
}

void MultistatusWriter::Start() {
  // The stream pointer doubles as the mark that the reply has begun, so begin_ runs once, at the
  // first response.
  if (out_) return;
  out_ = &begin_();
  buf_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
}

void MultistatusWriter::Flush() {
  if (!out_ || buf_.empty()) return;
  out_->write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  buf_.clear();
}

void MultistatusWriter::Close() {
  // Without a response nothing was begun and nothing is written here. Call it once, after the last
  // response: the pointer stays set, so a second call would add another closing tag.
  if (!out_) return;
  buf_ += "</D:multistatus>";
  Flush();
  out_->flush();
}

}  // namespace dravo::controller::webdav
