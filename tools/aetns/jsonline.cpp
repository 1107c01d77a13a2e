// read_json_line: a recursive-descent reader of one flat object, every read checked against
// what remains of the line.
#include "jsonline.h"

#include <cstdint>
#include <limits>

namespace aetns {

namespace {

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}

  bool object(std::vector<JsonMember>& out) {
    blanks();
    if (!expect('{')) return fail("expected '{'");
    blanks();
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        JsonMember m;
        blanks();
        if (peek() != '"') return fail("expected a member name");
        const std::size_t name_at = pos_;
        if (!string(m.name)) return false;
        for (const JsonMember& o : out) {
          if (o.name != m.name) continue;
          pos_ = name_at;
          return fail("member \"" + m.name + "\" given twice");
        }
        blanks();
        if (!expect(':')) return fail("expected ':'");
        blanks();
        if (!value(m)) return false;
        out.push_back(std::move(m));
        blanks();
        if (expect(',')) continue;
        if (expect('}')) break;
        return fail("expected ',' or '}'");
      }
    }
    blanks();
    if (pos_ != s_.size()) return fail("text after the object");
    return true;
  }
  const std::string& why() const { return why_; }

 private:
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  bool expect(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++pos_;
    return true;
  }
  void blanks() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') ++pos_;
  }
  bool fail(const std::string& what) {
    if (why_.empty()) why_ = what + " at byte " + std::to_string(pos_ + 1);
    return false;
  }

  bool value(JsonMember& m) {
    const int c = peek();
    if (c == '"') {
      m.is_string = true;
      return string(m.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return integer(m.number);
    return fail("expected a string or an integer");
  }

  bool integer(long long& out) {
    const bool negative = expect('-');
    const std::size_t digits = pos_;
    // The magnitude is gathered as unsigned, below what the sign allows: 2^63 - 1 or 2^63.
    const std::uint64_t bound = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    std::uint64_t v = 0;
    while (peek() >= '0' && peek() <= '9') {
      const unsigned d = static_cast<unsigned>(peek() - '0');
      if (v > (bound - d) / 10) return fail("integer out of range");
      v = v * 10 + d;
      ++pos_;
    }
    if (pos_ == digits) return fail("expected digits");
    if (s_[digits] == '0' && pos_ - digits > 1) return fail("integer with a leading zero");
    if (peek() == '.' || peek() == 'e' || peek() == 'E') return fail("not an integer");
    out = negative ? (v == (std::uint64_t(1) << 63) ? std::numeric_limits<long long>::min()
                                                     : -static_cast<long long>(v))
                   : static_cast<long long>(v);
    return true;
  }

  bool hex4(unsigned& out) {
    if (s_.size() - pos_ < 4) return fail("a \\u escape needs four hex digits");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = peek();
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail("a \\u escape needs four hex digits");
      v = v * 16 + static_cast<unsigned>(d);
      ++pos_;
    }
    out = v;
    return true;
  }

  static void utf8(unsigned cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  bool string(std::string& out) {
    ++pos_;  // the opening quote
    std::string s;
    for (;;) {
      const int c = peek();
      if (c < 0) return fail("unterminated string");
      ++pos_;
      if (c == '"') break;
      if (c < 0x20) return fail("a control character in a string");
      if (c != '\\') {
        s += static_cast<char>(c);
        continue;
      }
      const int e = peek();
      if (e < 0) return fail("unterminated string");
      ++pos_;
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return fail("a lone low surrogate");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            unsigned low = 0;
            if (!expect('\\') || !expect('u')) return fail("a high surrogate without its low one");
            if (!hex4(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return fail("a high surrogate without its low one");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          utf8(cp, s);
          break;
        }
        default:
          --pos_;
          return fail("an unknown escape");
      }
    }
    out = std::move(s);
    return true;
  }

  const std::string& s_;
  std::size_t pos_ = 0;
  std::string why_;
};

}  // namespace

bool read_json_line(const std::string& line, std::vector<JsonMember>& out, std::string& why) {
  Reader r(line);
  std::vector<JsonMember> members;
  if (!r.object(members)) {
    why = r.why();
    return false;
  }
  out = std::move(members);
  return true;
}

}  // namespace aetns
