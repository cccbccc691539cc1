#include "monitor/live_name.hpp"

#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>

#include <string>

namespace {

// Names the capture library claims for a source of its own when they begin
// with these words (it compares them case-sensitively), whatever follows.
constexpr const char *kOtherSourcePrefixes[] = {"nflog", "nfqueue", "usbmon", "bluetooth", "dbus"};

constexpr const char kRefusal[] = ": not a network interface";

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Writes "NAME: not a network interface", NAME made printable and, when
// the whole of it does not fit, cut short with "..." so that the end of the
// message always does.
void describe_refusal(const char *name, char *errbuf, size_t errbuf_size) {
  const size_t room = errbuf_size > sizeof kRefusal ? errbuf_size - sizeof kRefusal : 0;
  std::string shown;
  for (const char *c = name; *c != '\0'; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    char piece[5] = {static_cast<char>(byte), '\0'};
    if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
      snprintf(piece, sizeof piece, "\\x%02x", byte);
    }
    shown += piece;
  }
  if (shown.size() > room) {
    shown.resize(room > 3 ? room - 3 : 0);
    // Not in the middle of a \xHH.
    const size_t escape = shown.rfind('\\');
    if (escape != std::string::npos && escape + 4 > shown.size()) {
      shown.resize(escape);
    }
    shown += "...";
  }
  snprintf(errbuf, errbuf_size, "%s%s", shown.c_str(), kRefusal);
}

}  // namespace

bool runs_with_raised_rights() {
  return getauxval(AT_SECURE) != 0;
}

bool is_plain_interface_name(const char *name) {
  const size_t length = strnlen(name, IFNAMSIZ);
  if (length == 0 || length >= IFNAMSIZ) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    if (!is_name_byte(name[i])) {
      return false;
    }
  }
  if (name[0] == '.' || name[0] == '-' || strcmp(name, "any") == 0) {
    return false;
  }
  for (const char *prefix : kOtherSourcePrefixes) {
    if (strncmp(name, prefix, strlen(prefix)) == 0) {
      return false;
    }
  }
  return true;
}

bool check_live_interface_name(const char *name, char *errbuf, size_t errbuf_size) {
  // The index is asked of the kernel by name alone (no path is involved),
  // so a name that passed the spelling check means exactly one interface.
  if (is_plain_interface_name(name) && if_nametoindex(name) != 0) {
    return true;
  }
  describe_refusal(name, errbuf, errbuf_size);
  return false;
}

bool live_name_allowed(const char *name, char *errbuf, size_t errbuf_size) {
  return !runs_with_raised_rights() || check_live_interface_name(name, errbuf, errbuf_size);
}
