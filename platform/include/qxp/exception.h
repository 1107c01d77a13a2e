// Exception scopes: how platform and library operations record why they failed.
//
// Operations never throw. A failing step records an exception object in the
// innermost exception scope (Exception::set) and returns FALSE; callers branch
// on the return value and may look at the recorded exception afterwards.
//
//   {
//     Exception scope(nullptr);        // opens a nested scope; cur_except is 0 inside
//     ... operations that may record ...
//     scope.close();                   // the outer scope is current again
//     if (scope) { int t = scope.type(); const char* why = scope.reason(); }
//   }                                  // what was recorded inside is discarded
//
// The process starts with one outermost scope that is never closed; what is
// recorded there stays pending until someone calls exception->clear().
#ifndef QXP_EXCEPTION_H
#define QXP_EXCEPTION_H

#include <qxp/types.h>

#include <cstdarg>
#include <cstddef>

// Exception type values, as returned by XBase::type().
enum {
  INVALID_X = 1,       // malformed data
  RESOURCE_LIM_X = 2,  // a bound was reached, or memory ran out
  PROCESS_FAIL_X = 3,  // a step failed
  NO_SUCH_X = 4        // the thing asked for does not exist
};

// XBase: a recorded exception: its type and an optional reason text. Reasons
// are formatted with printf rules from a format given by the raiser; the
// text is cut at XBase::max_reason bytes.
class QXP_EXPORT XBase {
 public:
  static constexpr std::size_t max_reason = 1024;
  virtual ~XBase();
  virtual int type() const = 0;
  virtual XBase* clone() const = 0;
  // name: "InvalidX", "ResourceLimX", "ProcessFailX" or "NoSuchX".
  virtual const char* name() const = 0;
  // reason: the formatted reason, "" when raised without one.
  const char* reason() const { return reason_ ? reason_ : ""; }
  bool has_reason() const { return reason_ != nullptr; }

 protected:
  XBase() = default;
  XBase(const XBase& other);
  XBase& operator=(const XBase&) = delete;
  void format(const char* fmt, std::va_list ap) QXP_PRINTF(2, 0);

 private:
  char* reason_ = nullptr;
};

#define QXP_DECLARE_X(Name, Type)                                        \
  class QXP_EXPORT Name : public XBase {                                 \
   public:                                                               \
    Name() = default;                                                    \
    explicit Name(const char* fmt, ...) QXP_PRINTF(2, 3);                \
    int type() const override { return Type; }                           \
    XBase* clone() const override;                                       \
    const char* name() const override { return #Name; }                  \
  }

QXP_DECLARE_X(InvalidX, INVALID_X);
QXP_DECLARE_X(ResourceLimX, RESOURCE_LIM_X);
QXP_DECLARE_X(ProcessFailX, PROCESS_FAIL_X);
QXP_DECLARE_X(NoSuchX, NO_SUCH_X);
#undef QXP_DECLARE_X

// The value of a scope seen as a truth value: the recorded exception, or null.
typedef const XBase* ExceptionValue;

// Exception: one exception scope. Constructing it with a null type opens a
// scope nested in the current one and makes it current; close() (or the
// destructor) makes the enclosing scope current again. Scopes must be closed
// in the reverse order of their opening, which automatic objects guarantee.
class QXP_EXPORT Exception {
 public:
  explicit Exception(std::nullptr_t);
  ~Exception();
  Exception(const Exception&) = delete;
  Exception& operator=(const Exception&) = delete;

  // close: makes the enclosing scope current again. What was recorded here
  // stays readable through this object until it is destroyed. Closing twice
  // does nothing, and the outermost scope is never closed. Closing a scope
  // while scopes nested in it are still open closes those too (each keeps
  // what it recorded), so the chain of open scopes always stays sound.
  void close();
  bool is_open() const { return open_; }

  // set: records `x` (owned from now on) in the innermost scope and calls
  // the caught_cb hook with it. When that scope already holds an exception,
  // the first one is kept (the first failure is the one callers see) and
  // `x` is discarded after the hook has seen it. A null `x` (an exception
  // object that could not be allocated) records a ResourceLimX.
  static void set(XBase* x);

  // The exception recorded in this scope, or null.
  const XBase* current() const { return recorded_; }
  operator ExceptionValue() const { return recorded_; }
  // type: the recorded exception's type, 0 when none.
  int type() const;
  // reason: the recorded exception's reason, "" when none.
  const char* reason() const;
  // clear: discards what was recorded in this scope.
  void clear();

  // caught_cb: when not null, called by set() with every exception raised,
  // before it is recorded or discarded.
  static void (*caught_cb)(const XBase& x);

  // The outermost scope, open for the life of the process.
  static Exception& root();

 private:
  struct RootTag {};
  friend union ExceptionRoot;
  // The outermost scope is constant-initialised, so that it is usable
  // during the static initialisation of any translation unit.
  constexpr explicit Exception(RootTag) : outer_(nullptr), recorded_(nullptr), open_(true) {}
  void discard_recorded();
  Exception* outer_;
  XBase* recorded_;
  bool open_;
};

// The innermost exception scope. Never null.
extern QXP_EXPORT Exception* exception;

// cur_except: the exception recorded in the innermost scope, or null.
#define cur_except (::exception->current())

#endif  // QXP_EXCEPTION_H
