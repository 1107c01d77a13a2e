// RWCString (a byte string with the small interface the AE-title utilities use) and
// RWCTokenizer (splits a string into tokens).
#ifndef QXP_RWSTRING_H
#define QXP_RWSTRING_H

#include <qxp/types.h>

#include <cstddef>
#include <string>
#include <type_traits>

// RW_NPOS: the index that RWCString::first returns when the character is
// not there.
#define RW_NPOS (~static_cast<std::size_t>(0))

// RWCString holds a byte string by value. Any byte may occur in it,
// including NUL when it was built from (pointer, length) or a std::string;
// the C-string view (operator const char*, data()) is always
// NUL-terminated, so a C reader stops at the first embedded NUL while
// length() counts every byte. Comparison is by exact bytes.
class QXP_EXPORT RWCString {
 public:
  RWCString() = default;
  // RWCString(text): the bytes of a NUL-terminated text; null gives the
  // empty string.
  RWCString(const char* text);
  // RWCString(bytes, length): `length` bytes from `bytes`; null `bytes`
  // gives the empty string whatever `length` says.
  RWCString(const char* bytes, std::size_t length);
  RWCString(const std::string& s) : s_(s) {}

  // isNull: true for the empty string.
  bool isNull() const { return s_.empty(); }
  std::size_t length() const { return s_.size(); }
  // data: the bytes, NUL-terminated; valid until this string changes.
  const char* data() const { return s_.c_str(); }
  operator const char*() const { return s_.c_str(); }
  const std::string& str() const { return s_; }

  // operator[]: the byte at `i`, or '\0' when `i` is not below length(). A
  // template so that an index of any integer type matches it exactly, rather
  // than competing with the built-in subscript of the const char* conversion.
  template <class I, class = typename std::enable_if<std::is_integral<I>::value>::type>
  char operator[](I i) const {
    return i >= 0 && static_cast<unsigned long long>(i) < s_.size()
               ? s_[static_cast<std::size_t>(i)]
               : '\0';
  }

  // first: the index of the first occurrence of `c`, or RW_NPOS.
  std::size_t first(char c) const;
  // replace_char: writes `c` at index `i`; false, string unchanged, when `i`
  // is not below length().
  bool replace_char(std::size_t i, char c);
  // substr: the bytes [start, start+len) clipped to the string.
  RWCString substr(std::size_t start, std::size_t len = RW_NPOS) const;

  RWCString& append(const char* bytes, std::size_t length);
  RWCString& append(const RWCString& other) { return append(other.s_.data(), other.s_.size()); }
  RWCString& operator+=(const RWCString& other) { return append(other); }
  RWCString& operator+=(const char* text);
  RWCString& operator+=(char c);

  // hash: a case-sensitive hash of the bytes (32-bit FNV-1a); equal strings
  // hash alike, and strings that differ only in case usually do not.
  unsigned hash() const;

  friend bool operator==(const RWCString& a, const RWCString& b) { return a.s_ == b.s_; }
  friend bool operator!=(const RWCString& a, const RWCString& b) { return !(a == b); }
  // The C-string comparisons compare with the bytes of `b` up to its NUL
  // (null compares like the empty string).
  friend QXP_EXPORT bool operator==(const RWCString& a, const char* b);
  friend bool operator==(const char* a, const RWCString& b) { return b == a; }
  friend bool operator!=(const RWCString& a, const char* b) { return !(a == b); }
  friend bool operator!=(const char* a, const RWCString& b) { return !(b == a); }

 private:
  std::string s_;
};

QXP_EXPORT RWCString operator+(const RWCString& a, const RWCString& b);
QXP_EXPORT RWCString operator+(const RWCString& a, const char* b);
QXP_EXPORT RWCString operator+(const char* a, const RWCString& b);

// RWCTokenizer walks a copy of a string. Each call of operator() returns
// the next token: the longest run of bytes that are not delimiters, after
// skipping any delimiters in front of it (so consecutive delimiters never
// give an empty token). When no token is left it returns the empty string,
// and keeps doing so.
//
//   RWCTokenizer tok("2.40 beta");
//   tok()     -> "2.40"      (blanks, tabs and newlines delimit by default)
//   tok(".")  -> " beta"     (the delimiters may change from call to call)
class QXP_EXPORT RWCTokenizer {
 public:
  explicit RWCTokenizer(const RWCString& s) : s_(s), pos_(0) {}

  // operator(): the next token delimited by blank, tab or newline.
  RWCString operator()();
  // operator()(delims): the next token delimited by any byte of the
  // NUL-terminated `delims` (null or "" delimits nothing: the rest of the
  // string is one token).
  RWCString operator()(const char* delims);

 private:
  RWCString s_;
  std::size_t pos_;
};

#endif  // QXP_RWSTRING_H
