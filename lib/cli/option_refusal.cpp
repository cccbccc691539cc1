#include "lib/cli/option_refusal.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

// The long options whose names start with the name in `typed` (what follows
// "--", up to any '='). An exact name stands alone: it is never ambiguous.
std::vector<const option *> long_matches(const char *typed, const option *longopts) {
  const char *name = typed + 2;
  const char *eq = strchr(name, '=');
  const size_t len = eq != nullptr ? static_cast<size_t>(eq - name) : strlen(name);
  std::vector<const option *> found;
  for (const option *o = longopts; o->name != nullptr; ++o) {
    if (strncmp(o->name, name, len) != 0) continue;
    if (strlen(o->name) == len) return {o};
    found.push_back(o);
  }
  return found;
}

}  // namespace

std::string option_refusal_text(int code, const char *typed, const option *longopts) {
  const bool is_long = strncmp(typed, "--", 2) == 0 && typed[2] != '\0';
  if (!is_long) {
    // A letter, perhaps inside a group such as -vx: getopt_long left it in
    // optopt, and the group as typed would name the wrong letter.
    const std::string letter(1, static_cast<char>(optopt));
    if (code == ':') return "option requires an argument -- '" + letter + "'";
    return "invalid option -- '" + letter + "'";
  }
  const std::vector<const option *> matches = long_matches(typed, longopts);
  if (matches.size() == 1) {
    // getopt_long found the option, so its fault is the value: missing, or
    // given to an option that takes none. Name the option in full, as GNU
    // does, since "--he=1" is not what the table calls it.
    const std::string full = std::string("--") + matches[0]->name;
    if (code == ':' || matches[0]->has_arg == required_argument) {
      return "option '" + full + "' requires an argument";
    }
    return "option '" + full + "' doesn't allow an argument";
  }
  if (matches.size() > 1) {
    std::string line = std::string("option '") + typed + "' is ambiguous; possibilities:";
    for (const option *o : matches) line += std::string(" '--") + o->name + "'";
    return line;
  }
  return std::string("unrecognized option '") + typed + "'";
}

std::string option_refusal_line(const char *program, int code, const char *typed,
                                const option *longopts) {
  return std::string(program) + ": " + option_refusal_text(code, typed, longopts);
}

std::string try_help_line(const char *program) {
  return std::string("Try '") + program + " --help' for more information.";
}

void usage_fault(const char *program, const std::string &message) {
  fprintf(stderr, "%s: %s\n%s\n", program, message.c_str(), try_help_line(program).c_str());
  exit(2);
}

void refuse_option(const char *program, int code, const char *typed, const option *longopts) {
  fprintf(stderr, "%s\n%s\n", option_refusal_line(program, code, typed, longopts).c_str(),
          try_help_line(program).c_str());
  exit(2);
}
