// de2probe: runs a list of register-library calls on one handle and prints
// each result on standard output, so the end-to-end tests can run the
// library inside a network namespace, under de2drv, or as another user.
//
//   de2probe [--uid UID] NAME STEP...
//   STEP: check | net | dev | open | read ADDR | write ADDR VALUE | info
//         | close | hello VAL
#include "da2vidu/da2vidu.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

uint32_t word_at(const char *text) {
  return static_cast<uint32_t>(strtoul(text, nullptr, 0));
}

// What fd is after an open: gone, a file, or a socket with the interface it
// is tied to (SO_BINDTODEVICE) and the address it is bound to.
std::string describe_fd(int fd) {
  if (fd < 0) {
    return "fd=-1";
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return "fd=closed";
  }
  if (!S_ISSOCK(st.st_mode)) {
    return "fd=file";
  }
  char device[IFNAMSIZ + 1] = {};
  socklen_t len = IFNAMSIZ;
  getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &len);
  struct sockaddr_in local = {};
  socklen_t addrlen = sizeof local;
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &addrlen);
  char addr[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &local.sin_addr, addr, sizeof addr);
  return std::string("fd=socket device=") + device + " bound=" + addr;
}

// The description with anything unprintable written as \xNN.
std::string escaped(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

bool drop_to(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 && geteuid() == uid;
}

}  // namespace

int main(int argc, char *argv[]) {
  int at = 1;
  if (argc > 2 && strcmp(argv[1], "--uid") == 0) {
    if (!drop_to(static_cast<uid_t>(atoi(argv[2])))) {
      perror("de2probe: dropping privileges");
      return 3;
    }
    at = 3;
  }
  if (at >= argc) {
    fprintf(stderr, "usage: de2probe [--uid UID] NAME STEP...\n");
    return 2;
  }
  de2_handle handle = {argv[at++], -1, 7};
  while (at < argc) {
    std::string step = argv[at++];
    auto need = [&](int n) {
      if (at + n > argc) {
        fprintf(stderr, "de2probe: %s needs %d argument(s)\n", step.c_str(), n);
        exit(2);
      }
    };
    if (step == "check") {
      int rc = check_iface(&handle);
      printf("check %d is_netdev=%d\n", rc, handle.is_netdev);
    } else if (step == "net" || step == "dev") {
      handle.is_netdev = step == "net";
    } else if (step == "open") {
      int rc = openDescriptor(&handle);
      printf("open %d %s\n", rc, describe_fd(handle.fd).c_str());
    } else if (step == "read") {
      need(1);
      uint32_t word = 0xDEADBEEF;
      int rc = readReg(&handle, word_at(argv[at++]), &word);
      printf("read %d 0x%08x\n", rc, word);
    } else if (step == "write") {
      need(2);
      uint32_t address = word_at(argv[at++]);
      int rc = writeReg(&handle, address, word_at(argv[at++]));
      printf("write %d\n", rc);
    } else if (step == "info") {
      read_info(&handle);
      bool tail_zero = true;
      for (int i = 112; i < DE2_DEVICE_STR_LEN; ++i) {
        tail_zero = tail_zero && de2_device_str[i] == '\0';
      }
      printf("info id=0x%08x rev=0x%08x len=%zu tail_zero=%d str=%s\n", de2_device_id, de2_revision,
             strnlen(de2_device_str, DE2_DEVICE_STR_LEN), tail_zero,
             escaped(de2_device_str).c_str());
    } else if (step == "close") {
      int fd = handle.fd;
      int rc = closeDescriptor(&handle);
      printf("close %d %s\n", rc, fd >= 0 && fcntl(fd, F_GETFD) != -1 ? "still-open" : "closed");
    } else if (step == "hello") {
      need(1);
      int val = atoi(argv[at++]);
      printHello(&handle, &val);
      printf("hello val=%d\n", val);
    } else {
      fprintf(stderr, "de2probe: unknown step %s\n", step.c_str());
      return 2;
    }
    fflush(stdout);
  }
  return 0;
}
