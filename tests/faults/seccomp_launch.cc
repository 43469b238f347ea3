// Starts a program under a seccomp filter that makes chosen system calls fail
// with chosen errors, and optionally with a lower RLIMIT_NOFILE: the sandbox
// and resource-limit faults of the fault tests.
//
//   xinject_seccomp_launch [--fail SYSCALL=ERRNO[@ARG=VALUE]]... [--nofile N]
//                          [--await-input] -- PROGRAM ARGS...
//
// --fail        SYSCALL (a name from the table below) answers ERRNO (a name)
//               without running; with @ARG=VALUE only when its argument number
//               ARG (0-5) has VALUE in its low 32 bits (the int arguments,
//               descriptors above all, are all we need to match).
// --nofile      sets RLIMIT_NOFILE, soft and hard, to N.
// --await-input waits until standard input is readable (or hung up) before
//               starting the program, so that what the test wrote first is
//               there at the program's first read.
//
// Descriptors above 2 are closed before the exec, so the program starts with
// exactly 0, 1 and 2 and the descriptor numbers it gets are the same in every
// run. The filter stays installed across the exec (with no_new_privs set).
// Errors of the launcher itself exit 127 with a message on standard error, a
// status the program under test never uses.
//
// Raw classic BPF, no libseccomp. x86_64 only: elsewhere it refuses to run.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "xinject_seccomp_launch: %s\n", message.c_str());
  std::exit(127);
}

#if defined(__x86_64__)

constexpr uint32_t auditArch = AUDIT_ARCH_X86_64;

struct named {
  const char* name;
  int value;
};

// System call numbers are x86_64's. glibc's signalfd() is signalfd4, its
// poll() may be ppoll, and epoll_wait() may be epoll_pwait: name the one the
// kernel sees.
const named syscalls[] = {
    {"epoll_create", 213}, {"epoll_create1", 291}, {"epoll_ctl", 233},
    {"epoll_wait", 232},   {"epoll_pwait", 281},   {"epoll_pwait2", 441},
    {"signalfd", 282},     {"signalfd4", 289},     {"ppoll", 271},
    {"poll", 7},           {"select", 23},         {"pselect6", 270},
    {"read", 0},           {"recvfrom", 45},       {"openat", 257},
    {"rt_sigprocmask", 14}, {"clone", 56},         {"clone3", 435},
    {"mmap", 9},           {"pipe2", 293},         {"memfd_create", 319},
    {"inotify_init1", 294}, {"inotify_add_watch", 254}, {"pidfd_open", 434},
    {"preadv2", 327},
};

const named errnos[] = {
    {"EPERM", EPERM}, {"ENOSYS", ENOSYS}, {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE},
    {"ENFILE", ENFILE}, {"EACCES", EACCES}, {"EINVAL", EINVAL}, {"EBADF", EBADF},
    {"EAGAIN", EAGAIN}, {"EOPNOTSUPP", EOPNOTSUPP},
};

int lookUp(const named* table, size_t n, std::string_view name, const char* what) {
  for (size_t i = 0; i < n; ++i)
    if (name == table[i].name) return table[i].value;
  fail(std::string("unknown ") + what + " \"" + std::string(name) + "\"");
}

long long number(std::string_view text, const char* what) {
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || errno != 0) fail(std::string("bad ") + what + " \"" + s + "\"");
  return v;
}

struct rule {
  int nr;
  int error;
  int arg = -1;         // none
  uint32_t value = 0;   // the argument's low 32 bits
};

// SYSCALL=ERRNO[@ARG=VALUE]
rule parseRule(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) fail("--fail wants SYSCALL=ERRNO[@ARG=VALUE]");
  rule r{};
  r.nr = lookUp(syscalls, std::size(syscalls), text.substr(0, eq), "system call");
  std::string_view rest = text.substr(eq + 1);
  size_t at = rest.find('@');
  r.error = lookUp(errnos, std::size(errnos), rest.substr(0, at), "errno");
  if (at != std::string_view::npos) {
    std::string_view cond = rest.substr(at + 1);
    size_t ceq = cond.find('=');
    if (ceq == std::string_view::npos) fail("the condition wants ARG=VALUE");
    long long arg = number(cond.substr(0, ceq), "argument number");
    if (arg < 0 || arg > 5) fail("argument numbers are 0 to 5");
    r.arg = static_cast<int>(arg);
    r.value = static_cast<uint32_t>(number(cond.substr(ceq + 1), "argument value"));
  }
  return r;
}

sock_filter statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

// Checks the architecture, lets the x32 numbers through untouched, then one
// block per rule:
//   load nr; nr == rule.nr or go to the next block;
//   [load the argument's low word; == value or go to the next block;]
//   return ERRNO
// and allows everything else.
std::vector<sock_filter> program(const std::vector<rule>& rules) {
  constexpr uint32_t nrAt = offsetof(seccomp_data, nr);
  constexpr uint32_t archAt = offsetof(seccomp_data, arch);
  std::vector<sock_filter> p;
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, archAt));
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, auditArch, 1, 0));
  p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, nrAt));
  p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const rule& r : rules) {
    bool conditional = r.arg >= 0;
    // Instructions after the nr comparison up to the end of the block.
    uint8_t afterNr = conditional ? 3 : 1;
    p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, nrAt));
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, afterNr));
    if (conditional) {
      // Little-endian: the low word of args[i] comes first.
      uint32_t argAt = static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(r.arg));
      p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argAt));
      p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, r.value, 0, 1));
    }
    p.push_back(statement(BPF_RET | BPF_K,
                          SECCOMP_RET_ERRNO | (static_cast<uint32_t>(r.error) & SECCOMP_RET_DATA)));
  }
  p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return p;
}

void closeAboveStandard() {
  if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
  long max = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) close(static_cast<int>(fd));
}

void awaitInput() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, -1);
    if (n > 0) return;
    if (n < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<rule> rules;
  long long nofile = -1;
  bool await = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--fail" && i + 1 < argc) {
      rules.push_back(parseRule(argv[++i]));
    } else if (a == "--nofile" && i + 1 < argc) {
      nofile = number(argv[++i], "--nofile");
      if (nofile < 0) fail("--nofile wants a count");
    } else if (a == "--await-input") {
      await = true;
    } else {
      fail("usage: xinject_seccomp_launch [--fail SYSCALL=ERRNO[@ARG=VALUE]]... [--nofile N] "
           "[--await-input] -- PROGRAM ARGS...");
    }
  }
  if (i >= argc) fail("no program to start");

  if (await) awaitInput();
  closeAboveStandard();
  if (nofile >= 0) {
    rlimit limit{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) fail(std::string("setrlimit: ") + std::strerror(errno));
  }
  if (!rules.empty()) {
    std::vector<sock_filter> p = program(rules);
    sock_fprog prog{static_cast<unsigned short>(p.size()), p.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
      fail(std::string("PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno));
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      fail(std::string("PR_SET_SECCOMP: ") + std::strerror(errno));
  }
  execv(argv[i], argv + i);
  fail(std::string("execv ") + argv[i] + ": " + std::strerror(errno));
}

#else

int main() { fail("only x86_64 system call numbers are known"); }

#endif
