#include "monitor/privileges.hpp"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "monitor/outbuf.hpp"

int dropPrivileges() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  // The group first: once the user ID is dropped we may not change it.
  if (setresgid(gid, gid, gid) != 0) {
    err_printf("Err: unable to drop group privileges: %s\n", strerror(errno));
    return -1;
  }
  if (setresuid(uid, uid, uid) != 0) {
    err_printf("Err: unable to drop user privileges: %s\n", strerror(errno));
    return -1;
  }
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
      ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid ||
      sgid != gid) {
    err_printf("Err: privileges still held after dropping them\n");
    return -1;
  }
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    err_printf("Err: root privileges could be regained after dropping them\n");
    return -1;
  }
  return 0;
}
