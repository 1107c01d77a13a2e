// Platform and installation properties, and the property-name constants.
#ifndef QXP_PROPS_H
#define QXP_PROPS_H

#include <qxp/dataunit.h>
#include <qxp/types.h>

#include <map>
#include <set>
#include <string>

// Property names and values used by start-up and by the facade.
extern QXP_EXPORT const DataUnit duSTATE;                 // "STATE"
extern QXP_EXPORT const DataUnit duUP;                    // "UP"
extern QXP_EXPORT const DataUnit duPLATFORM_OBJNAME;      // "PLATFORM_OBJNAME"
extern QXP_EXPORT const DataUnit duYES;                   // "YES"
extern QXP_EXPORT const DataUnit duPRE_CACHE_ALL_TITLES;  // "PRE_CACHE_ALL_TITLES"

// Platform: the management platform this process belongs to, and its
// properties (STATE, PLATFORM_OBJNAME, ...).
//
// A property KEY is taken from a value set with set_prop, else from the
// environment variable QX_PLATFORM_<KEY> (for example QX_PLATFORM_STATE=UP,
// QX_PLATFORM_PLATFORM_OBJNAME='systemId="host1"'). The default platform is
// valid when at least one property is known (set, or present in the
// environment); set_valid overrides that. A key that holds a NUL byte or
// '=' cannot name an environment variable and is answered from the values
// set here only.
class QXP_EXPORT Platform {
 public:
  static Platform* default_platform();

  bool valid() const;
  void set_valid(bool v);
  // get_prop: the property's value; empty when unknown.
  DataUnit get_prop(const DataUnit& key) const;
  void set_prop(const DataUnit& key, const DataUnit& value);
  // unset_prop: forgets the value set for `key`; the environment answers
  // for it again.
  void unset_prop(const DataUnit& key);
  // reset: forgets every value set and the validity override.
  void reset();

 private:
  Platform() = default;
  std::map<std::string, DataUnit> props_;
  int valid_override_ = -1;
};

// Installation: the installed product's settings, read from the process
// environment unless set here (tests set them).
class QXP_EXPORT Installation {
 public:
  // getenv: the value of `name` (set here, else from the environment), or
  // null when unset or when `name` is null. The pointer stays valid until
  // the variable is changed here (or, for a value from the environment,
  // until the environment is changed).
  const char* getenv(const char* name) const;
  // setenv: sets `name` here; a null value makes it unset here.
  void setenv(const char* name, const char* value);
  // unsetenv: makes `name` unset here, whatever the environment holds.
  void unsetenv(const char* name);
  // reset: forgets everything set or unset here.
  void reset();

  // theInstallationObject: the process's installation; never null.
  static Installation* theInstallationObject;

 private:
  std::map<std::string, std::string> set_;
  std::set<std::string> unset_;  // names made unset here
};

#endif  // QXP_PROPS_H
