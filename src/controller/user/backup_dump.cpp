/*
 * Writes the system tables of a database out as SQL text and, in the other direction, decides
 * whether such text has the form written here. Backupmysql first asks KeepsBackslashEscapes, then
 * streams statements built by OneLine and Literal through DumpFile. For reading back,
 * SplitStatements cuts a text into statements and CheckStatement turns one into tokens that a
 * Cursor walks, giving a reason for refusal instead of throwing. Both directions share
 * IsSystemTable and the same quoting rules, so a change to what is written needs a matching change
 * in the checks. The checks run no SQL themselves.
 */
#include "controller/user/backup_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace dravo::controller::user::backup {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The cast matters because std::isalnum is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// One token of a statement as the server's lexer sees it (backslash escapes on).
struct Token {
  enum Kind { Word, Name, Text, Number, Punct } kind;
  std::string text;  // a word as written, a name or text unquoted, a number, one punctuation
};

// The tokens of one statement; nullopt with `why` set for what the dump never holds (comments,
// an unterminated quote, characters outside the SQL it writes).
std::optional<std::vector<Token>> Lex(std::string_view s, std::string& why) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsBlank(c)) {
      ++i;
    } else if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '*') ||
               (c == '-' && i + 1 < s.size() && s[i + 1] == '-')) {
      why = "comment";
      return std::nullopt;
    } else if (c == '\'' || c == '"') {
      std::string text;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        // The character after a backslash is kept as it stands, so \n gives the letter n. What
        // counts is skipping both characters: in 'a\'b' the middle quote does not end the text.
        if (s[j] == '\\' && j + 1 < s.size()) {
          text += s[j + 1];
          j += 2;
        } else if (s[j] == c && j + 1 < s.size() && s[j + 1] == c) {
          text += c;
          j += 2;
        } else if (s[j] == c) {
          closed = true;
          ++j;
          break;
        } else {
          text += s[j++];
        }
      }
      if (!closed) {
        why = "unterminated text";
        return std::nullopt;
      }
      out.push_back({Token::Text, std::move(text)});
      i = j;
    } else if (c == '`') {
      // A doubled backquote is not joined into one name: `a``b` gives the two tokens a and b,
      // which the grammar then refuses where it wants a single table name.
      const std::size_t end = s.find('`', i + 1);
      if (end == std::string_view::npos) {
        why = "unterminated name";
        return std::nullopt;
      }
      out.push_back({Token::Name, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      // A sign belongs to the number only directly after e or E, so 1.5e-3 is one token while 1-2
      // is three. The first character is a digit, so s[j - 1] stays inside this number.
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.' ||
                              ((s[j] == '-' || s[j] == '+') && (s[j - 1] == 'e' || s[j - 1] == 'E'))))
        ++j;
      out.push_back({Token::Number, std::string(s.substr(i, j - i))});
      i = j;
    } else if (IsWordChar(c)) {
      std::size_t j = i;
      while (j < s.size() && IsWordChar(s[j])) ++j;
      out.push_back({Token::Word, std::string(s.substr(i, j - i))});
      i = j;
    } else if (std::string_view("(),=-+.").find(c) != std::string_view::npos) {
      out.push_back({Token::Punct, std::string(1, c)});
      ++i;
    } else {
      // Reached by ";" too, so text that still holds a second statement is refused here.
      why = std::string("character '") + c + "'";
      return std::nullopt;
    }
  }
  return out;
}

// Walks the tokens of one statement.
class Cursor {
 public:
  // Keeps a reference, so the token vector must outlive the cursor.
  explicit Cursor(const std::vector<Token>& t) : t_(t) {}
  bool done() const { return i_ >= t_.size(); }
  const Token* peek() const { return done() ? nullptr : &t_[i_]; }
  // The next token is the keyword `w` (any case): consume it.
  bool Keyword(std::string_view w) {
    // `w` must be given in lower case, as only the token is lowered. A name in backquotes has
    // another kind and so never matches a keyword.
    if (done() || t_[i_].kind != Token::Word || Lower(t_[i_].text) != w) return false;
    ++i_;
    return true;
  }
  bool Punct(char p) {
    if (done() || t_[i_].kind != Token::Punct || t_[i_].text[0] != p) return false;
    ++i_;
    return true;
  }
  // A table name, bare or in backquotes.
  std::optional<std::string> TableName() {
    if (done() || (t_[i_].kind != Token::Word && t_[i_].kind != Token::Name)) return std::nullopt;
    return t_[i_++].text;
  }
  // Has no bounds check: call it only after done() or peek() has shown that a token is left.
  const Token& Next() { return t_[i_++]; }

