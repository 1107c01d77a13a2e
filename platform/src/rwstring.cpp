/*
 * Wraps std::string so that null pointers count as empty text and out-of-range positions are
 * answered rather than thrown. A tokenizer walks such a string from a saved position, one token
 * per call.
 */
#include <qxp/rwstring.h>

#include <cstring>

RWCString::RWCString(const char* text) {
  if (text) s_.assign(text);
}

RWCString::RWCString(const char* bytes, std::size_t length) {
  if (bytes) s_.assign(bytes, length);
}

std::size_t RWCString::first(char c) const {
  std::size_t i = s_.find(c);
  return i == std::string::npos ? RW_NPOS : i;
}

bool RWCString::replace_char(std::size_t i, char c) {
  if (i >= s_.size()) return false;
  s_[i] = c;
  return true;
}

RWCString RWCString::substr(std::size_t start, std::size_t len) const {
  // std::string::substr throws when start is past the end; this gives an empty string instead. A
  // len that reaches too far is cut at the end.
  if (start >= s_.size()) return RWCString();
  return RWCString(s_.substr(start, len));
}

RWCString& RWCString::append(const char* bytes, std::size_t length) {
  if (bytes && length) s_.append(bytes, length);
  return *this;
}

RWCString& RWCString::operator+=(const char* text) {
  if (text) s_.append(text);
  return *this;
}

RWCString& RWCString::operator+=(char c) {
  s_.push_back(c);
  return *this;
}

unsigned RWCString::hash() const {
  // 32-bit FNV-1a: every byte changes the value, so case matters.
  U32 h = 2166136261u;
  // Unsigned char matters: a signed byte above 127 would be sign-extended and change the upper
  // bits of h.
  for (unsigned char c : s_) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

bool operator==(const RWCString& a, const char* b) {
  if (!b) return a.isNull();
  std::size_t n = std::strlen(b);
  // Comparing lengths first makes a string with a NUL inside differ from its leading part.
  return a.length() == n && std::memcmp(a.data(), b, n) == 0;
}

RWCString operator+(const RWCString& a, const RWCString& b) {
  RWCString r(a);
  r += b;
  return r;
}

RWCString operator+(const RWCString& a, const char* b) {
  RWCString r(a);
  r += b;
  return r;
}

RWCString operator+(const char* a, const RWCString& b) {
  RWCString r(a);
  r += b;
  return r;
}

RWCString RWCTokenizer::operator()() { return (*this)(" \t\n"); }

// An empty result means no token is left. With " ab c" and blanks as delimiters, the calls give
// "ab", "c", then empty. Null or empty delims return all that remains.
RWCString RWCTokenizer::operator()(const char* delims) {
  const std::string& s = s_.str();
  const char* d = delims ? delims : "";
  std::size_t dn = std::strlen(d);
  auto is_delim = [d, dn](char c) { return dn != 0 && std::memchr(d, c, dn) != nullptr; };
  // A NUL byte inside the string is never a delimiter: memchr over dn bytes
  // does not see the terminator of `delims`.
  std::size_t i = pos_;
  while (i < s.size() && is_delim(s[i])) ++i;
  std::size_t start = i;
  while (i < s.size() && !is_delim(s[i])) ++i;
  // The position stays on the delimiter, which matters when delims change between calls: "k=v w"
  // read with "=" gives "k", then with " " gives "=v".
  pos_ = i;
  return RWCString(s.data() + start, i - start);
}
