#include "netlink_table.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

namespace {

// Reads after the first one before an absence is given up as unsettled. A
// quiet table agrees with itself on the second read; one that another user
// keeps churning may never agree, and then nobody can tell.
constexpr int kMaxRereads = 6;

// The unsigned number at *p in base `base`, moving *p past it and the blanks
// before it; false when there is none.
bool take_number(const char **p, int base, unsigned long long *v) {
  while (**p == ' ' || **p == '\t') ++*p;
  char *end;
  errno = 0;
  *v = strtoull(*p, &end, base);
  if (end == *p || errno != 0 || (**p == '-')) return false;
  *p = end;
  return true;
}

bool skip_field(const char **p) {
  while (**p == ' ' || **p == '\t') ++*p;
  if (**p == '\0' || **p == '\n') return false;
  while (**p != '\0' && **p != '\n' && **p != ' ' && **p != '\t') ++*p;
  return true;
}

// "sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode": the socket's address,
// protocol, port id, six columns not needed here, and the inode.
bool parse_line(const char *p, NetlinkSocketEntry *e) {
  unsigned long long sk, eth, pid, inode;
  if (!take_number(&p, 16, &sk) || !take_number(&p, 10, &eth) || !take_number(&p, 10, &pid))
    return false;
  for (int i = 0; i < 6; ++i)
    if (!skip_field(&p)) return false;
  if (!take_number(&p, 10, &inode)) return false;
  if (eth > 0x7fffffff || pid > UINT32_MAX) return false;
  e->protocol = int(eth);
  e->port_id = uint32_t(pid);
  e->inode = inode;
  return true;
}

bool holds(const std::vector<NetlinkSocketEntry> &t, int protocol, uint32_t port_id,
           NetlinkSocketEntry *out) {
  for (const NetlinkSocketEntry &e : t)
    if (e.protocol == protocol && e.port_id == port_id) {
      if (out != nullptr) *out = e;
      return true;
    }
  return false;
}

}  // namespace

std::vector<NetlinkSocketEntry> netlink_table_parse(const std::string &text) {
  std::vector<NetlinkSocketEntry> out;
  size_t at = text.find('\n');  // the header line
  while (at != std::string::npos && at + 1 < text.size()) {
    const size_t start = at + 1;
    at = text.find('\n', start);
    const std::string line =
        text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    NetlinkSocketEntry e;
    if (parse_line(line.c_str(), &e)) out.push_back(e);
  }
  return out;
}

bool netlink_table_read(std::vector<NetlinkSocketEntry> *out) {
  const int fd = open("/proc/net/netlink", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  close(fd);
  *out = netlink_table_parse(text);
  return true;
}

bool netlink_tables_agree(std::vector<NetlinkSocketEntry> a, std::vector<NetlinkSocketEntry> b) {
  if (a.size() != b.size()) return false;
  const auto key = [](const NetlinkSocketEntry &e) {
    return std::make_tuple(e.protocol, e.port_id, e.inode);
  };
  const auto less = [&](const NetlinkSocketEntry &x, const NetlinkSocketEntry &y) {
    return key(x) < key(y);
  };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  for (size_t i = 0; i < a.size(); ++i)
    if (key(a[i]) != key(b[i])) return false;
  return true;
}

int netlink_table_find(int protocol, uint32_t port_id, NetlinkSocketEntry *out) {
  std::vector<NetlinkSocketEntry> before, now;
  if (!netlink_table_read(&before)) return kNetlinkTableUnreadable;
  if (holds(before, protocol, port_id, out)) return 1;
  for (int i = 0; i < kMaxRereads; ++i) {
    if (!netlink_table_read(&now)) return kNetlinkTableUnreadable;
    if (holds(now, protocol, port_id, out)) return 1;
    if (netlink_tables_agree(before, now)) return 0;
    before.swap(now);
  }
  return kNetlinkTableUnsettled;
}