 private:
  const std::vector<Token>& t_;
  std::size_t i_ = 0;
};

// Returns the reason for refusal, or nullopt with the name consumed. Of a qualified name it takes
// the first part only; the "." left behind makes the caller's next check fail.
std::optional<std::string> SystemTable(Cursor& c) {
  auto name = c.TableName();
  if (!name) return "a table name expected";
  if (!IsSystemTable(*name)) return "table " + *name + " is not one of the system's";
  return std::nullopt;
}

// ( literal, literal, ... ) with texts, numbers (an optional sign) and NULL only.
std::optional<std::string> ValueRow(Cursor& c) {
  if (!c.Punct('(')) return "\"(\" expected";
  while (true) {
    const Token* t = c.peek();
    if (!t) return "unterminated row";
    // The lexer splits a sign from its digits, so -5 arrives as "-" and 5 and both are consumed
    // here.
    if (t->kind == Token::Punct && (t->text == "-" || t->text == "+")) {
      c.Next();
      t = c.peek();
      if (!t || t->kind != Token::Number) return "a number expected";
      c.Next();
    } else if (t->kind == Token::Text || t->kind == Token::Number) {
      c.Next();
    } else if (!c.Keyword("null")) {
      // An empty row and a comma before ")" end here too, since ")" is no value. So do function
      // calls and subqueries, which start with a word or a bracket.
      return "only literal values may be inserted";
    }
    if (c.Punct(')')) return std::nullopt;
    if (!c.Punct(',')) return "\",\" expected between values";
  }
}

std::optional<std::string> CheckInsert(Cursor& c) {
  if (!c.Keyword("into")) return "INTO expected";
  if (auto e = SystemTable(c)) return e;
  if (c.Punct('(')) {  // a column list
    while (true) {
      auto col = c.TableName();
      if (!col) return "a column name expected";
      if (c.Punct(')')) break;
      if (!c.Punct(',')) return "\",\" expected between columns";
    }
  }
  if (!c.Keyword("values")) return "VALUES expected";
  while (true) {
    if (auto e = ValueRow(c)) return e;
    // Success needs the statement to end right after a row, so a trailing clause such as ON
    // DUPLICATE KEY UPDATE is refused by the check for a comma.
    if (c.done()) return std::nullopt;
    if (!c.Punct(',')) return "only rows of values may follow VALUES";
  }
}

std::optional<std::string> CheckCreate(Cursor& c) {
  if (!c.Keyword("table")) return "TABLE expected";
  if (auto e = SystemTable(c)) return e;
  if (!c.Punct('(')) return "\"(\" expected";
  // Columns, keys and constraints: any words, names, texts and numbers in balanced brackets,
  // no qualified names, and references only to system tables.
  int depth = 1;
  // The opening bracket is already consumed, hence the start at 1: in (id int(11)) the depth goes
  // 1, 2, 1, 0 and the loop stops at the last bracket.
  while (depth > 0) {
    if (c.done()) return "unterminated table definition";
    // Tested before the general Next(), which would swallow the word and leave the referenced
    // table unchecked.
    if (c.Keyword("references")) {
      if (auto e = SystemTable(c)) return e;
      continue;
    }
    const Token& t = c.Next();
    // Bare words only: a column named `as` in backquotes or a comment text containing select
    // passes.
    if (t.kind == Token::Word) {
      const std::string w = Lower(t.text);
      if (w == "select" || w == "as") return "computed definitions are not part of a dump";
    }
    if (t.kind != Token::Punct) continue;
    if (t.text == "(") ++depth;
    else if (t.text == ")") --depth;
    else if (t.text == ".") return "qualified names are not part of a dump";
  }
  // Table options.
  while (!c.done()) {
    // Commas between options are optional, as in MySQL's own syntax.
    if (c.Punct(',')) continue;
    c.Keyword("default");
    bool engine = false;
    // Each Keyword call consumes its word on a match, so this chain both recognises the option and
    // moves to its value. For DEFAULT CHARSET=utf8mb4 the optional DEFAULT is gone by now and the
    // cursor ends up on "=".
    if (c.Keyword("character")) {
      if (!c.Keyword("set")) return "SET expected";
    } else if (c.Keyword("engine")) {
      engine = true;
    } else if (!c.Keyword("charset") && !c.Keyword("collate") && !c.Keyword("auto_increment") &&
               !c.Keyword("row_format") && !c.Keyword("comment")) {
      const Token* t = c.peek();
      return "table option " + (t ? t->text : std::string()) + " is not part of a dump";
    }
    c.Punct('=');
    const Token* v = c.peek();
    if (!v || v->kind == Token::Punct) return "an option value expected";
    // Engines that keep rows elsewhere (another server, a file) are not part of a dump.
    if (engine && !(v->kind == Token::Word && (Lower(v->text) == "innodb" || Lower(v->text) == "myisam" ||
                                               Lower(v->text) == "aria")))
      return "engine " + v->text + " is not part of a dump";
    c.Next();
  }
  return std::nullopt;
}

}  // namespace

