// Exception scopes and the four exception types.
#include <qxp/exception.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "toolkit_internal.h"

using qxp_internal::toolkit_free;
using qxp_internal::toolkit_malloc;

// ---------------------------------------------------------------------------
// XBase

XBase::~XBase() { toolkit_free(reason_); }

XBase::XBase(const XBase& other) {
  if (other.reason_ == nullptr) return;
  std::size_t n = std::strlen(other.reason_) + 1;
  char* copy = static_cast<char*>(toolkit_malloc(n));
  if (copy == nullptr) return;  // the copy keeps its type, without the reason
  std::memcpy(copy, other.reason_, n);
  reason_ = copy;
}

void XBase::format(const char* fmt, std::va_list ap) {
  if (fmt == nullptr) return;
  // The text is formatted into a bounded buffer and cut at max_reason bytes;
  // vsnprintf never writes past the buffer.
  char buf[max_reason + 1];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return;
  std::size_t len = static_cast<std::size_t>(n) < max_reason ? static_cast<std::size_t>(n) : max_reason;
  char* text = static_cast<char*>(toolkit_malloc(len + 1));
  if (text == nullptr) return;
  std::memcpy(text, buf, len);
  text[len] = '\0';
  toolkit_free(reason_);
  reason_ = text;
}

#define QXP_DEFINE_X(Name)                               \
  Name::Name(const char* fmt, ...) {                     \
    std::va_list ap;                                     \
    va_start(ap, fmt);                                   \
    format(fmt, ap);                                     \
    va_end(ap);                                          \
  }                                                      \
  XBase* Name::clone() const { return new (std::nothrow) Name(*this); }

QXP_DEFINE_X(InvalidX)
QXP_DEFINE_X(ResourceLimX)
QXP_DEFINE_X(ProcessFailX)
QXP_DEFINE_X(NoSuchX)
#undef QXP_DEFINE_X

// ---------------------------------------------------------------------------
// Scopes

// ExceptionRoot: storage of the outermost scope. Its constructor is a
// constant expression, so the scope exists before any dynamic initialisation;
// its destructor does nothing, so the scope also outlives every static
// object whose destructor might still record something.
union ExceptionRoot {
  Exception scope;
  constexpr ExceptionRoot() : scope(Exception::RootTag{}) {}
  ~ExceptionRoot() {}
};

namespace {

ExceptionRoot g_root;

// The exception recorded when set() is given null because an exception
// object could not be allocated. It is never deleted (and never destroyed).
union FallbackHolder {
  ResourceLimX x;
  FallbackHolder() : x() {}
  ~FallbackHolder() {}
};

XBase* fallback_x() {
  static FallbackHolder holder;
  return &holder.x;
}

void delete_x(XBase* x) {
  if (x != nullptr && x != fallback_x()) delete x;
}

// Set while the hook runs: an exception raised by the hook itself is recorded
// without calling the hook again, which could otherwise recurse for ever.
bool g_in_hook = false;

}  // namespace

Exception* exception = &g_root.scope;
void (*Exception::caught_cb)(const XBase& x) = nullptr;

Exception& Exception::root() { return g_root.scope; }

Exception::Exception(std::nullptr_t) : outer_(::exception), recorded_(nullptr), open_(true) {
  ::exception = this;
}

Exception::~Exception() {
  close();
  discard_recorded();
}

void Exception::close() {
  if (!open_ || outer_ == nullptr) return;  // closed already, or the root
  // Close every scope opened inside this one that is still open, then this
  // one. Open scopes form the chain from ::exception outwards, and this
  // scope, being open, is on it.
  Exception* s = ::exception;
  while (s != this && s != nullptr && s->outer_ != nullptr) {
    s->open_ = false;
    s = s->outer_;
  }
  open_ = false;
  ::exception = outer_;
}

void Exception::set(XBase* x) {
  if (x == nullptr) x = fallback_x();
  if (caught_cb != nullptr && !g_in_hook) {
    g_in_hook = true;
    caught_cb(*x);
    g_in_hook = false;
  }
  Exception* scope = ::exception;
  if (scope->recorded_ == nullptr) {
    scope->recorded_ = x;
  } else if (scope->recorded_ != x) {
    delete_x(x);  // the first failure is the one callers see
  }
}

int Exception::type() const { return recorded_ != nullptr ? recorded_->type() : 0; }

const char* Exception::reason() const { return recorded_ != nullptr ? recorded_->reason() : ""; }

void Exception::clear() { discard_recorded(); }

void Exception::discard_recorded() {
  delete_x(recorded_);
  recorded_ = nullptr;
}
