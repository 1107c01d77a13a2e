// read_json_line: one line of JSON holding a flat object whose members are strings or
// integers, read strictly. It is the reader of the lines `aetns export` writes and `aetns
// import` takes; it reads nothing else (no nesting, no true, false or null, no fractions).
#ifndef TOOLS_AETNS_JSONLINE_H
#define TOOLS_AETNS_JSONLINE_H

#include <cstddef>
#include <string>
#include <vector>

namespace aetns {

// JsonMember: one member: its name and either its string (the escapes resolved, \u as UTF-8)
// or its integer.
struct JsonMember {
  std::string name;
  bool is_string = false;
  std::string text;
  long long number = 0;
};

// read_json_line: `line` (without its newline; a final carriage return is taken as blank) as
// one object: '{', members "name": value separated by commas, '}', blanks around any of them
// and nothing else. Integers are -?(0|[1-9][0-9]*) within 64 bits; strings hold no raw control
// characters, and their escapes are those of JSON (a \u of a surrogate must be a pair). Names
// are unique. True with the members in the order written; false with `why` saying what is
// wrong and where (the byte offset), `out` untouched.
bool read_json_line(const std::string& line, std::vector<JsonMember>& out, std::string& why);

}  // namespace aetns

#endif  // TOOLS_AETNS_JSONLINE_H