bool IsSystemTable(std::string_view name) {
  constexpr std::string_view prefix = "dravo_";
  // The prefix alone is not a name, and an upper-case letter anywhere refuses it. The narrow
  // character set is what lets Backupmysql write these names without quoting.
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

std::string QuoteValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  // Works byte by byte; bytes not listed, including those of multi-byte characters, are copied
  // unchanged. A NUL becomes two characters, a backslash and the digit 0.
  for (char ch : value) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\x1a': out += "\\Z"; break;
      default: out += ch;
    }
  }
  out += '\'';
  return out;
}

std::vector<std::string> SplitStatements(std::string_view text) {
  std::vector<std::string> out;
  auto push = [&](std::size_t from, std::size_t to) {
    while (from < to && IsBlank(text[from])) ++from;
    while (to > from && IsBlank(text[to - 1])) --to;
    if (to > from) out.emplace_back(text.substr(from, to - from));
  };
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quote) {
      // Backquoted names have no backslash escapes, so the skip applies to the two text quotes
      // only. A doubled quote needs no case of its own: in 'a''b' the first closes the text and
      // the second reopens it at once.
      if (ch == '\\' && quote != '`') ++i;
      else if (ch == quote) quote = 0;
    } else if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
    } else if (ch == ';') {
      push(start, i);
      start = i + 1;
    }
  }
  // The last statement counts even without a closing ";". After an unterminated quote the whole
  // rest lands here as one piece, which Lex then refuses.
  push(start, text.size());
  return out;
}

std::optional<std::string> CheckStatement(std::string_view statement) {
  std::string why;
  auto tokens = Lex(statement, why);
  if (!tokens) return why;
  Cursor c(*tokens);
  std::optional<std::string> err;
  if (c.Keyword("set")) {
    if (!c.Keyword("foreign_key_checks") || !c.Punct('=')) return "only SET FOREIGN_KEY_CHECKS is part of a dump";
    const Token* v = c.peek();
    if (!v || v->kind != Token::Number || (v->text != "0" && v->text != "1")) return "0 or 1 expected";
    c.Next();
  } else if (c.Keyword("drop")) {
    if (!c.Keyword("table") || !c.Keyword("if") || !c.Keyword("exists")) return "DROP TABLE IF EXISTS expected";
    err = SystemTable(c);
  } else if (c.Keyword("create")) {
    err = CheckCreate(c);
  } else if (c.Keyword("insert")) {
    err = CheckInsert(c);
  } else {
    const Token* t = c.peek();
    return "statement " + (t ? t->text : std::string()) + " is not part of a dump";
  }
  if (err) return err;
  // The branches check only the form they know; whatever follows is caught here. DROP TABLE IF
  // EXISTS dravo_a, dravo_b fails at the comma.
  if (!c.done()) return "unexpected " + c.Next().text;
  return std::nullopt;
}

