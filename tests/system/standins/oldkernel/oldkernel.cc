// oldkernel [-k 3.10] COMMAND [ARG...]: runs COMMAND as if on a 4.18 kernel
// (the oldest the fleet runs), or with -k 3.10 on a 3.10 one (x86_64 only:
// the oldest a release executable is meant for). Every system call added
// after that kernel answers ENOSYS, as it does there; the filter is
// inherited by every process COMMAND starts.
//
// Since 5.1 new system calls get the same number on every architecture
// (pidfd_send_signal 424, io_uring_* 425-427, the mount API 428-433,
// pidfd_open 434, clone3 435, close_range 436, openat2 437, pidfd_getfd 438,
// faccessat2 439, process_madvise 440, epoll_pwait2 441, ..., landlock_*
// 444-446, memfd_secret 447, process_mrelease 448, futex_waitv 449, ...,
// cachestat 451, fchmodat2 452, and whatever comes next), and 403-423 hold
// 5.1's 64-bit time calls of the 32-bit ABIs (unused on 64-bit ones). So one
// range covers them, on every ABI below: nothing 4.18 has lies in it, and it
// keeps up with calls newer than this file. (Not covered: i386's direct
// System V IPC calls, 393-402, also from 5.1; the program is not built for
// i386.)
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <unistd.h>

#if !defined(__x86_64__) && !defined(__i386__) && !defined(__aarch64__) && !defined(__arm__)
#error "system call numbers of this architecture are not laid out as assumed above"
#endif

constexpr unsigned kFirstNew = 403;
// x86_64's first call after 3.10 (sched_setattr, 3.14); getrandom (318),
// memfd_create (319), execveat (322), statx (332), rseq (334), ... follow.
constexpr unsigned kFirstAfter310X86_64 = 314;
constexpr unsigned kEndNew = 512;  // x32's own calls start here (old ones, kept)
constexpr unsigned kX32Bit = 0x40000000;

int main(int argc, char** argv) {
  unsigned firstNew = kFirstNew;
  if (argc >= 3 && strcmp(argv[1], "-k") == 0) {
#ifdef __x86_64__
    if (strcmp(argv[2], "3.10") != 0) {
      fprintf(stderr, "oldkernel: only -k 3.10 is known\n");
      return 2;
    }
    firstNew = kFirstAfter310X86_64;
    argc -= 2;
    argv += 2;
#else
    fprintf(stderr, "oldkernel: -k 3.10 is laid out for x86_64 only\n");
    return 2;
#endif
  }
  if (argc < 2) {
    fprintf(stderr, "usage: oldkernel [-k 3.10] COMMAND [ARG...]\n");
    return 2;
  }
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      // x32 numbers are x86_64's with this bit set.
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~kX32Bit),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, firstNew, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kEndNew, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // Lets an unprivileged caller install the filter, and keeps a set-user-ID
  // program from running under a filter it did not expect.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    fprintf(stderr, "oldkernel: no_new_privs: %s\n", strerror(errno));
    return 125;
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    fprintf(stderr, "oldkernel: seccomp: %s\n", strerror(errno));
    return 125;
  }
  // A 3.10 kernel also says it is old: uname(2) gives a 2.6 release (what
  // the kernel offers for such programs), which OpenSSL takes as its cue to
  // read /dev/urandom when getrandom is missing.
  if (firstNew == kFirstAfter310X86_64) {
    int persona = personality(0xffffffff);
    if (persona == -1 || personality(static_cast<unsigned long>(persona) | UNAME26) == -1) {
      fprintf(stderr, "oldkernel: personality: %s\n", strerror(errno));
      return 125;
    }
  }
  execvp(argv[1], argv + 1);
  fprintf(stderr, "oldkernel: %s: %s\n", argv[1], strerror(errno));
  return errno == ENOENT ? 127 : 126;
}
