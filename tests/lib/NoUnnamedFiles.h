// A process that sees every file system as one without unnamed files: its
// opens with O_TMPFILE fail with EOPNOTSUPP, as such a file system answers
// them, through a seccomp filter the kernel applies to it and to what it
// executes. Irreversible: for a child process.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

inline bool RefuseUnnamedFiles() {
#if defined(__x86_64__)
  constexpr unsigned Arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned Arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // O_TMPFILE is O_DIRECTORY with a bit of its own; that bit alone tells.
  constexpr unsigned TmpfileBit = O_TMPFILE & ~O_DIRECTORY;
  constexpr unsigned Refuse = SECCOMP_RET_ERRNO | EOPNOTSUPP;
  constexpr unsigned NoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;
#if defined(__NR_open)
  constexpr unsigned OpenCall = __NR_open;
#else
  constexpr unsigned OpenCall = 0xFFFFFFFFu;
#endif
  struct sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OpenCall, 6, 0),
      // openat2 takes its flags in a record the filter cannot read.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, NoSuchCall),
      // openat: the flags are the third argument (its low word).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, TmpfileBit),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TmpfileBit, 4, 3),
      // open: the second.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, TmpfileBit),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TmpfileBit, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, Refuse),
  };
  struct sock_fprog filter = {static_cast<unsigned short>(sizeof(program) / sizeof(program[0])),
                              program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) return false;
  // The filter answers as it should.
  const int probe = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  return errno == EOPNOTSUPP;
}

}  // namespace testsupport
