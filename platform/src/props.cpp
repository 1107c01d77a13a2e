// Platform properties, installation settings and the property-name constants.
#include <qxp/props.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

const DataUnit duSTATE("STATE");
const DataUnit duUP("UP");
const DataUnit duPLATFORM_OBJNAME("PLATFORM_OBJNAME");
const DataUnit duYES("YES");
const DataUnit duPRE_CACHE_ALL_TITLES("PRE_CACHE_ALL_TITLES");

namespace {

const char kPlatformPrefix[] = "QX_PLATFORM_";

// An empty unit gives an empty string without its bytes pointer being used. Otherwise the length
// decides, so NUL bytes inside stay part of the key.
std::string as_string(const DataUnit& d) {
  return d.empty() ? std::string() : std::string(reinterpret_cast<const char*>(d.bytes()), d.size());
}

// The environment variable that holds a property, or false when the key
// cannot be part of a variable name.
bool env_name(const std::string& key, std::string& name) {
  // A NUL would cut the name short at getenv, so that "A\0B" would read the variable for "A"; '='
  // ends the name in an environment entry.
  if (key.empty() || key.find('\0') != std::string::npos || key.find('=') != std::string::npos)
    return false;
  name = kPlatformPrefix + key;
  return true;
}

bool environment_has_platform_props() {
  if (!environ) return false;
  // sizeof counts the terminating NUL, so n is 12 here. An entry with nothing between the prefix
  // and '=' does not count, just as env_name refuses an empty key.
  const std::size_t n = sizeof kPlatformPrefix - 1;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kPlatformPrefix, n) == 0 && (*e)[n] != '\0' && (*e)[n] != '=') return true;
  return false;
}

Installation the_installation;

}  // namespace

Platform* Platform::default_platform() {
  static Platform* const p = new Platform();  // lives as long as the process
  return p;
}

bool Platform::valid() const {
  if (valid_override_ >= 0) return valid_override_ != 0;
  return !props_.empty() || environment_has_platform_props();
}

void Platform::set_valid(bool v) { valid_override_ = v ? 1 : 0; }

// A stored property wins over the environment, even when its stored value is empty.
DataUnit Platform::get_prop(const DataUnit& key) const {
  const std::string k = as_string(key);
  auto it = props_.find(k);
  if (it != props_.end()) return it->second;
  std::string name;
  if (!env_name(k, name)) return DataUnit();
  return DataUnit(std::getenv(name.c_str()));  // null gives the empty value
}

void Platform::set_prop(const DataUnit& key, const DataUnit& value) {
  props_[as_string(key)] = value.copy();
}

// Drops the stored value only: a matching environment variable shows through again in get_prop.
void Platform::unset_prop(const DataUnit& key) { props_.erase(as_string(key)); }

void Platform::reset() {
  props_.clear();
  // Any negative value means no override, so valid() goes back to looking at the properties and
  // the environment.
  valid_override_ = -1;
}

Installation* Installation::theInstallationObject = &the_installation;

// Looks in set_, then unset_, then the process environment. A pointer into set_ lasts only until
// that name is set or unset again, or reset() runs.
const char* Installation::getenv(const char* name) const {
  if (!name) return nullptr;
  const std::string n(name);
  auto it = set_.find(n);
  if (it != set_.end()) return it->second.c_str();
  if (unset_.count(n)) return nullptr;
  return std::getenv(name);
}

void Installation::setenv(const char* name, const char* value) {
  if (!name) return;
  if (!value) {
    unsetenv(name);
    return;
  }
  // A name is never in both containers: each change removes it from one before adding it to the
  // other.
  unset_.erase(name);
  set_[name] = value;
}

void Installation::unsetenv(const char* name) {
  if (!name) return;
  set_.erase(name);
  // Remembering the name hides a process variable that getenv would otherwise still find; the
  // process environment itself is left alone.
  unset_.insert(name);
}

void Installation::reset() {
  set_.clear();
  unset_.clear();
}
