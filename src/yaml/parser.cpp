// Recursive-descent YAML 1.2 parser that records byte spans.
//
// The parser works directly on the source bytes (no token stream) so every
// node knows exactly where its text lies. Errors are raised internally as a
// ParseError and turned into a base::Error at the entry point.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "yaml/yaml.h"
#include "base/trim.h"

namespace velquora::yaml {

namespace {

// Carries a byte offset into the source, not a line number. Run catches it and works out the line
// and column from the offset, so code that fails need not know which line it is on.
struct ParseError {
  size_t pos;
  std::string msg;
};

// Counts DepthGuard objects, not collections. A nested collection takes two, one for the node and
// one for the collection itself, so the limit is reached at about 200 levels of nesting. It bounds
// the recursion and with it the stack used.
constexpr int kMaxDepth = 400;

bool IsWhite(char c) { return c == ' ' || c == '\t'; }
bool IsBreak(char c) { return c == '\n' || c == '\r'; }
// The '\0' stands for the end of input, which is what At returns past the last byte. Run has
// refused real NUL bytes by then, so the two cannot be confused.
bool IsBlankOrEnd(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }
bool IsFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }
// strchr also finds the terminating '\0' of its string, so the end of input would count as an
// indicator without the last test.
bool IsIndicator(char c) { return std::strchr("-?:,[]{}#&*!|>'\"%@`", c) != nullptr && c != '\0'; }
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a code point up to 0x10FFFF that is no surrogate; the escape code checks this before it
// calls. For example 0x2028 takes the three-byte branch and gives E2 80 A8.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Rejects bytes YAML never allows (C0 controls other than tab and line
// breaks, DEL, malformed UTF-8). Returns the offset of the first bad byte or
// kNoPos.
size_t FindInvalidByte(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return i;
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    // The lead byte promises more bytes than the text still has. The offset reported is that of
    // the lead byte, as for the other malformed sequences.
    if (i + len > n) return i;
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses values written with more bytes than they need, surrogates and values past the
    // Unicode range. For example C1 81 decodes to 0x41, which fits in one byte, so it is rejected.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return kNoPos;
}

}  // namespace