bool KeepsBackslashEscapes(database::Executor& db) {
  auto row = db.QueryOne("select @@SESSION.sql_mode as m");
  // A query without a row counts as false, so an unknown mode is treated like the unsuitable one.
  return row && row->Text("m").find("NO_BACKSLASH_ESCAPES") == std::string::npos;
}

namespace {

// SHOW CREATE TABLE on one line: line breaks outside quoted texts become blanks.
std::string OneLine(std::string_view create) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < create.size(); ++i) {
    const char ch = create[i];
    if (quote) {
      out += ch;
      // Copies the escaped character together with its backslash, so that \' does not end the
      // quoted text.
      if (ch == '\\' && quote != '`' && i + 1 < create.size()) out += create[++i];
      else if (ch == quote) quote = 0;
    } else if (ch == '\n' || ch == '\r') {
      out += ' ';
    } else {
      if (ch == '\'' || ch == '"' || ch == '`') quote = ch;
      out += ch;
    }
  }
  return out;
}

// NULL stays unquoted, as in quotes it would be a four-letter text. Numbers are written as quoted
// texts: the double 0.1 becomes '0.1' and the server converts it on insert.
std::string Literal(const database::Value& v) {
  if (database::IsNull(v)) return "NULL";
  if (auto* d = std::get_if<double>(&v)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);  // shortest text that reads back the same
    return QuoteValue(ec == std::errc() ? std::string_view(buf, end - buf) : std::string_view("0"));
  }
  return QuoteValue(database::AsText(v));
}

class DumpFile {
 public:
  explicit DumpFile(const std::filesystem::path& path) : path_(path) {
    // O_TRUNC empties an existing file, and O_NOFOLLOW makes the open fail when the last part of
    // the path is a symbolic link.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
  }
  // Does not flush: when an exception unwinds before Close, the buffered rest is dropped and the
  // file stays incomplete.
  ~DumpFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Write(std::string_view s) {
    buf_ += s;
    // Collects about 1 MiB before writing, so that a table of many short rows does not cost one
    // system call per row.
    if (buf_.size() >= (1u << 20)) Flush();
  }
  // Must be called for a complete file: it writes the buffered rest and reports a failing close by
  // throwing, which the destructor does not do.
  void Close() {
    Flush();
    if (::close(fd_) != 0) throw std::runtime_error("close " + path_.string() + ": " + std::strerror(errno));
    fd_ = -1;
  }

 private:
  void Flush() {
    std::size_t done = 0;
    while (done < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("write " + path_.string() + ": " + std::strerror(errno));
      // write may take fewer bytes than asked, so the loop goes on from where it stopped.
      done += static_cast<std::size_t>(n);
    }
    buf_.clear();
  }
  std::filesystem::path path_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace

void Backupmysql(database::Executor& db, const std::filesystem::path& path) {
  // Comes before the file is opened, so a refusal leaves an existing file at `path` untouched.
  if (!KeepsBackslashEscapes(db)) throw std::runtime_error("sql_mode NO_BACKSLASH_ESCAPES is set");
  DumpFile out(path);
  // With the checks off, tables can be dropped, created and filled in the order SHOW TABLES gives,
  // even when one refers to a later one.
  out.Write("SET FOREIGN_KEY_CHECKS = 0;");
  for (const auto& t : db.Query("show tables")) {
    const std::string table = database::AsText(t.at(0));
    // Tables of other applications in the same database are not ours to back up or restore.
    if (!IsSystemTable(table)) continue;
    auto create = db.QueryOne("SHOW CREATE TABLE `" + table + "`");
    // SHOW CREATE TABLE answers with the name in column 0 and the definition in column 1.
    if (!create || create->size() < 2) throw std::runtime_error("no definition of " + table);
    out.Write("DROP TABLE IF EXISTS " + table + ";");
    out.Write(OneLine(database::AsText(create->at(1))) + ";");
    for (const auto& row : db.Query("SELECT * FROM `" + table + "`")) {
      // No column list is written: the values rely on SELECT * giving the columns in the order of
      // the CREATE TABLE above.
      std::string line = "insert into " + table + " values(";
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) line += ',';
        line += Literal(row.at(i));
      }
      line += ");";
      out.Write(line);
    }
  }
  out.Write("SET FOREIGN_KEY_CHECKS = 1;");
  out.Close();
}

}  // namespace dravo::controller::user::backup
