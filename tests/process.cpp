// The program as a process; see process.h.

#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The user the program runs as: "nobody" for root, which the fixture checks is there, else
// whoever runs the tests.
uid_t runUid() { return geteuid() == 0 ? getpwnam("nobody")->pw_uid : geteuid(); }
gid_t runGid() { return geteuid() == 0 ? getpwnam("nobody")->pw_gid : getegid(); }

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  return env;
}

// The tests' own environment, as sudo would leave it for the user nobody (or, where the
// tests are not root, for a user they are not).
std::vector<std::string> withSudoUser() {
  std::vector<std::string> env = ownEnvironment();
  const passwd *nobody = getpwnam("nobody");
  const bool other = nobody != nullptr && nobody->pw_uid != geteuid();
  env.push_back("SUDO_UID=" + std::to_string(other ? nobody->pw_uid : geteuid() + 1));
  env.push_back("SUDO_GID=" + std::to_string(other ? nobody->pw_gid : getegid() + 1));
  env.emplace_back("SUDO_USER=nobody");
  return env;
}

// The null-terminated array of pointers into strings that execve takes.
std::vector<char *> cStrings(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string &s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Modes and umasks as a person writes them: 022, 0644.
std::string octal(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%#o", value);
  return text;
}

fs::path makeTempDir() {
  std::string name = (fs::temp_directory_path() / "stl-triangle-test.XXXXXX").string();
  if (mkdtemp(name.data()) == nullptr)
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  return name;
}

namespace {

// One of the program's standard streams: the program's end and the tests' end.
struct Stream {
  int program = -1;
  int tests = -1;
};

// A pipe, or a pseudo-terminal in its place. Both ends of the terminal are opened here,
// since "nobody" may not open it, and it is made raw, so that what the program writes
// arrives as written, with no carriage return added.
Stream openStream(bool terminal, bool programReads) {
  Stream s;
  if (terminal) {
    s.tests = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool opened = s.tests >= 0 && grantpt(s.tests) == 0 && unlockpt(s.tests) == 0;
    s.program = opened ? open(ptsname(s.tests), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios raw{};
    if (s.program < 0 || tcgetattr(s.program, &raw) != 0)
      ADD_FAILURE() << "a pseudo-terminal, which needs /dev/pts: " << std::strerror(errno);
    cfmakeraw(&raw);
    tcsetattr(s.program, TCSANOW, &raw);
    return s;
  }
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0)
    ADD_FAILURE() << "a pipe: " << std::strerror(errno);
  s.program = programReads ? ends[0] : ends[1];
  s.tests = programReads ? ends[1] : ends[0];
  return s;
}

std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

// Reads what the program prints to the end, then waits for it to end; or first waits, where
// reading would make room in a pipe that must stay full.
Outcome collect(pid_t pid, int out, int err, bool waitFirst) {
  Outcome r;
  int wstatus = 0;
  if (waitFirst)
    waitpid(pid, &wstatus, 0);
  r.out = readAll(out);
  r.err = readAll(err);
  if (!waitFirst)
    waitpid(pid, &wstatus, 0);
  r.timedOut = WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGALRM;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.signal = WIFSIGNALED(wstatus) && !r.timedOut ? WTERMSIG(wstatus) : 0;
  r.coreDumped = WIFSIGNALED(wstatus) && WCOREDUMP(wstatus);
  return r;
}

// In the child: says on the report pipe which step of the start failed and why, and ends.
[[noreturn]] void notStarted(int report, const std::string &step) {
  const std::string why = step + ": " + std::strerror(errno);
  [[maybe_unused]] const ssize_t written = write(report, why.data(), why.size());
  _exit(126);
}
// In the child: a step of the start, which must succeed.
void step(bool succeeded, int report, const std::string &what) {
  if (!succeeded)
    notStarted(report, what);
}

// Ends as a child that ended with the status wstatus ended.
[[noreturn]] void endAs(int wstatus) {
  if (WIFSIGNALED(wstatus)) {
    signal(WTERMSIG(wstatus), SIG_DFL);
    raise(WTERMSIG(wstatus));
  }
  _exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 126);
}

// Forks the program, as many times as asked, and waits for every run, as a shell script
// does, then ends as the first run that did not succeed ended, or as the last. The
// terminal's Ctrl-C reaches them all; the script waits on. Returns in each program's process.
void waitAsScript(int report, int copies) {
  for (int i = 0; i < copies; ++i) {
    const pid_t program = fork();
    step(program >= 0, report, "the script's fork");
    if (program == 0)
      return;
  }
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  int wstatus = 0;
  for (int ended = 0; wait(&ended) > 0;)
    if (wstatus == 0)
      wstatus = ended;
  endAs(wstatus);
}

// Forks the program into a process group of its own, the terminal's foreground one, as an
// interactive shell does, so that Ctrl-Z stops it: the kernel stops no orphaned group, in
// which no process has a parent of its session outside the group. Once it stops, says so
// on stops, continues it as fg does, and types a key on the input terminal's tests' end,
// key; then ends as the program ended. Returns in the program's process. An emulator may
// stop itself by another signal than SIGTSTP, which is not told.
void waitAsShell(int report, int stops, int key) {
  const pid_t program = fork();
  step(program >= 0, report, "the shell's fork");
  if (program == 0) {
    step(setpgid(0, 0) == 0, report, "the program's process group");
    return;
  }
  setpgid(program, program);
  step(tcsetpgrp(1, program) == 0, report, "the terminal's foreground process group");
  int wstatus = 0;
  waitpid(program, &wstatus, WUNTRACED);
  if (WIFSTOPPED(wstatus)) {
    [[maybe_unused]] const ssize_t said = write(stops, "s", 1);
    kill(-program, SIGCONT);
    [[maybe_unused]] const ssize_t typed = write(key, "k", 1);
    waitpid(program, &wstatus, 0);
  }
  endAs(wstatus);
}

// In the child: a mount namespace of its own, every mount made private first, so that no
// mount made in it can reach the namespace the child came from. Then the working directory
// mounted on itself read-only, or an empty /dev.
void mountPrivately(int report, const fs::path &work, const Start &how) {
  step(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
       report, noMountNamespace);
  if (how.readOnlyMount)
    step(mount(work.c_str(), work.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
             mount(nullptr, work.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
         report, "the read-only mount");
  if (how.emptyDev)
    step(mount("none", "/dev", "tmpfs", 0, "size=4k") == 0, report, "the empty /dev");
}

// In a child: only the standard streams reach what it executes, as from a shell; any other
// descriptor, one the tests inherited from ctest say, closes at the exec.
void onlyTheStreamsInherited() {
  for (int fd = 3; fd < 1024; ++fd)
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The descriptor the program finds failing_io on, whatever descriptors the tests hold.
constexpr int preloadFd = 9;
// Started with the environment variable STL_TRIANGLE_LOWEST_FREE set, the test binary
// prints the lowest descriptor free once it has started, and ends.
[[maybe_unused]] const bool lowestFreeReported = [] {
  if (std::getenv("STL_TRIANGLE_LOWEST_FREE") == nullptr)
    return false;
  std::printf("%d\n", open("/", O_RDONLY));
  std::fflush(stdout);
  _exit(0);
}();

// A sanitized program's runtime, built as the tests' is, opens two more for a while as it
// checks the type of an object a call is made on.
#ifdef __SANITIZE_ADDRESS__
constexpr rlim_t sanitizerDescriptors = 2;
#else
constexpr rlim_t sanitizerDescriptors = 0;
#endif

// The fewest descriptors a run needs: the three streams, those that the runtime keeps for
// itself once started (an emulator's), which the test binary, built and run as the program
// is, shows, one for the file, and a sanitizer's.
rlim_t descriptorsNeeded() {
  static const rlim_t needed = [] {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0)
      ADD_FAILURE() << "a pipe: " << std::strerror(errno);
    const pid_t pid = fork();
    if (pid == 0) {
      onlyTheStreamsInherited();
      dup2(ends[1], 1);
      setenv("STL_TRIANGLE_LOWEST_FREE", "1", 1);
      execl("/proc/self/exe", "stl-triangle-tests", nullptr);
      _exit(127);
    }
    close(ends[1]);
    const std::string lowest = readAll(ends[0]);
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    if (lowest.empty())
      ADD_FAILURE() << "the test binary did not report its lowest free descriptor";
    return static_cast<rlim_t>(std::atoi(lowest.c_str())) + 1 + sanitizerDescriptors;
  }();
  return needed;
}

} // namespace

Outcome runProgram(const fs::path &work, const Start &how) {
  std::vector<std::string> args{"stl-triangle"};
  args.insert(args.end(), how.args.begin(), how.args.end());
  std::vector<std::string> env = how.env.value_or(ownEnvironment());
  // Opened here and inherited, so that the program and the library are found whatever
  // "nobody" may reach.
  const int program = open(STL_TRIANGLE_PROGRAM, O_RDONLY | O_CLOEXEC);
  if (program < 0)
    ADD_FAILURE() << "cannot open " << STL_TRIANGLE_PROGRAM;
  // Executed by its descriptor's path, as glibc's fexecve does where the kernel lacks
  // execveat: qemu-user lacks it, and glibc's fexecve for riscv64 makes no other call.
  const std::string programPath = "/proc/self/fd/" + std::to_string(program);
  int failingIo = -1;
  if (!how.failingIo.empty()) {
    failingIo = open(STL_TRIANGLE_FAILING_IO, O_RDONLY | O_CLOEXEC);
    if (failingIo < 0)
      ADD_FAILURE() << "cannot open " << STL_TRIANGLE_FAILING_IO;
    // In place of any inherited ones. AddressSanitizer refuses to start behind a preloaded
    // library unless told not to.
    std::erase_if(env, [](const std::string &e) {
      return e.starts_with("LD_PRELOAD=") || e.starts_with("ASAN_OPTIONS=") ||
             e.starts_with("FAILING_IO_");
    });
    env.push_back("LD_PRELOAD=/proc/self/fd/" + std::to_string(preloadFd));
    env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    env.push_back(how.failingIo);
  }
  std::vector<char *> argv = cStrings(args);
  std::vector<char *> envp = cStrings(env);
  const bool dropToNobody = geteuid() == 0 && !how.asTestsUser;
  const uid_t uid = dropToNobody ? runUid() : geteuid();
  const gid_t gid = dropToNobody ? runGid() : getegid();

  const Stream in = openStream(how.inputTerminal, true);
  Stream out;
  if (!how.outputPath.empty())
    out.program = open(how.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  else if (!how.outputClosed)
    out = openStream(how.outputTerminal, false);
  if (how.outputReaderGone) {
    close(out.tests);
    out.tests = -1;
  }
  std::size_t filled = 0;
  if (how.outputFull) {
    fcntl(out.program, F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    for (ssize_t n = 0; (n = write(out.program, filler.data(), filler.size())) > 0;)
      filled += static_cast<std::size_t>(n);
    if (errno != EAGAIN)
      ADD_FAILURE() << "cannot fill the pipe: " << std::strerror(errno);
  }
  const Stream err = openStream(how.errorTerminal, false);
  termios control{};
  if (how.controllingTerminal && tcgetattr(out.program, &control) == 0) {
    control.c_lflag |= ISIG;
    tcsetattr(out.program, TCSANOW, &control);
  }
  // Written before the program starts, so that it can never meet a closed pipe.
  if (!how.inputTerminal &&
      write(in.tests, how.input.data(), how.input.size()) != std::ssize(how.input))
    ADD_FAILURE() << "cannot write the program's standard input";

  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0)
    ADD_FAILURE() << "a pipe: " << std::strerror(errno);
  int stops[2] = {-1, -1};
  if (how.suspended && pipe2(stops, O_CLOEXEC) != 0)
    ADD_FAILURE() << "a pipe: " << std::strerror(errno);
  rlim_t fewest = RLIM_INFINITY;
  if (how.descriptors == Descriptors::forTheStreamsAndTheFile)
    fewest = descriptorsNeeded();
  if (how.descriptors == Descriptors::forTheStreamsAlone)
    fewest = descriptorsNeeded() - 1;
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{how.fileSizeLimit.value_or(RLIM_INFINITY),
                       how.fileSizeHardLimit.value_or(how.fileSizeLimit.value_or(RLIM_INFINITY))};
    // The signals that stop a program at their defaults, as a terminal leaves them, even
    // where the tests were started with some ignored or blocked.
    sigset_t none;
    sigemptyset(&none);
    for (const int sig : stopSignals)
      signal(sig, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
    for (const int sig : how.ignoredSignals)
      signal(sig, SIG_IGN);
    // SIGQUIT and SIGXFSZ end a program with a core dump. The limit is as a user's shell
    // leaves it: soft 0, hard unlimited (or as high as this user may keep it), so that the
    // program could raise its own.
    rlimit coreLimit{0, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &coreLimit) != 0) {
      getrlimit(RLIMIT_CORE, &coreLimit);
      coreLimit.rlim_cur = 0;
    }
    const int r = report[1];
    // failing_io, where it is preloaded, is put back on its descriptor below.
    onlyTheStreamsInherited();
    step((how.inputClosed ? close(0) : dup2(in.program, 0)) >= 0, r, "standard input");
    step((how.outputClosed ? close(1) : dup2(out.program, 1)) >= 0, r, "standard output");
    step((how.errorClosed ? close(2) : dup2(err.program, 2)) >= 0, r, "standard error");
    // Once the streams are in place, whose descriptors it may have held, and before the
    // limit on descriptors.
    if (failingIo >= 0)
      step(dup2(failingIo, preloadFd) == preloadFd && fcntl(preloadFd, F_SETFD, 0) == 0, r,
           "failing_io's descriptor");
    if (how.controllingTerminal)
      step(setsid() >= 0 && ioctl(1, TIOCSCTTY, 0) == 0, r, "the controlling terminal");
    if (how.readOnlyMount || how.emptyDev)
      mountPrivately(r, work, how);
    step(chdir(work.c_str()) == 0, r, "chdir");
    if (how.removeDirFirst)
      step(rmdir(work.c_str()) == 0, r, "rmdir");
    // Descriptors above the limit stay open, and failing_io's, the one the exec does not
    // close, is above the lowest free: the file takes descriptor 3.
    const rlimit descriptors{fewest, fewest};
    step(setrlimit(RLIMIT_FSIZE, &limit) == 0 && setrlimit(RLIMIT_CORE, &coreLimit) == 0 &&
             (fewest == RLIM_INFINITY || setrlimit(RLIMIT_NOFILE, &descriptors) == 0),
         r, "the resource limits");
    step(signal(SIGXFSZ, how.fileSizeSignal) != SIG_ERR &&
             signal(SIGPIPE, how.pipeSignal) != SIG_ERR &&
             sigprocmask(SIG_SETMASK, &none, nullptr) == 0,
         r, "the signals");
    if (dropToNobody)
      step(setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0, r, "the user");
    umask(how.umask);
    if (how.fromScript || how.copies > 1)
      waitAsScript(report[1], how.copies);
    if (how.suspended)
      waitAsShell(report[1], stops[1], in.tests);
    alarm(how.timeLimit); // kept across the exec: it ends a program that runs too long
    execve(programPath.c_str(), argv.data(), envp.data());
    notStarted(report[1], "execve");
  }
  for (const int fd :
       {program, failingIo, in.program, out.program, err.program, report[1], stops[1]})
    close(fd);
  // The program asks by a byte on its input terminal; a program that never does has ended
  // by then, within the time limit, and the read ends with it.
  char asked = 0;
  // Many runs are let go together, by a key each on the input terminal, once all have asked.
  if (how.copies > 1) {
    for (int i = 0; i < how.copies; ++i)
      if (read(in.tests, &asked, 1) != 1)
        ADD_FAILURE() << "run " << i + 1 << " of " << how.copies << " did not ask to go on";
    const std::string keys(static_cast<std::size_t>(how.copies), 'k');
    if (write(in.tests, keys.data(), keys.size()) != std::ssize(keys))
      ADD_FAILURE() << "cannot let the runs go on";
  }
  if (!how.typed.empty() &&
      (read(in.tests, &asked, 1) != 1 ||
       write(out.tests, how.typed.data(), how.typed.size()) != std::ssize(how.typed)))
    ADD_FAILURE() << "the program did not ask for what was to be typed";
  if (how.suspended && (read(in.tests, &asked, 1) != 1 || write(out.tests, "\x1a", 1) != 1))
    ADD_FAILURE() << "the program did not ask before Ctrl-Z was to be typed";
  const bool inputStaysOpen = how.inputNeverEnds || how.inputTerminal;
  if (!inputStaysOpen)
    close(in.tests);

  Outcome r = collect(pid, out.tests, err.tests, how.outputFull);
  if (r.out.size() >= filled && r.out.find_first_not_of('f') >= filled)
    r.out.erase(0, filled);
  r.notStarted = readAll(report[0]);
  close(report[0]);
  if (how.suspended) {
    char said = 0;
    r.stopped = read(stops[0], &said, 1) == 1;
    close(stops[0]);
  }
  for (const int fd : {inputStaysOpen ? in.tests : -1, out.tests, err.tests})
    close(fd);
  if (fs::is_regular_file(how.outputPath))
    r.out = readFile(how.outputPath);
  return r;
}