// Holds one cursor, made of pos_, line_ and line_start_, which the Parse methods move forward
// through the text. The three belong together: code that tries something and steps back has to
// restore all of them, or columns and line numbers go wrong. An object serves for one Run, because
// Run moves the tree out.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    *tree_.source_ = std::string(text);
    // The view is taken from the tree's own copy, not from the caller's text. Nodes keep views
    // into it, and the string lives on the heap, so they remain valid when the tree is moved to
    // the caller.
    s_ = *tree_.source_;
  }

  base::Result<Tree> Run() {
    try {
      // Done before any parsing, since the rest of the parser reads a '\0' from At as the end of
      // input.
      size_t bad = FindInvalidByte(s_);
      if (bad != kNoPos) throw ParseError{bad, "包含不允许的字符"};
      ParseStream();
    } catch (const ParseError& e) {
      // Counted from the start of the text, because an error may point to an earlier line than the
      // cursor's, as with a quote that is not closed.
      auto [line, col] = LineColumn(e.pos);
      return base::Fail(base::Errorf("yaml: 第 {} 行第 {} 列: {}", line, col, e.msg));
    }
    // The tree is a member and cannot be copied, so it has to be moved out explicitly.
    return std::move(tree_);
  }

 private:
  // Tells which indicator led to a node. It settles two questions: whether a block sequence may
  // stand at the parent's own column, and whether a block collection may start on the indicator's
  // line.
  enum class Ctx { Document, MapValue, SeqItem, ExplicitKey, ExplicitValue };
  // The flow variants also end a plain scalar at a comma or bracket. The key variants end it at
  // the line break, since no folding is tried for them.
  enum class PlainCtx { Block, Flow, BlockKey, FlowKey };

  // ---- character access -------------------------------------------------

  char At(size_t p) const { return p < s_.size() ? s_[p] : '\0'; }
  char Cur() const { return At(pos_); }
  bool Eof() const { return pos_ >= s_.size(); }
  // Counts bytes, so a tab or one byte of a multi-byte character is one column. The result is
  // right only for a position on the cursor's current line.
  int Column(size_t p) const { return static_cast<int>(p - line_start_); }
  int Col() const { return Column(pos_); }

  [[noreturn]] void Fail(size_t p, std::string msg) const { throw ParseError{p, std::move(msg)}; }

  // Both results are 1-based. A "\r\n" pair is counted once, at its '\n', and continuation bytes
  // are left out so that the column counts characters: in "键: @" the '@' is at byte 5 but in
  // column 4.
  std::pair<int, int> LineColumn(size_t p) const {
    p = std::min(p, s_.size());
    int line = 1;
    size_t ls = 0;
    for (size_t i = 0; i < p; ++i) {
      if (s_[i] == '\n' || (s_[i] == '\r' && At(i + 1) != '\n')) {
        ++line;
        ls = i + 1;
      }
    }
    int col = 1;
    for (size_t i = ls; i < p; ++i) {
      if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++col;
    }
    return {line, col};
  }

  // Consumes one line break at pos_.
  void ConsumeBreak() {
    // Steps over the '\r' of a "\r\n" pair first, so the pair counts as a single line. The cursor
    // has to be at a break when this is called.
    if (Cur() == '\r' && At(pos_ + 1) == '\n') ++pos_;
    ++pos_;
    ++line_;
    line_start_ = pos_;
  }

  void SkipWhite() {
    while (IsWhite(Cur())) ++pos_;
  }

  // True when only spaces and tabs precede pos_ on its line.
  bool FirstOnLine() const {
    for (size_t i = line_start_; i < pos_; ++i) {
      if (!IsWhite(s_[i])) return false;
    }
    return true;
  }

  // Leading spaces of the current line (tabs stop the count).
  int LineIndent() const {
    size_t i = line_start_;
    while (i < s_.size() && s_[i] == ' ') ++i;
    return static_cast<int>(i - line_start_);
  }

  bool CommentStartsHere() const {
    // A '#' that touches the text before it is no comment. The byte order mark is the exception: a
    // '#' right after it is at the start of the line, though the byte before it is neither blank
    // nor a break.
    return Cur() == '#' && (pos_ == 0 || IsWhite(s_[pos_ - 1]) || IsBreak(s_[pos_ - 1]) ||
                            (pos_ == 3 && bom_));
  }

  // Skips spaces, tabs, comments and line breaks. Returns true when at
  // least one line break was crossed.
  bool SkipSeparation() {
    bool crossed = false;
    for (;;) {
      SkipWhite();
      if (Cur() == '#') {
        // Reached when a '#' touches the end of a node, as in ["a"#b]. Plain scalars take such a
        // '#' in as text, so it does not get here from them.
        if (!CommentStartsHere()) Fail(pos_, "注释前必须有空白");
        while (!Eof() && !IsBreak(Cur())) ++pos_;
      }
      if (IsBreak(Cur())) {
        ConsumeBreak();
        crossed = true;
        continue;
      }
      // The cursor is now at content or at the end of input, and callers have to tell these apart
      // with Eof.
      return crossed;
    }
  }

  // "---" or "..." followed by white space, at the start of a line (a byte
  // order mark before it does not count as part of the line).
  bool AtDocumentMarker(size_t p) const {
    bool line_start = p == 0 || p == line_start_ || IsBreak(At(p - 1));
    if (!line_start) return false;
    if (p + 3 > s_.size()) return false;
    bool dashes = s_.compare(p, 3, "---") == 0;
    bool dots = s_.compare(p, 3, "...") == 0;
    // The blank after the marker matters: "---a" is a plain scalar, not a document start.
    return (dashes || dots) && IsBlankOrEnd(At(p + 3));
  }
  bool AtMarkerLineStart() const { return Col() == 0 && AtDocumentMarker(pos_); }

  // After a node: only white space and a comment may follow on its line.
  void ExpectLineEnd() {
    SkipWhite();
    if (Cur() == '#') {
      if (!CommentStartsHere()) Fail(pos_, "注释前必须有空白");
      while (!Eof() && !IsBreak(Cur())) ++pos_;
    }
    // Stops at the line break without consuming it, so callers can still look at the break or
    // cross it with SkipSeparation.
    if (!Eof() && !IsBreak(Cur())) Fail(pos_, "节点之后出现多余内容");
  }

  Node* NewNode(Kind kind, size_t begin) {
    Node* n = tree_.NewNode();
    n->kind = kind;
    n->span.begin = begin;
    n->content_begin = begin;
    // Line and column come from the cursor's current line, so a node is best created before its
    // text is read.
    n->line = line_;
    n->column = Column(begin);
    return n;
  }

  Node* EmptyScalar(size_t at, int indent) {
    Node* n = tree_.NewNode();
    n->kind = Kind::Scalar;
    n->style = Style::Plain;
    n->span = {at, at};
    n->content_begin = at;
    n->line = line_;
    // The place may lie on a line the cursor has already left, where Column would be negative.
    // ParseBlockNode then replaces both line and column with the ones it saved.
    n->column = at >= line_start_ ? Column(at) : 0;
    n->indent = indent;
    return n;
  }

  struct Props {
    size_t begin = kNoPos;
    std::string_view tag;
    std::string_view anchor;
    bool has_tag = false;
    bool has_anchor = false;
    bool any() const { return has_tag || has_anchor; }
  };

  // Runs after the node has been parsed completely. An alias inside an anchored collection
  // therefore does not find that collection's anchor, and alias targets cannot form a cycle.
  void Apply(Node* n, Props& p) {
    if (!p.any()) return;
    // Only the span grows to take in the properties; content_begin, line and column keep pointing
    // at the content.
    n->span.begin = p.begin;
    if (p.has_tag) n->tag = p.tag;
    if (p.has_anchor) {
      n->anchor = p.anchor;
      // A repeated anchor name replaces the earlier one, so an alias gets the latest node of that
      // name before it.
      anchors_[n->anchor] = n;
    }
  }

  struct DepthGuard {
    Parser* p;
    explicit DepthGuard(Parser* parser) : p(parser) {
      // When this throws, the destructor does not run and depth_ stays one too high. That does no
      // harm, as the error ends the parse.
      if (++p->depth_ > kMaxDepth) p->Fail(p->pos_, "嵌套层次过深");
    }
    ~DepthGuard() { --p->depth_; }
  };

  // ---- properties -------------------------------------------------------

  std::string_view ParseAnchorName() {
    size_t b = pos_;
    while (!Eof() && !IsBlankOrEnd(Cur()) && !IsFlowIndicator(Cur())) ++pos_;
    // Shared by anchors and aliases. A colon counts as part of the name, so an alias used as a key
    // needs a space before its colon: "*a : 1", while "*a:" names the anchor "a:".
    if (pos_ == b) Fail(b, "锚点名为空");
    return s_.substr(b, pos_ - b);
  }

  static bool IsUriChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    // The percent sign is let through here and checked by DecodeUri. The '\0' test is needed
    // because strchr finds the string's terminator too.
    return std::strchr("-#;/?:@&=+$,_.!~*'()[]%", c) != nullptr && c != '\0';
  }

  std::string DecodeUri(size_t b, size_t e) {
    std::string out;
    for (size_t i = b; i < e; ++i) {
      if (s_[i] == '%') {
        // Both hex digits have to lie before e, or they would be read from the text after the tag.
        // For example "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4" at the end of a tag
        // fails.
        if (i + 2 >= e + 0 && !(i + 2 < e)) Fail(i, "标签中的百分号转义不完整");
        if (!IsHex(At(i + 1)) || !IsHex(At(i + 2))) Fail(i, "标签中的百分号转义不正确");
        out += static_cast<char>(base::HexDigitValue(s_[i + 1]) * 16 + base::HexDigitValue(s_[i + 2]));
        i += 2;
      } else {
        out += s_[i];
      }
    }
    return out;
  }

  std::string ParseTag() {
    size_t b = pos_;
    ++pos_;  // '!'
    // A tag in angle brackets is complete as written, so it skips the handle lookup below.
    if (Cur() == '<') {
      ++pos_;
      size_t vb = pos_;
      while (!Eof() && Cur() != '>' && !IsBlankOrEnd(Cur())) {
        if (!IsUriChar(Cur())) Fail(pos_, "标签中有不允许的字符");
        ++pos_;
      }
      if (Cur() != '>') Fail(b, "标签缺少 '>'");
      size_t ve = pos_;
      ++pos_;
      if (vb == ve) Fail(b, "标签为空");
      return DecodeUri(vb, ve);
    }
    // Handle: "!", "!!" or "!name!"
    std::string handle = "!";
    size_t p = pos_;
    while (p < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p])) || s_[p] == '-')) ++p;
    // A second '!' closes a handle. "!!str" gives the handle "!!" and the suffix "str", "!e!x"
    // gives "!e!" and "x". In "!local" there is no second '!', so the handle stays "!" and the
    // suffix starts right after it.
    if (At(p) == '!') {
      handle = std::string(s_.substr(b, p + 1 - b));
      pos_ = p + 1;
    }
    size_t sb = pos_;
    while (!Eof() && !IsBlankOrEnd(Cur()) && !IsFlowIndicator(Cur())) {
      if (!IsUriChar(Cur()) || Cur() == '!') Fail(pos_, "标签中有不允许的字符");
      ++pos_;
    }
    size_t se = pos_;
    if (handle == "!" && sb == se) return "!";  // non-specific tag
    // The document's %TAG entries are looked up first, so they can override the built-in meaning
    // of "!" and "!!". A named handle has no built-in meaning and must have been declared.
    auto it = tag_handles_.find(handle);
    std::string prefix;
    if (it != tag_handles_.end()) {
      prefix = it->second;
    } else if (handle == "!") {
      prefix = "!";
    } else if (handle == "!!") {
      prefix = "tag:yaml.org,2002:";
    } else {
      Fail(b, "未定义的标签句柄 " + handle);
    }
    if (sb == se) Fail(b, "标签为空");
    return prefix + DecodeUri(sb, se);
  }

  // Parses anchor and tag (either order, at most one each) at pos_.
  Props ParseProps() {
    Props p;
    p.begin = pos_;
    for (int i = 0; i < 2; ++i) {
      if (Cur() == '&' && !p.has_anchor) {
        ++pos_;
        p.anchor = ParseAnchorName();
        p.has_anchor = true;
      } else if (Cur() == '!' && !p.has_tag) {
        p.tag = tree_.Keep(ParseTag());
        p.has_tag = true;
      } else {
        break;
      }
      // Inside a flow collection a comma or bracket may follow directly, as in [&a, b], where the
      // anchor belongs to an empty node.
      if (!IsBlankOrEnd(Cur()) && !(flow_depth_ > 0 && IsFlowIndicator(Cur()))) {
        Fail(pos_, "属性之后需要空白");
      }
      // White space is given back when no second property follows. The cursor then stands right
      // after the last property, which is where an empty node would be placed.
      size_t save = pos_;
      int save_line = line_;
      size_t save_ls = line_start_;
      SkipWhite();
      if (Cur() != '&' && Cur() != '!') {
        pos_ = save;
        line_ = save_line;
        line_start_ = save_ls;
        break;
      }
    }
    return p;
  }

  // ---- look-ahead -------------------------------------------------------

  // Skips a quoted scalar starting at p on one line; returns the position
  // after the closing quote or kNoPos when the quote does not close on the
  // line.
  size_t SkipQuotedOnLine(size_t p) const {
    // Works on raw text and decodes nothing, since callers only need to know where the scalar
    // ends.
    char q = s_[p];
    ++p;
    while (p < s_.size() && !IsBreak(s_[p])) {
      if (q == '\'' && s_[p] == '\'') {
        if (At(p + 1) == '\'') {
          p += 2;
          continue;
        }
        return p + 1;
      }
      if (q == '"') {
        if (s_[p] == '\\') {
          // Jumps over the escaped character, so an escaped quote does not end the scalar.
          p += 2;
          continue;
        }
        if (s_[p] == '"') return p + 1;
      }
      ++p;
    }
    return kNoPos;
  }

  // Skips a flow collection starting at p on one line.
  size_t SkipFlowOnLine(size_t p) const {
    int depth = 0;
    while (p < s_.size() && !IsBreak(s_[p])) {
      char c = s_[p];
      if (c == '"' || c == '\'') {
        // A quote opens a quoted scalar only where a node can start. Elsewhere it is an ordinary
        // character, as in [it's], and treating it as an opening quote would run past the closing
        // bracket.
        if (p > 0 && !IsWhite(s_[p - 1]) && !IsFlowIndicator(s_[p - 1]) && s_[p - 1] != ':') {
          ++p;
          continue;
        }
        size_t e = SkipQuotedOnLine(p);
        if (e == kNoPos) return kNoPos;
        p = e;
        continue;
      }
      // The rest of the line is a comment, so a bracket in it closes nothing.
      if (c == '#' && p > 0 && IsWhite(s_[p - 1])) return kNoPos;
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return kNoPos;
  }

  // Whether an implicit block mapping key (with optional properties) starts
  // at p and is followed by ':' on the same line.
  bool ImplicitKeyAhead(size_t p) const {
    // Reads ahead without moving the cursor or creating nodes. The block code asks this before it
    // decides between a mapping and a scalar, so the answer must agree with what
    // ParseImplicitKeyNode later accepts.
    size_t start = p;
    // properties
    for (int i = 0; i < 2 && (At(p) == '&' || At(p) == '!'); ++i) {
      while (p < s_.size() && !IsBlankOrEnd(s_[p])) ++p;
      while (IsWhite(At(p))) ++p;
    }
    char c = At(p);
    if (c == '\0' || IsBreak(c)) return false;
    if (c == '#') return false;
    // "&a : v" has an empty key that carries an anchor. Without properties the colon is an
    // indicator of its own, and callers test for that themselves.
    if (c == ':' && IsBlankOrEnd(At(p + 1))) return p > start;  // properties of an empty key
    if (c == '*') {
      while (p < s_.size() && !IsBlankOrEnd(s_[p])) ++p;
      while (IsWhite(At(p))) ++p;
      return At(p) == ':' && IsBlankOrEnd(At(p + 1));
    }
    if (c == '"' || c == '\'') {
      size_t e = SkipQuotedOnLine(p);
      if (e == kNoPos) return false;
      while (IsWhite(At(e))) ++e;
      return At(e) == ':' && IsBlankOrEnd(At(e + 1));
    }
    if (c == '[' || c == '{') {
      size_t e = SkipFlowOnLine(p);
      if (e == kNoPos) return false;
      while (IsWhite(At(e))) ++e;
      return At(e) == ':' && IsBlankOrEnd(At(e + 1));
    }
    // These three can also begin a plain scalar when something follows directly, so "-1: x" has
    // the key "-1" while "- 1: x" starts a sequence.
    if ((c == '-' || c == '?' || c == ':') && IsBlankOrEnd(At(p + 1))) return false;
    if (IsIndicator(c) && c != '-' && c != '?' && c != ':') return false;
    for (;;) {
      char d = At(p);
      if (d == '\0' || IsBreak(d)) return false;
      // A colon counts only when a blank or the end follows it: in "a:b: c" the key is "a:b".
      if (d == ':' && IsBlankOrEnd(At(p + 1))) return true;
      if (IsWhite(d) && At(p + 1) == '#') return false;
      ++p;
    }
  }

  // ---- stream and documents ---------------------------------------------

  void ParseStream() {
    if (s_.size() >= 3 && s_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      pos_ = 3;
      // Columns are counted from here, so the first key after the mark is in column 0 and markers
      // on this line are recognised.
      line_start_ = 3;
      bom_ = true;
    }
    bool after_open_doc = false;  // a document ended without "..."
    for (;;) {
      SkipSeparation();
      // A byte order mark may start any document.
      if (FirstOnLine() && s_.compare(pos_, 3, "\xEF\xBB\xBF") == 0 && Col() == 0) {
        pos_ += 3;
        line_start_ = pos_;
        continue;
      }
      if (Eof()) break;
      bool directives = false;
      bool yaml_directive = false;
      // Tag handles hold for a single document, and so do the anchors cleared below.
      tag_handles_.clear();
      while (Col() == 0 && Cur() == '%') {
        if (after_open_doc) Fail(pos_, "指令之前的文档必须以 ... 结束");
        ParseDirective(yaml_directive);
        directives = true;
        SkipSeparation();
      }
      if (Eof()) {
        if (directives) Fail(pos_, "指令之后缺少文档");
        break;
      }
      // An end marker with no document open is accepted and adds no document.
      if (AtMarkerLineStart() && Cur() == '.') {
        if (directives) Fail(pos_, "指令之后缺少文档");
        pos_ += 3;
        ExpectLineEnd();
        after_open_doc = false;
        continue;
      }
      Node* doc = NewNode(Kind::Document, pos_);
      anchors_.clear();
      if (AtMarkerLineStart() && Cur() == '-') {
        doc->explicit_start = true;
        pos_ += 3;
        // The true for same_line means that a block collection may not begin on the marker's line:
        // "--- a: 1" is refused, while "--- a" and a mapping on the next line are fine.
        Node* root = ParseBlockNode(-1, Ctx::Document, /*same_line=*/true);
        // ParseBlockNode returns an empty scalar when there is no content, as between two "---"
        // lines. Each document thus has a root, which Tree::root relies on.
        AddChild(doc, root);
      } else {
        if (directives) Fail(pos_, "指令之后必须有 ---");
        Node* root = ParseBlockNode(-1, Ctx::Document, /*same_line=*/false);
        AddChild(doc, root);
      }
      tree_.documents_.push_back(doc);
      doc->span.end = doc->children.front()->span.end;
      SkipSeparation();
      if (Eof()) break;
      // The root ended before this text, and nothing but a marker can follow it. A less indented
      // leftover line ends up here too.
      if (!AtMarkerLineStart()) Fail(pos_, "文档之后出现多余内容");
      if (Cur() == '.') {
        doc->explicit_end = true;
        pos_ += 3;
        // The "..." belongs to the document, so its span is stretched over it.
        doc->span.end = pos_;
        ExpectLineEnd();
        after_open_doc = false;
      } else {
        // The cursor stays at the "---", which the next round reads as the start of a new
        // document.
        after_open_doc = true;
      }
    }
  }

  void ParseDirective(bool& yaml_directive) {
    size_t b = pos_;
    ++pos_;
    size_t nb = pos_;
    while (!Eof() && !IsBlankOrEnd(Cur())) ++pos_;
    std::string_view name = s_.substr(nb, pos_ - nb);
    // Does not cross a line break, so a missing parameter comes back as an empty view for the
    // checks below.
    auto word = [&]() -> std::string_view {
      SkipWhite();
      size_t wb = pos_;
      while (!Eof() && !IsBlankOrEnd(Cur())) ++pos_;
      return s_.substr(wb, pos_ - wb);
    };
    if (name == "YAML") {
      if (yaml_directive) Fail(b, "重复的 %YAML 指令");
      yaml_directive = true;
      std::string_view v = word();
      size_t dot = v.find('.');
      // Only the form is checked, not which version it is: "1.2" passes, while "1", ".2" and "1."
      // are refused.
      if (v.empty() || dot == std::string_view::npos || dot == 0 || dot + 1 == v.size() ||
          v.find_first_not_of("0123456789.") != std::string_view::npos)
        Fail(b, "%YAML 指令的版本不正确");
    } else if (name != "TAG") {
      // Reserved directive: ignored with its parameters.
      while (!Eof() && !IsBreak(Cur()) && !(Cur() == '#' && IsWhite(s_[pos_ - 1]))) ++pos_;
    } else {
      std::string_view handle = word();
      std::string_view prefix = word();
      if (handle.empty() || prefix.empty() || handle.front() != '!' || handle.back() != '!')
        Fail(b, "%TAG 指令不正确");
      tag_handles_[std::string(handle)] = std::string(prefix);
    }
    ExpectLineEnd();
  }

  void AddChild(Node* parent, Node* child) {
    child->parent = parent;
    parent->children.push_back(child);
  }

  // ---- block nodes ------------------------------------------------------

  // Parses the node that follows an indicator ("key:", "-", "?", ":" or
  // "---") or starts a bare document. `n` is the indentation of the parent
  // block collection (-1 at the top level). On return pos_ is just after the
  // node's content.
  Node* ParseBlockNode(int n, Ctx ctx, bool same_line) {
    DepthGuard guard(this);
    // Remembers the place right after the indicator, since SkipSeparation may go on over comments
    // and blank lines. In "a:\n\nb: 1" the empty value of a therefore sits at byte 2, right after
    // its colon, and not in front of b.
    size_t empty_at = pos_;
    int empty_line = line_;
    size_t empty_ls = line_start_;
    if (SkipSeparation()) same_line = false;
    auto empty = [&]() {
      Node* e = EmptyScalar(empty_at, n);
      e->line = empty_line;
      e->column = static_cast<int>(empty_at - empty_ls);
      return e;
    };
    // A block sequence may sit at its parent mapping's indentation.
    auto indent_ok = [&]() {
      if (Col() > n) return true;
      // In "a:\n- x" the dash is in the column of a and still belongs to its value. After a dash
      // the same column means the next item instead, so a sequence item is left out of this
      // exception.
      return Col() == n && Cur() == '-' && IsBlankOrEnd(At(pos_ + 1)) &&
             (ctx == Ctx::MapValue || ctx == Ctx::ExplicitKey || ctx == Ctx::ExplicitValue);
    };
    if (Eof() || AtMarkerLineStart()) return empty();
    // The text found belongs to an outer collection. The cursor stays in front of it, already past
    // the separation, and the caller compares its column.
    if (!same_line && !indent_ok()) return empty();

    // Properties followed by a line break belong to this node, whatever
    // comes on the next lines; properties followed by an implicit key on the
    // same line belong to that key.
    Props props;
    bool props_then_break = false;
    // The loop allows properties on several lines. In "&a\n&b k: v" the first round takes &a and
    // stops at the second line, because &b stands before a key; &a then goes to the whole mapping
    // and &b to k.
    while ((Cur() == '&' || Cur() == '!') && !ImplicitKeyAhead(pos_)) {
      Props more = ParseProps();
      if (!props.any()) {
        props = std::move(more);
      } else {
        // ParseProps refuses duplicates only by stopping within one run, so a repeat that comes in
        // a later run has to be caught here.
        if ((more.has_anchor && props.has_anchor) || (more.has_tag && props.has_tag))
          Fail(more.begin, "节点的属性重复");
        if (more.has_anchor) {
          props.has_anchor = true;
          props.anchor = more.anchor;
        }
        if (more.has_tag) {
          props.has_tag = true;
          props.tag = more.tag;
        }
      }
      size_t after_props = pos_;
      if (!SkipSeparation()) {
        if (Eof()) {
          Node* e = EmptyScalar(after_props, n);
          Apply(e, props);
          return e;
        }
        break;  // content on the same line as the properties
      }
      props_then_break = true;
      same_line = false;
      // In "a: !!str\nb: 1" the next line is too shallow to belong to a, so its value is an empty
      // scalar that still carries the tag.
      if (Eof() || AtMarkerLineStart() || !indent_ok()) {
        Node* e = EmptyScalar(after_props, n);
        Apply(e, props);
        return e;
      }
    }
    if (props.any() && !props_then_break) {
      if (ImplicitKeyAhead(pos_)) Fail(pos_, "此处不允许隐式键");
      // A block collection cannot start on the line of its own properties, so "&a - x" goes this
      // way and is refused there.
      return ParseInlineContent(n, props);
    }
    return ParseBlockContent(n, ctx, same_line, props);
  }

  // Content at pos_ that may start a block collection.
  Node* ParseBlockContent(int n, Ctx ctx, bool same_line, Props& props) {
    // Allows a nested collection on the line of its indicator, as in "- - a" or "- k: v". A value
    // after a plain key is not in the list, so "a: b: c" is an error.
    bool compact_ok = same_line && (ctx == Ctx::SeqItem || ctx == Ctx::ExplicitKey ||
                                    ctx == Ctx::ExplicitValue);
    bool collection_ok = !same_line || compact_ok;
    char c = Cur();
    bool seq = c == '-' && IsBlankOrEnd(At(pos_ + 1));
    bool map = ((c == '?' || c == ':') && IsBlankOrEnd(At(pos_ + 1))) || (!seq && ImplicitKeyAhead(pos_));
    if (seq || map) {
      if (!collection_ok) Fail(pos_, seq ? "此处不允许块序列" : "此处不允许块映射");
      if (same_line) {
        // Only spaces may separate a compact collection from its indicator.
        for (size_t i = pos_; i > line_start_ && IsWhite(s_[i - 1]); --i) {
          if (s_[i - 1] == '\t') Fail(i - 1, "缩进中不能使用制表符");
        }
      } else {
        CheckNoTabIndent();
      }
      // The column of the first dash or key becomes the indentation of the whole collection: for
      // "- k: v" at the left margin the mapping gets 2, and its further keys must stand in that
      // column.
      Node* coll = seq ? ParseBlockSequence(Col()) : ParseBlockMapping(Col());
      Apply(coll, props);
      return coll;
    }
    return ParseInlineContent(n, props);
  }

  // Col counts a tab as one column whatever its width on screen, so tabs in front of a collection
  // would make the comparison of columns meaningless.
  void CheckNoTabIndent() {
    for (size_t i = line_start_; i < pos_; ++i) {
      if (s_[i] == '\t') {
        Fail(i, "缩进中不能使用制表符");
      }
    }
  }

  // Scalars, flow collections and aliases.
  Node* ParseInlineContent(int n, Props& props) {
    char c = Cur();
    Node* node;
    if (c == '|' || c == '>') {
      node = ParseBlockScalar(n);
    } else if (c == '*') {
      if (props.any()) Fail(pos_, "别名不能带属性");
      // Returns early because an alias takes no properties and ParseAlias has set the indentation
      // itself.
      return ParseAlias(n);
    } else if (c == '"' || c == '\'') {
      node = ParseQuoted(n);
    } else if (c == '[' || c == '{') {
      node = ParseFlowCollection(n);
    } else {
      if ((c == '-' || c == '?' || c == ':') && IsBlankOrEnd(At(pos_ + 1))) {
        Fail(pos_, "此处不允许块集合");
      }
      node = ParsePlain(n, PlainCtx::Block);
    }
    Apply(node, props);
    node->indent = n;
    return node;
  }

  Node* ParseAlias(int n) {
    size_t b = pos_;
    ++pos_;
    Node* a = NewNode(Kind::Alias, b);
    a->value = ParseAnchorName();
    a->span.end = pos_;
    a->indent = n;
    // The anchor must come earlier in the same document. The target is fixed at this moment, so a
    // later anchor of the same name does not change it.
    auto it = anchors_.find(a->value);
    if (it == anchors_.end()) Fail(b, "别名 *" + std::string(a->value) + " 没有对应的锚点");
    a->target = it->second;
    tree_.aliases_.push_back(a);
    return a;
  }

  // Expects the cursor at the first dash, in column m. Each round reads one item, moves to the
  // next content and compares its column with m: the same column and a dash go on, a smaller
  // column ends the sequence, a larger one is an error.
  Node* ParseBlockSequence(int m) {
    DepthGuard guard(this);
    Node* seq = NewNode(Kind::Sequence, pos_);
    seq->style = Style::Block;
    seq->indent = m;
    for (;;) {
      // at '-'
      CheckNoTabIndentBefore(pos_);
      size_t dash = pos_;
      ++pos_;
      Node* item = ParseBlockNode(m, Ctx::SeqItem, true);
      item->dash = dash;
      AddChild(seq, item);
      // The dash is counted in, so an item without content still gives the sequence an end after
      // its dash.
      seq->span.end = std::max(item->span.end, dash + 1);
      if (item->span.begin == item->span.end && item->kind == Kind::Scalar) {
        seq->span.end = std::max(seq->span.end, dash + 1);
      }
      FinishEntryLine();
      SkipSeparation();
      if (Eof() || AtMarkerLineStart()) break;
      if (!FirstOnLine()) Fail(pos_, "节点之后出现多余内容");
      if (Col() < m) break;
      // For example "- \"a\"\n  - b": the quoted item is complete, so the deeper dash belongs to
      // nothing.
      if (Col() > m) Fail(pos_, "缩进不正确");
      // The same column without a dash is no error here. In "a:\n- x\nb: 1" the sequence ends at
      // b, and the mapping that holds it goes on.
      if (!(Cur() == '-' && IsBlankOrEnd(At(pos_ + 1)))) break;
    }
    return seq;
  }

  void CheckNoTabIndentBefore(size_t p) {
    // A compact collection starts after another indicator on its line; ParseBlockContent has
    // checked the white space between them.
    if (!FirstOnLine()) return;
    for (size_t i = line_start_; i < p; ++i) {
      if (s_[i] == '\t') Fail(i, "缩进中不能使用制表符");
    }
  }

  // After a collection entry: the rest of the line may only be a comment.
  void FinishEntryLine() {
    // After an empty node or a nested collection the cursor may already be at the next entry's
    // line, and asking for a line end there would refuse that entry.
    if (FirstOnLine()) return;  // a block scalar stops at a line start
    ExpectLineEnd();
  }

  // Handles three kinds of entry: "? key" with an optional ": value" line, ": value" with an empty
  // key, and "key: value". Only the first may go without a colon. Keys and values are added in
  // turn, so the child count stays even.
  Node* ParseBlockMapping(int m) {
    DepthGuard guard(this);
    Node* map = NewNode(Kind::Mapping, pos_);
    map->style = Style::Block;
    map->indent = m;
    for (;;) {
      CheckNoTabIndentBefore(pos_);
      Node* key;
      Node* value;
      if (Cur() == '?' && IsBlankOrEnd(At(pos_ + 1))) {
        ++pos_;
        key = ParseBlockNode(m, Ctx::ExplicitKey, true);
        FinishEntryLine();
        SkipSeparation();
        // The colon has to stand in the column of the '?'; one in any other column is not this
        // key's value.
        if (!Eof() && !AtMarkerLineStart() && Col() == m && Cur() == ':' &&
            IsBlankOrEnd(At(pos_ + 1))) {
          CheckNoTabIndentBefore(pos_);
          key->colon = pos_;
          ++pos_;
          value = ParseBlockNode(m, Ctx::ExplicitValue, true);
        } else {
          // The key has no value, so an empty one is put at its end and key->colon keeps kNoPos.
          // The separation has been skipped already, which is why this branch makes its own end
          // checks and bypasses those at the bottom of the loop.
          value = EmptyScalar(key->span.end, m);
          AddChild(map, key);
          AddChild(map, value);
          map->span.end = key->span.end;
          if (Eof() || AtMarkerLineStart() || Col() < m) break;
          if (Col() > m) Fail(pos_, "缩进不正确");
          continue;
        }
      } else if (Cur() == ':' && IsBlankOrEnd(At(pos_ + 1))) {
        key = EmptyScalar(pos_, m);
        key->colon = pos_;
        ++pos_;
        value = ParseBlockNode(m, Ctx::MapValue, true);
      } else {
        key = ParseImplicitKey(m);
        SkipWhite();
        // Later entries come here without any look-ahead. In "a: 1\nb" the key b is read first and
        // the missing colon is noticed now.
        if (!(Cur() == ':' && IsBlankOrEnd(At(pos_ + 1)))) Fail(pos_, "缺少映射键后的 ':'");
        key->colon = pos_;
        ++pos_;
        value = ParseBlockNode(m, Ctx::MapValue, true);
      }
      AddChild(map, key);
      AddChild(map, value);
      // Takes the colon in for an entry without a value. kNoPos is the largest size_t and would
      // win the max, so it counts as 0.
      map->span.end = std::max({value->span.end, key->colon == kNoPos ? 0 : key->colon + 1,
                                key->span.end});
      FinishEntryLine();
      SkipSeparation();
      if (Eof() || AtMarkerLineStart()) break;
      if (!FirstOnLine()) Fail(pos_, "节点之后出现多余内容");
      if (Col() < m) break;
      if (Col() > m) Fail(pos_, "缩进不正确");
    }
    return map;
  }

  Node* ParseImplicitKey(int m) {
    int start_line = line_;
    Node* key = ParseImplicitKeyNode(m);
    // Quoted scalars and flow collections can run over several lines, so the line is compared
    // after the key has been read.
    if (line_ != start_line) Fail(key->content_begin, "隐式键不能跨行");
    return key;
  }

  Node* ParseImplicitKeyNode(int m) {
    Props props;
    if (Cur() == '&' || Cur() == '!') props = ParseProps();
    SkipWhite();
    Node* key;
    char c = Cur();
    if (c == '*') {
      if (props.any()) Fail(pos_, "别名不能带属性");
      key = ParseAlias(m);
    } else if (c == '"' || c == '\'') {
      key = ParseQuoted(m);
    } else if (c == '[' || c == '{') {
      key = ParseFlowCollection(m);
    } else if (c == ':' && IsBlankOrEnd(At(pos_ + 1))) {
      // The key consists of properties alone, as in "&a : v".
      key = EmptyScalar(pos_, m);
    } else {
      key = ParsePlain(m, PlainCtx::BlockKey);
    }
    Apply(key, props);
    key->indent = m;
    return key;
  }

  // ---- scalars ----------------------------------------------------------

  // Looks past the line break at pos_ for a continuation line of a
  // multi-line flow scalar. Returns the number of empty lines and leaves
  // pos_ at the continuation's first content character, or returns -1 and
  // restores pos_ when the scalar ends at the break.
  int FoldToContinuation(int n, bool in_flow) {
    size_t save = pos_;
    int save_line = line_;
    size_t save_ls = line_start_;
    int empties = 0;
    ConsumeBreak();
    for (;;) {
      while (Cur() == ' ') ++pos_;
      // Counted before tabs are skipped: tabs may follow the indentation but do not add to it. At
      // the top level n is -1, so even a line in column 0 continues the scalar.
      int spaces = Col();
      SkipWhite();
      if (IsBreak(Cur())) {
        ++empties;
        ConsumeBreak();
        continue;
      }
      bool ok = !Eof() && !AtDocumentMarker(line_start_) && Cur() != '#';
      if (ok && !in_flow && spaces <= n) ok = false;
      if (ok && in_flow && spaces <= n) ok = false;
      if (!ok) {
        pos_ = save;
        line_ = save_line;
        line_start_ = save_ls;
        return -1;
      }
      return empties;
    }
  }

  Node* ParsePlain(int n, PlainCtx ctx) {
    size_t b = pos_;
    Node* node = NewNode(Kind::Scalar, b);
    node->style = Style::Plain;
    bool flow = ctx == PlainCtx::Flow || ctx == PlainCtx::FlowKey;
    char c = Cur();
    if (IsIndicator(c)) {
      // "-1", "?x" and ":x" are plain scalars, while the same characters before a blank are
      // indicators. In flow context a following comma or bracket rules them out too.
      bool ok = (c == '-' || c == '?' || c == ':') && !IsBlankOrEnd(At(pos_ + 1)) &&
                !(flow && IsFlowIndicator(At(pos_ + 1)));
      if (!ok) Fail(pos_, std::string("普通标量不能以 '") + c + "' 开头");
    }
    std::string value;  // only when the scalar spans lines
    // A scalar on one line is returned as a view of the source; only a folded one is copied into
    // the tree.
    std::string_view single;
    bool folded = false;
    size_t end = pos_;
    bool first = true;
    for (;;) {
      // one line segment
      size_t seg = pos_;
      // Marks the end of the last real character and lags behind pos_ over white space, so
      // trailing blanks stay out of the value.
      size_t seg_end = pos_;
      for (;;) {
        char d = Cur();
        if (d == '\0' || IsBreak(d)) break;
        if (d == ':') {
          char e = At(pos_ + 1);
          if (IsBlankOrEnd(e) || (flow && IsFlowIndicator(e))) break;
        }
        if (flow && IsFlowIndicator(d)) break;
        if (IsWhite(d)) {
          size_t w = pos_;
          while (IsWhite(Cur())) ++pos_;
          // A '#' after white space starts a comment, while "a#b" is one scalar. Otherwise the
          // blanks are inside the text and are kept.
          if (Cur() == '#' || IsBreak(Cur()) || Eof()) {
            pos_ = w;
            break;
          }
          continue;
        }
        if (d == '#' && !first && pos_ == seg) break;
        ++pos_;
        seg_end = pos_;
      }
      if (seg_end > seg) {
        if (first) {
          single = s_.substr(seg, seg_end - seg);
        } else {
          if (value.empty()) value.assign(single);
          value.append(s_.data() + seg, seg_end - seg);
        }
        end = seg_end;
      }
      first = false;
      // Stop unless the scalar continues on the next line.
      SkipWhite();
      if (ctx == PlainCtx::BlockKey || ctx == PlainCtx::FlowKey || !IsBreak(Cur())) {
        break;
      }
      int empties = FoldToContinuation(n, flow);
      if (empties < 0) break;
      // A continuation line must hold plain text.
      char d = Cur();
      // The next line starts with a value indicator, so the text before it was a complete key or
      // value. The cursor has crossed the break already and must go back.
      if (d == ':' && (IsBlankOrEnd(At(pos_ + 1)) || (flow && IsFlowIndicator(At(pos_ + 1))))) {
        // the scalar ends; the break was separation
        RewindTo(end);
        break;
      }
      if (flow && IsFlowIndicator(d)) {
        RewindTo(end);
        break;
      }
      if (value.empty()) value.assign(single);
      // One line break becomes a space, and each empty line becomes a line feed. So "a\n  b" gives
      // "a b", and "a\n\n  b" gives "a\nb".
      if (empties == 0) {
        value += ' ';
      } else {
        value.append(static_cast<size_t>(empties), '\n');
      }
      folded = true;
    }
    // Puts the cursor right after the last character, dropping any blanks skipped while looking
    // for a continuation.
    RewindTo(end);
    if (folded) {
      node->value = tree_.Keep(std::move(value));
    } else {
      node->value = single;
    }
    node->span.end = end;
    // Happens when the input ends where a value is needed, as in "[&a".
    if (end == b) Fail(b, "需要一个值");
    return node;
  }

  // Moves pos_ back to p (which lies at or before pos_), fixing the line.
  void RewindTo(size_t p) {
    if (p >= line_start_) {
      pos_ = p;
      return;
    }
    pos_ = p;
    // Recompute the line start and number by scanning back.
    size_t ls = p;
    while (ls > 0 && !IsBreak(s_[ls - 1])) --ls;
    int lines = 0;
    // Counts the breaks between p and the old line start, with "\r\n" counted once, so line_ ends
    // up as it was when the cursor stood at p.
    for (size_t i = p; i < line_start_; ++i) {
      if (s_[i] == '\n' || (s_[i] == '\r' && At(i + 1) != '\n')) ++lines;
    }
    line_ -= lines;
    line_start_ = ls;
  }

  Node* ParseQuoted(int n) {
    size_t b = pos_;
    char q = Cur();
    Node* node = NewNode(Kind::Scalar, b);
    node->style = q == '"' ? Style::DoubleQuoted : Style::SingleQuoted;
    ++pos_;
    // Fast path: no escapes, doubled quotes or line breaks.
    {
      // Looks for the first byte that needs special care. If that is the closing quote, the value
      // is a plain view of the source. Anything else falls through, and the loop below starts
      // again from the opening quote with a copy.
      size_t e = s_.find_first_of(q == '"' ? std::string_view("\"\\\r\n") : std::string_view("'\r\n"), pos_);
      if (e != std::string_view::npos && s_[e] == q && !(q == '\'' && At(e + 1) == '\'')) {
        node->value = s_.substr(pos_, e - pos_);
        pos_ = e + 1;
        node->span.end = pos_;
        return node;
      }
    }
    std::string value;
    for (;;) {
      char c = Cur();
      if (Eof()) Fail(b, "引号字符串没有结束");
      if (q == '\'' && c == '\'') {
        if (At(pos_ + 1) == '\'') {
          value += '\'';
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      if (q == '"' && c == '"') {
        ++pos_;
        break;
      }
      if (q == '"' && c == '\\') {
        ++pos_;
        char e = Cur();
        if (IsBreak(e)) {
          // escaped line break: join without a space
          ConsumeBreak();
          // No space is added and the next line's indentation is dropped, so a word can be split
          // over two lines.
          QuotedLineStart(n, b);
          continue;
        }
        ++pos_;
        switch (e) {
          case '0': value += '\0'; break;
          case 'a': value += '\a'; break;
          case 'b': value += '\b'; break;
          case 't': case '\t': value += '\t'; break;
          case 'n': value += '\n'; break;
          case 'v': value += '\v'; break;
          case 'f': value += '\f'; break;
          case 'r': value += '\r'; break;
          case 'e': value += '\x1b'; break;
          case ' ': value += ' '; break;
          case '"': value += '"'; break;
          case '/': value += '/'; break;
          case '\\': value += '\\'; break;
          case 'N': AppendUTF8(value, 0x85); break;
          case '_': AppendUTF8(value, 0xA0); break;
          case 'L': AppendUTF8(value, 0x2028); break;
          case 'P': AppendUTF8(value, 0x2029); break;
          case 'x': case 'u': case 'U': {
            // Eight hex digits fill a uint32_t exactly, so cp cannot overflow before the range
            // check.
            int len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            uint32_t cp = 0;
            for (int i = 0; i < len; ++i) {
              if (!IsHex(Cur())) Fail(pos_, "转义序列不正确");
              cp = cp * 16 + base::HexDigitValue(Cur());
              ++pos_;
            }
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) Fail(pos_, "转义序列不正确");
            AppendUTF8(value, cp);
            break;
          }
          default:
            Fail(pos_ - 1, "未知的转义序列");
        }
        continue;
      }
      if (IsWhite(c) || IsBreak(c)) {
        size_t w = pos_;
        while (IsWhite(Cur())) ++pos_;
        if (!IsBreak(Cur())) {
          // White space in the middle of a line is kept as it is; the part before a line break is
          // not copied.
          value.append(s_.data() + w, pos_ - w);
          continue;
        }
        // Fold the line break(s).
        int empties = 0;
        ConsumeBreak();
        for (;;) {
          QuotedLineStart(n, b);
          if (IsBreak(Cur())) {
            ++empties;
            ConsumeBreak();
            continue;
          }
          break;
        }
        // The same folding as in plain scalars: a single break gives a space, and empty lines give
        // one line feed each.
        if (empties == 0) {
          value += ' ';
        } else {
          value.append(static_cast<size_t>(empties), '\n');
        }
        continue;
      }
      // plain content run
      size_t r = pos_;
      while (!Eof() && Cur() != q && Cur() != '\\' && !IsWhite(Cur()) && !IsBreak(Cur())) ++pos_;
      // In a single-quoted scalar the backslash is an ordinary character, yet it stops the run
      // above. Taking one byte here keeps the loop moving.
      if (pos_ == r) ++pos_;
      value.append(s_.data() + r, pos_ - r);
    }
    node->value = tree_.Keep(std::move(value));
    node->span.end = pos_;
    return node;
  }

  // At the start of a continuation line inside a quoted scalar: checks the
  // indentation and skips leading white space.
  void QuotedLineStart(int n, size_t b) {
    while (Cur() == ' ') ++pos_;
    int spaces = Col();
    // A marker in column 0 ends the document even inside quotes, so the scalar cannot go on past
    // it.
    if (Col() == 0 && AtDocumentMarker(pos_)) Fail(pos_, "引号字符串中不能出现文档标记");
    SkipWhite();
    if (Eof()) Fail(b, "引号字符串没有结束");
    // Empty lines may be shallower, as they hold no text. Under a key in column 0 a continuation
    // line needs at least one space; at the top level n is -1 and none is needed.
    if (!IsBreak(Cur()) && spaces <= n && n >= 0) Fail(pos_, "引号字符串的续行缩进不足");
  }

  Node* ParseBlockScalar(int n) {
    size_t b = pos_;
    Node* node = NewNode(Kind::Scalar, b);
    bool literal = Cur() == '|';
    node->style = literal ? Style::Literal : Style::Folded;
    ++pos_;
    int indicator = 0;
    // 'c' means that neither '+' nor '-' was written; the value then keeps one final line break.
    char chomp = 'c';
    // The digit and the sign may come in either order, each at most once, so "|2-" and "|-2" mean
    // the same.
    for (int i = 0; i < 2; ++i) {
      char c = Cur();
      if (c >= '1' && c <= '9' && indicator == 0) {
        indicator = c - '0';
        ++pos_;
      } else if ((c == '+' || c == '-') && chomp == 'c') {
        chomp = c;
        ++pos_;
      } else {
        break;
      }
    }
    if (!IsBlankOrEnd(Cur())) Fail(pos_, "块标量头部不正确");
    size_t header_end = pos_;
    ExpectLineEnd();
    node->span.end = header_end;
    if (Eof()) {
      node->value = "";
      return node;
    }
    ConsumeBreak();

    int indent = 0;
    if (indicator > 0) {
      // The digit counts from the parent's indentation, with the top level taken as 0: "|2" below
      // a key in column 4 gives 6. Any further spaces then belong to the text.
      indent = (n < 0 ? 0 : n) + indicator;
    } else {
      // Detect from the first non-empty line; leading empty lines may not be
      // longer than it.
      size_t p = pos_;
      int max_empty = 0;
      size_t max_empty_pos = p;
      for (;;) {
        size_t ls = p;
        while (At(p) == ' ') ++p;
        int sp = static_cast<int>(p - ls);
        // Here the tab stands where indentation is still required. Deeper in the line it is the
        // first character of the content.
        if (At(p) == '\t' && sp <= n) Fail(p, "块标量的缩进中不能使用制表符");
        if (IsBreak(At(p)) || (p >= s_.size() && sp > 0)) {
          if (sp > max_empty) {
            max_empty = sp;
            max_empty_pos = p;
          }
          if (p >= s_.size()) {
            indent = std::max(max_empty, n + 1);
            break;
          }
          p += (At(p) == '\r' && At(p + 1) == '\n') ? 2 : 1;
          continue;
        }
        if (p >= s_.size()) {
          indent = std::max(max_empty, n + 1);
          break;
        }
        indent = sp;
        if (indent <= n) {
          // That line already follows the scalar, which then holds only
          // empty lines: they set the indentation, as at the end of input.
          indent = std::max(max_empty, n + 1);
        } else if (max_empty > sp) {
          Fail(max_empty_pos, "块标量开头的空行缩进过多");
        }
        break;
      }
      if (indent < 0) indent = 0;
    }

    std::string value;
    size_t content_end = header_end;
    size_t last_break_end = pos_;
    int trailing = 0;  // empty lines after the last content line
    bool any = false;
    bool prev_more = false;
    for (;;) {
      if (Eof()) break;
      size_t ls = pos_;
      while (Cur() == ' ' && Col() < indent) ++pos_;
      // Ends the scalar at a marker even when its indentation is 0, where the marker would
      // otherwise be read as text.
      if (Col() == 0 && AtDocumentMarker(ls)) {
        pos_ = ls;
        break;
      }
      if (IsBreak(Cur()) || (Eof() && pos_ > ls)) {
        // Empty lines are only counted for now. Whether they become line feeds depends on text
        // that follows or, at the end, on the '+' sign.
        ++trailing;
        if (Eof()) {
          // A last line of only spaces counts as an empty line, so a kept
          // scalar's text runs to the end of it: an edit after the scalar
          // must not cut the line off and with it a line break of the value.
          last_break_end = pos_;
          break;
        }
        ConsumeBreak();
        last_break_end = pos_;
        continue;
      }
      if (Col() < indent) {
        if (Cur() == '\t') {
          size_t q = pos_;
          while (IsWhite(At(q))) ++q;
          if (IsBreak(At(q)) || q >= s_.size()) Fail(pos_, "块标量的缩进中不能使用制表符");
        }
        // Goes back to the line start so that the caller sees the whole indentation of the line
        // that ended the scalar.
        pos_ = ls;
        break;
      }
      // content line
      size_t cb = pos_;
      while (!Eof() && !IsBreak(Cur())) ++pos_;
      std::string_view text = s_.substr(cb, pos_ - cb);
      bool more = !text.empty() && IsWhite(text.front());
      if (any) {
        // In a folded scalar, breaks next to a line that starts with white space are kept. With
        // '>' the lines "a", "b" give "a b"; "a", "", "b" give "a\nb"; and "a", " x" give "a\n x".
        if (literal || prev_more || more) {
          value.append(static_cast<size_t>(trailing) + 1, '\n');
        } else if (trailing == 0) {
          value += ' ';
        } else {
          value.append(static_cast<size_t>(trailing), '\n');
        }
      } else {
        // Empty lines before the first text are kept as line feeds in both styles.
        value.append(static_cast<size_t>(trailing), '\n');
      }
      value.append(text);
      any = true;
      prev_more = more;
      trailing = 0;
      content_end = pos_;
      if (Eof()) break;
      ConsumeBreak();
      last_break_end = pos_;
    }
    // For the text "a" followed by two empty lines, "|-" gives "a", "|" gives "a\n" and "|+" gives
    // "a\n\n\n".
    if (chomp != '-' && any) value += '\n';
    if (chomp == '+') value.append(static_cast<size_t>(trailing), '\n');
    node->value = tree_.Keep(std::move(value));
    // Without kept empty lines the span stops before the last line break, so that break and the
    // empty lines after it are not part of the node.
    node->span.end = (chomp == '+' && trailing > 0) ? last_break_end : content_end;
    // Leave pos_ at the start of the first line after the scalar.
    if (pos_ < last_break_end) pos_ = last_break_end;
    if (pos_ < s_.size() && pos_ != line_start_) {
      // stopped inside a line (document marker or less-indented content)
    }
    return node;
  }

  // ---- flow collections -------------------------------------------------

  // Skips white space, comments and line breaks inside a flow collection;
  // continuation lines must be indented deeper than the enclosing block.
  void SkipFlowSeparation(int n) {
    for (;;) {
      bool crossed = SkipSeparation();
      // Still on the same line, so there is no indentation to check. The end of input can be
      // reached this way too, and callers have to deal with it.
      if (!crossed) return;
      if (Eof()) Fail(pos_, "流集合没有结束");
      if (AtMarkerLineStart()) Fail(pos_, "流集合中不能出现文档标记");
      // Holds for a closing bracket on its own line as well: below a key in column 0 it needs at
      // least one space before it. At the top level n is -1 and nothing is required.
      if (LineIndent() <= n && n >= 0 && !IsBreak(Cur())) {
        Fail(pos_, "流集合的续行缩进不足");
      }
      return;
    }
  }

  bool AtFlowValueIndicator(bool json_key) const {
    if (Cur() != ':') return false;
    char e = At(pos_ + 1);
    // After a quoted or bracketed key the colon may touch the value, as in {"a":1}. After a plain
    // key it may not: {a:1} is a single key "a:1" without a value.
    return json_key || IsBlankOrEnd(e) || IsFlowIndicator(e);
  }

  static bool IsJSONLike(const Node* k) {
    // These nodes end with a character of their own, so a colon that follows cannot be part of
    // their text.
    return k->kind != Kind::Alias &&
           (k->style == Style::SingleQuoted || k->style == Style::DoubleQuoted ||
            k->style == Style::Flow);
  }

  Node* ParseFlowCollection(int n) {
    DepthGuard guard(this);
    bool is_seq = Cur() == '[';
    char close = is_seq ? ']' : '}';
    Node* coll = NewNode(is_seq ? Kind::Sequence : Kind::Mapping, pos_);
    coll->style = Style::Flow;
    // Nested flow collections all receive the same n, that of the enclosing block, since brackets
    // do not set any indentation.
    coll->indent = n;
    ++pos_;
    ++flow_depth_;
    for (;;) {
      SkipFlowSeparation(n);
      // Tested at the start of each round, so both an empty collection and a comma before the
      // closing bracket, as in [a, ], are accepted.
      if (Cur() == close) {
        ++pos_;
        break;
      }
      if (Eof()) Fail(pos_, "流集合没有结束");
      // No entry came before this comma, as in [, a] or [a,,b].
      if (Cur() == ',' ) Fail(pos_, "流集合中多余的 ','");
      if (is_seq) {
        ParseFlowSeqEntry(coll, n);
      } else {
        ParseFlowMapEntry(coll, n);
      }
      SkipFlowSeparation(n);
      if (Cur() == ',') {
        ++pos_;
        continue;
      }
      if (Cur() == close) {
        ++pos_;
        break;
      }
      Fail(pos_, std::string("流集合中缺少 ',' 或 '") + close + "'");
    }
    --flow_depth_;
    coll->span.end = pos_;
    return coll;
  }

  // A node inside a flow collection, or an empty node when none is there.
  Node* ParseFlowNode(int n) {
    DepthGuard guard(this);
    Props props;
    if (Cur() == '&' || Cur() == '!') {
      props = ParseProps();
      SkipFlowSeparation(n);
    }
    char c = Cur();
    Node* node;
    if (c == '*') {
      if (props.any()) Fail(pos_, "别名不能带属性");
      node = ParseAlias(n);
      return node;
    } else if (c == '"' || c == '\'') {
      node = ParseQuoted(n);
    } else if (c == '[' || c == '{') {
      node = ParseFlowCollection(n);
    } else if (c == ',' || c == ']' || c == '}' ||
               (c == ':' && (IsBlankOrEnd(At(pos_ + 1)) || IsFlowIndicator(At(pos_ + 1))))) {
      // An empty node is allowed here only when it has properties, as in [&a , b]; they are
      // attached to a scalar of length zero.
      if (!props.any()) Fail(pos_, "需要一个值");
      node = EmptyScalar(pos_, n);
    } else {
      node = ParsePlain(n, PlainCtx::Flow);
    }
    Apply(node, props);
    node->indent = n;
    return node;
  }

  bool AtExplicitKey() const {
    return Cur() == '?' && (IsBlankOrEnd(At(pos_ + 1)) || IsFlowIndicator(At(pos_ + 1)));
  }

  // Parses "? key : value", "key: value", "key" or ": value" inside a flow
  // collection into key and value.
  void ParseFlowPair(int n, Node*& key, Node*& value, bool in_seq) {
    bool explicit_key = false;
    if (AtExplicitKey()) {
      explicit_key = true;
      ++pos_;
      SkipFlowSeparation(n);
    }
    char c = Cur();
    size_t key_line = line_;
    if (c == ':' && (IsBlankOrEnd(At(pos_ + 1)) || IsFlowIndicator(At(pos_ + 1)))) {
      key = EmptyScalar(pos_, n);
    } else if ((explicit_key || !in_seq) && (c == ',' || c == '}' || c == ']')) {
      key = EmptyScalar(pos_, n);
    } else {
      key = ParseFlowNode(n);
    }
    bool json = IsJSONLike(key);
    size_t key_end_line = line_;
    // The colon may be on a later line, so separation has to be skipped to look for it. If there
    // is none, the cursor returns to the end of the key.
    size_t save = pos_;
    int save_line = line_;
    size_t save_ls = line_start_;
    SkipFlowSeparation(n);
    if (AtFlowValueIndicator(json)) {
      // A pair written without braces in a sequence, as in [a: 1], needs its key and colon on one
      // line. Inside braces or after a '?' the colon may come on a later line.
      if (in_seq && !explicit_key && (key_line != static_cast<size_t>(line_) ||
                                      key_end_line != static_cast<size_t>(line_))) {
        Fail(pos_, "隐式键不能跨行");
      }
      key->colon = pos_;
      ++pos_;
      SkipFlowSeparation(n);
      char d = Cur();
      if (d == ',' || d == '}' || d == ']') {
        value = EmptyScalar(pos_, n);
      } else {
        value = ParseFlowNode(n);
      }
    } else {
      pos_ = save;
      line_ = save_line;
      line_start_ = save_ls;
      value = nullptr;
    }
  }

  void ParseFlowSeqEntry(Node* seq, int n) {
    Node* key;
    Node* value;
    bool explicit_key = AtExplicitKey();
    size_t b = pos_;
    ParseFlowPair(n, key, value, true);
    // Only a bare node becomes an item itself. Everything else is wrapped in a mapping with one
    // pair: [a: 1] holds the mapping {a: 1}, and [? a] holds a mapping whose value is empty.
    if (value == nullptr && !explicit_key) {
      AddChild(seq, key);
      return;
    }
    Node* pair = NewNode(Kind::Mapping, b);
    pair->style = Style::Flow;
    pair->indent = n;
    if (value == nullptr) value = EmptyScalar(key->span.end, n);
    AddChild(pair, key);
    AddChild(pair, value);
    pair->span.end = std::max(value->span.end, key->span.end);
    // With an empty value the colon may be the last thing in the pair, so the span has to reach
    // past it.
    if (key->colon != kNoPos) pair->span.end = std::max(pair->span.end, key->colon + 1);
    AddChild(seq, pair);
  }

  void ParseFlowMapEntry(Node* map, int n) {
    Node* key;
    Node* value;
    ParseFlowPair(n, key, value, false);
    // An entry such as {a} gets an empty value at the end of its key. Children must come in pairs,
    // because Key and Value find them by index.
    if (value == nullptr) value = EmptyScalar(key->span.end, n);
    AddChild(map, key);
    AddChild(map, value);
  }

  // Views the source string owned by tree_; node values, anchors and the keys of anchors_ point
  // into the same bytes.
  std::string_view s_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
  // Counted from 0 as in Node::line, while LineColumn gives error messages lines from 1.
  int line_ = 0;
  int depth_ = 0;
  // Nonzero while inside brackets or braces; ParseProps uses it to decide what may follow a
  // property.
  int flow_depth_ = 0;
  bool bom_ = false;
  Tree tree_;
  std::unordered_map<std::string_view, const Node*> anchors_;
  // Maps a handle with its exclamation marks to its prefix, both as own copies.
  std::unordered_map<std::string, std::string> tag_handles_;
};

// The parser copies the text, so the caller may release its buffer once this returns. Each call
// uses a new Parser, so no state passes from one parse to the next.
base::Result<Tree> Parse(std::string_view text) { return Parser(text).Run(); }

}  // namespace velquora::yaml
