// with_failing_call CALL ERRNO PROGRAM [ARGUMENT...]: runs PROGRAM with every use of the system
// call CALL failing with ERRNO, as the kernel itself answers it. For tests of how a program
// meets a failing call that cannot be made to fail from outside without root (a receive that
// fails on a socket, a socket that cannot be made). A seccomp filter does it: any user may
// install one on itself, and it holds across exec.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "with_failing_call knows the system call numbers of x86-64 and AArch64 only"
#endif

struct Call {
  const char* name;
  long number;
};

constexpr Call kCalls[] = {
    {"socket", SYS_socket},     {"setsockopt", SYS_setsockopt},
    {"recvmmsg", SYS_recvmmsg}, {"sendto", SYS_sendto},
#ifdef SYS_poll
    {"poll", SYS_poll},
#else
    // Where there is no poll call, the C library's poll() makes a ppoll call.
    {"poll", SYS_ppoll},
#endif
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: with_failing_call CALL ERRNO PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  long number = -1;
  for (const Call& call : kCalls)
    if (std::strcmp(call.name, argv[1]) == 0) number = call.number;
  const long error = std::strtol(argv[2], nullptr, 10);
  if (number < 0 || error <= 0 || error > SECCOMP_RET_DATA) {
    std::fprintf(stderr, "with_failing_call: unknown call %s or bad errno %s\n", argv[1], argv[2]);
    return 125;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without new privileges an ordinary user may filter its own calls.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "with_failing_call: prctl failed: %s\n", std::strerror(errno));
    return 125;
  }
  execv(argv[3], argv + 3);
  std::fprintf(stderr, "with_failing_call: execv %s failed: %s\n", argv[3], std::strerror(errno));
  return 125;
}
