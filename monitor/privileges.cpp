#include "monitor/privileges.hpp"

#include <errno.h>
#include <linux/capability.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "monitor/live_name.hpp"
#include "monitor/outbuf.hpp"

namespace {

// The kernel's capability sets of this process, in the two 32-bit words of
// the current interface.
struct CapabilitySets {
  __user_cap_header_struct header;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
};

CapabilitySets no_capabilities() {
  CapabilitySets sets;
  memset(&sets, 0, sizeof sets);
  sets.header.version = _LINUX_CAPABILITY_VERSION_3;
  sets.header.pid = 0;  // this process
  return sets;
}

// Clears every capability for good: what leaves the permitted set cannot
// come back without an exec, and quemon execs nothing. Returns 0 or -1.
int drop_capabilities() {
  CapabilitySets none = no_capabilities();
  if (syscall(SYS_capset, &none.header, none.data) != 0) {
    err_printf("Err: unable to drop capabilities: %s\n", strerror(errno));
    return -1;
  }
  CapabilitySets held = no_capabilities();
  if (syscall(SYS_capget, &held.header, held.data) != 0) {
    err_printf("Err: unable to read capabilities: %s\n", strerror(errno));
    return -1;
  }
  for (const __user_cap_data_struct &word : held.data) {
    if (word.permitted != 0 || word.effective != 0 || word.inheritable != 0) {
      err_printf("Err: capabilities still held after dropping them\n");
      return -1;
    }
  }
  return 0;
}

// Clears the dumpable flag and reads it back. The flag, not the IDs, is
// what keeps a process of the same user out: with it set, once quemon holds
// the user's own IDs and no capability, that user may ptrace it and take
// its packet socket with pidfd_getfd.
int make_undumpable() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    err_printf("Err: unable to make the process non-dumpable: %s\n", strerror(errno));
    return -1;
  }
  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
    err_printf("Err: the process is still dumpable after clearing the flag\n");
    return -1;
  }
  return 0;
}

}  // namespace

int shut_out_same_user() {
  return runs_with_raised_rights() ? make_undumpable() : 0;
}

int drop_privileges() {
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
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 || ruid != uid ||
      euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid) {
    err_printf("Err: privileges still held after dropping them\n");
    return -1;
  }
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    err_printf("Err: root privileges could be regained after dropping them\n");
    return -1;
  }
  // Leaving root has cleared the capabilities of a set-user-ID start; those
  // of a file-capabilities start stay until cleared here. Root running
  // quemon itself keeps its own.
  if (uid != 0 && drop_capabilities() != 0) {
    return -1;
  }
  // A change of the effective IDs sets the flag to fs.suid_dumpable, which
  // an administrator may have set to 1; clearing capabilities leaves it as
  // it was. Either way it must be clear again, for the rest of the run.
  return shut_out_same_user();
}
