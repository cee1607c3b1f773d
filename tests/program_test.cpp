// The program as a whole, run as a process in a fresh temporary directory.
//
// When the tests run as root, the program runs as "nobody": root writes through permission
// bits, so a read-only file or directory would stop nothing. Each run is bounded in time: a
// program that has not ended within a few seconds is killed and the test fails.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// For sigabbrev_np, which names the signals in the tests' names and messages.
#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 32)
#error "the tests need a newer glibc, with sigabbrev_np"
#endif

namespace {

namespace fs = std::filesystem;

const std::string expectedFile = "solid myTriangle\n"
                                 "facet\n"
                                 "vertex 0 0 0\n"
                                 "vertex 10 0 0\n"
                                 "vertex 0 0 10\n"
                                 "endfacet\n"
                                 "facet\n"
                                 "vertex 0 0 20\n"
                                 "vertex 10 0 20\n"
                                 "vertex 0 0 30\n"
                                 "endfacet\n"
                                 "endsolid myTriangle\n";
// What a run meets in the file's place, when a test gives it an existing file: older and
// longer, so that any of its bytes left behind show.
const std::string olderFile = std::string(299, 'o') + "\n";
const std::string openFailure = "Sorry I could not open the output file.\n";
const std::string writeFailure = "Sorry I could not write the output file.\n";

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The user the program runs as: "nobody" for root, which the fixture checks is there, else
// whoever runs the tests.
uid_t runUid() { return geteuid() == 0 ? getpwnam("nobody")->pw_uid : geteuid(); }
gid_t runGid() { return geteuid() == 0 ? getpwnam("nobody")->pw_gid : getegid(); }

// How the program is started; by default as a user would start it from a shell.
struct Start {
  std::vector<std::string> args{};
  std::optional<std::vector<std::string>> env{}; // the tests' own environment when unset
  std::string input{};
  bool inputNeverEnds = false; // standard input stays open, and nothing more comes
  bool inputClosed = false;    // no standard input at all, as after <&-
  // Each standard stream a terminal of its own, not a pipe. Nothing is ever typed on the
  // input one, which stays open.
  bool inputTerminal = false;
  bool outputTerminal = false;
  bool errorTerminal = false;
  // In a session of its own whose controlling terminal, /dev/tty, is the output one.
  bool controllingTerminal = false;
  // Standard output on this path (/dev/null, or a regular file, whose bytes the outcome
  // then holds), or closed, in place of a pipe.
  std::string outputPath{};
  bool outputClosed = false;
  bool asTestsUser = false; // as the tests' own user, root too, and not as "nobody"
  mode_t umask = 022;
  bool removeDirFirst = false;           // start it in a working directory that has been removed
  std::optional<rlim_t> fileSizeLimit{}; // the most any file may grow to: the soft limit
  std::optional<rlim_t> fileSizeHardLimit{}; // the hard one, when it is above the soft one
  // SIGXFSZ at its default, as a shell leaves it, ends the program at a write past the
  // limit; ignored, that write fails with EFBIG.
  sighandler_t fileSizeSignal = SIG_DFL;
  sighandler_t pipeSignal = SIG_DFL; // SIGPIPE as the caller leaves it
  // A setting for the preloaded failing_io library; empty, and it is not loaded.
  std::string fault{};
};

struct Outcome {
  int status = -1;         // the exit status, or -1 when the program did not exit normally
  int signal = 0;          // the signal that ended it, if one did
  bool coreDumped = false; // and left a core, wherever the system puts one
  bool timedOut = false;   // ended by the alarm set for the time limit
  std::string out;
  std::string err;
};

constexpr unsigned runTimeLimit = 5; // seconds

// As from an interactive shell: every standard stream a terminal, one of them controlling.
const Start atTerminal{.inputTerminal = true,
                       .outputTerminal = true,
                       .errorTerminal = true,
                       .controllingTerminal = true};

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

std::string describe(const Outcome &r) {
  std::string how = "status " + std::to_string(r.status);
  if (r.timedOut)
    how = "killed after " + std::to_string(runTimeLimit) + " s";
  else if (r.signal != 0)
    how = "killed by signal " + std::to_string(r.signal) + " (SIG" + sigabbrev_np(r.signal) + ")" +
          (r.coreDumped ? ", core dumped" : "");
  return how + ", stdout \"" + r.out + "\", stderr \"" + r.err + "\"";
}

// The file's first lines, each with its LF.
std::string firstLines(int count) {
  std::size_t end = 0;
  for (int i = 0; i < count; ++i)
    end = expectedFile.find('\n', end) + 1;
  return expectedFile.substr(0, end);
}

// Everything under a directory: each path with its mode, and the bytes of each file.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(fs::symlink_status(dir)))
    return entries;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    struct stat st = {};
    lstat(e.path().c_str(), &st);
    std::string &entry = entries[fs::relative(e.path(), dir).string()];
    entry = "mode " + octal(st.st_mode) + ", size " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode))
      entry += ": " + readFile(e.path());
  }
  return entries;
}

fs::path makeTempDir() {
  std::string name = (fs::temp_directory_path() / "stl-triangle-test.XXXXXX").string();
  if (mkdtemp(name.data()) == nullptr)
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  return name;
}

// Says once, at the start, which program the tests run.
class ProgramUnderTest : public testing::Environment {
  void SetUp() override {
    std::printf("The program under test: %s%s\n", STL_TRIANGLE_PROGRAM,
                STL_TRIANGLE_OWN_PROGRAM ? "" : ", not this build's");
  }
};
// Registered before any test runs, as GoogleTest asks.
testing::Environment *const programUnderTest =
    testing::AddGlobalTestEnvironment(new ProgramUnderTest);

class Program : public testing::Test {
protected:
  const fs::path dir = makeTempDir();
  const fs::path file = dir / "myFileOut.stl";

  void SetUp() override {
    // Beside the tests' own binary: the program this build made, and not another build's,
    // which could lack what this one was built with, a sanitizer say. Unless the build was
    // configured to test another, which it then names.
    if (STL_TRIANGLE_OWN_PROGRAM) {
      ASSERT_EQ(fs::canonical(STL_TRIANGLE_PROGRAM).parent_path(),
                fs::canonical("/proc/self/exe").parent_path())
          << STL_TRIANGLE_PROGRAM << " is not the program this build made";
    }
    if (geteuid() == 0) {
      ASSERT_NE(getpwnam("nobody"), nullptr)
          << "run as root, the tests start the program as the user nobody, and there is none";
    }
    own(dir);
  }

  void TearDown() override {
    // Directories a test made unwritable must be opened again before they can be removed.
    if (!fs::exists(dir))
      return;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    for (const auto &e : fs::recursive_directory_iterator(dir))
      if (e.is_directory() && !e.is_symlink())
        fs::permissions(e, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }

  // Runs the program in a working directory, its standard streams on pipes: a file-size
  // limit does not apply to a pipe, so it cannot cut off what the program prints.
  static Outcome runProgram(const fs::path &work, const Start &how = {}) {
    std::vector<std::string> args{"stl-triangle"};
    args.insert(args.end(), how.args.begin(), how.args.end());
    std::vector<std::string> env = how.env.value_or(ownEnvironment());
    // Opened here and inherited, so that the program and the library are found whatever
    // "nobody" may reach.
    const int program = open(STL_TRIANGLE_PROGRAM, O_RDONLY | O_CLOEXEC);
    if (program < 0)
      ADD_FAILURE() << "cannot open " << STL_TRIANGLE_PROGRAM;
    int failingIo = -1;
    if (!how.fault.empty()) {
      failingIo = open(STL_TRIANGLE_FAILING_IO, O_RDONLY);
      if (failingIo < 0)
        ADD_FAILURE() << "cannot open " << STL_TRIANGLE_FAILING_IO;
      // In place of any inherited ones. AddressSanitizer refuses to start behind a preloaded
      // library unless told not to.
      std::erase_if(env, [](const std::string &e) {
        return e.starts_with("LD_PRELOAD=") || e.starts_with("ASAN_OPTIONS=") ||
               e.starts_with("FAILING_IO_");
      });
      env.push_back("LD_PRELOAD=/proc/self/fd/" + std::to_string(failingIo));
      env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
      env.push_back(how.fault);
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
    const Stream err = openStream(how.errorTerminal, false);
    // Written before the program starts, so that it can never meet a closed pipe.
    if (!how.inputTerminal &&
        write(in.tests, how.input.data(), how.input.size()) != std::ssize(how.input))
      ADD_FAILURE() << "cannot write the program's standard input";

    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit limit{how.fileSizeLimit.value_or(RLIM_INFINITY),
                         how.fileSizeHardLimit.value_or(how.fileSizeLimit.value_or(RLIM_INFINITY))};
      // The signals that stop a program at their defaults, as a terminal leaves them, even
      // where the tests were started with some ignored or blocked.
      sigset_t none;
      sigemptyset(&none);
      for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM})
        signal(sig, SIG_DFL);
      // SIGQUIT and SIGXFSZ end a program with a core dump. The limit is as a user's shell
      // leaves it: soft 0, hard unlimited (or as high as this user may keep it), so that the
      // program could raise its own.
      rlimit coreLimit{0, RLIM_INFINITY};
      if (setrlimit(RLIMIT_CORE, &coreLimit) != 0) {
        getrlimit(RLIMIT_CORE, &coreLimit);
        coreLimit.rlim_cur = 0;
      }
      if ((how.inputClosed ? close(0) : dup2(in.program, 0)) < 0 ||
          (how.outputClosed ? close(1) : dup2(out.program, 1)) < 0 || dup2(err.program, 2) < 0 ||
          (how.controllingTerminal && (setsid() < 0 || ioctl(1, TIOCSCTTY, 0) != 0)) ||
          chdir(work.c_str()) != 0 || (how.removeDirFirst && rmdir(work.c_str()) != 0) ||
          setrlimit(RLIMIT_FSIZE, &limit) != 0 || setrlimit(RLIMIT_CORE, &coreLimit) != 0 ||
          signal(SIGXFSZ, how.fileSizeSignal) == SIG_ERR ||
          signal(SIGPIPE, how.pipeSignal) == SIG_ERR ||
          sigprocmask(SIG_SETMASK, &none, nullptr) != 0 ||
          (dropToNobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)))
        _exit(126);
      umask(how.umask);
      alarm(runTimeLimit); // kept across the exec: it ends a program that runs too long
      fexecve(program, argv.data(), envp.data());
      _exit(127);
    }
    for (const int fd : {program, failingIo, in.program, out.program, err.program})
      close(fd);
    const bool inputStaysOpen = how.inputNeverEnds || how.inputTerminal;
    if (!inputStaysOpen)
      close(in.tests);

    Outcome r = collect(pid, out.tests, err.tests);
    for (const int fd : {inputStaysOpen ? in.tests : -1, out.tests, err.tests})
      close(fd);
    if (fs::is_regular_file(how.outputPath))
      r.out = readFile(how.outputPath);
    return r;
  }

  // One of the program's standard streams: the program's end and the tests' end.
  struct Stream {
    int program = -1;
    int tests = -1;
  };

  // A pipe, or a pseudo-terminal in its place. Both ends of the terminal are opened here,
  // since "nobody" may not open it, and it is made raw, so that what the program writes
  // arrives as written, with no carriage return added.
  static Stream openStream(bool terminal, bool programReads) {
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

  // Reads what the program prints to the end, then waits for it to end.
  static Outcome collect(pid_t pid, int out, int err) {
    Outcome r;
    r.out = readAll(out);
    r.err = readAll(err);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.timedOut = WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGALRM;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.signal = WIFSIGNALED(wstatus) && !r.timedOut ? WTERMSIG(wstatus) : 0;
    r.coreDumped = WIFSIGNALED(wstatus) && WCOREDUMP(wstatus);
    return r;
  }

  static std::string readAll(int fd) {
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
  }

  // Hands a path to the user the program runs as.
  static void own(const fs::path &path) {
    ASSERT_EQ(lchown(path.c_str(), runUid(), runGid()), 0) << std::strerror(errno);
  }

  static void makeFile(const fs::path &path, const std::string &bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    own(path);
  }

  static ino_t inode(const fs::path &path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_ino;
  }

  static mode_t mode(const fs::path &path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  static std::pair<uid_t, gid_t> owner(const fs::path &path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return {st.st_uid, st.st_gid};
  }

  // Nothing but the file, and what the test put there besides, is left in the directory:
  // no temporary, backup or lock file, no core.
  void expectTheFileAlone(const std::vector<fs::path> &besides = {}) const {
    std::set<fs::path> entries;
    for (const auto &e : fs::directory_iterator(dir))
      entries.insert(e.path());
    std::set<fs::path> expected(besides.begin(), besides.end());
    expected.insert(file);
    EXPECT_EQ(entries, expected) << "the only entries are the output file and the test's own";
  }

  void expectWritten(const Outcome &r, const std::vector<fs::path> &besides = {}) const {
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(file), expectedFile);
    expectTheFileAlone(besides);
  }

  // A failed write or close is reported, and the cut-off file is not removed.
  // Where standard output is closed or full, the message is lost, and goes nowhere else.
  void expectWriteFailure(const Outcome &r, const std::string &out = writeFailure) const {
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << "the cut-off file was removed";
    expectTheFileAlone();
  }

  // ... and it keeps exactly the bytes that reached it.
  void expectCutOff(const Outcome &r, const std::string &kept) const {
    expectWriteFailure(r);
    EXPECT_EQ(readFile(file), kept);
  }

  // A run over an older file, with one setting for the preloaded failing_io library.
  Outcome runFailing(const std::string &fault) {
    makeFile(file, olderFile, 0644);
    return runProgram(dir, {.fault = fault});
  }
};

TEST_F(Program, WritesTheSolidAndPrintsNothing) {
  ASSERT_EQ(expectedFile.size(), 151U);
  expectWritten(runProgram(dir));
}

TEST_F(Program, CreatesTheFileWithReadWriteForAllLessTheUmask) {
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {002, 0664}, {077, 0600},
                                             {027, 0640}, {0, 0666},   {0222, 0444}};
  for (const auto &[mask, expected] : cases) {
    SCOPED_TRACE("umask " + octal(mask));
    fs::remove(file);
    expectWritten(runProgram(dir, {.umask = mask}));
    EXPECT_EQ(octal(mode(file)), octal(expected));
  }
}

// A directory's default ACL, and not the umask, decides a new file's permissions: here read
// and write for everyone, under a umask that would take write from group and others.
TEST_F(Program, CreatesTheFileWithThePermissionsOfTheDirectorysDefaultAcl) {
  // The binary form of the ACL user::rw-,group::rw-,other::rw-, as setfacl writes it.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  const Entry entries[] = {{0x01, 6, ~0U}, {0x04, 6, ~0U}, {0x20, 6, ~0U}};
  std::string acl(reinterpret_cast<const char *>(&version), sizeof version);
  acl.append(reinterpret_cast<const char *>(entries), sizeof entries);
  ASSERT_EQ(setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
      << "a default ACL on " << dir
      << ", whose file system must allow ACLs: " << std::strerror(errno);
  expectWritten(runProgram(dir, {.umask = 022}));
  EXPECT_EQ(octal(mode(file)), octal(0666));
}

// In a set-group-ID directory a new file takes the directory's group, not the user's. Run
// as root, the directory gets root's group, which nobody is not in; otherwise another of the
// tests' user's groups, where there is one.
TEST_F(Program, CreatesTheFileInASetGroupIdDirectoryWithItsGroup) {
  gid_t group = 0;
  if (geteuid() != 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    getgroups(static_cast<int>(groups.size()), groups.data());
    const auto other =
        std::find_if(groups.begin(), groups.end(), [](gid_t g) { return g != getegid(); });
    group = other == groups.end() ? getegid() : *other;
    if (other == groups.end())
      std::printf("The tests' user has no second group: the directory keeps its own.\n");
  }
  ASSERT_EQ(chown(dir.c_str(), runUid(), group), 0) << std::strerror(errno);
  ASSERT_EQ(chmod(dir.c_str(), 02755), 0) << std::strerror(errno);
  expectWritten(runProgram(dir));
  EXPECT_EQ(owner(file), std::make_pair(runUid(), group));
}

// How another process may hold the file while the program runs.
enum class Held : std::uint8_t { no, open, flock, fcntlLock };

// Holds the file open, and locked as asked, until it goes out of scope.
class Holder {
public:
  Holder(const fs::path &path, Held how) {
    if (how == Held::no)
      return;
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool locked = how == Held::open || (how == Held::flock && ::flock(fd, LOCK_EX) == 0) ||
                        (how == Held::fcntlLock && fcntl(fd, F_SETLK, &lock) == 0);
    if (fd < 0 || !locked)
      ADD_FAILURE() << "cannot hold " << path << ": " << std::strerror(errno);
  }
  ~Holder() { close(fd); }
  Holder(const Holder &) = delete;
  Holder &operator=(const Holder &) = delete;

private:
  int fd = -1;
};

// Run as root, the program rewrites a file of another user's, which stays theirs.
TEST_F(Program, RewritesAnExistingFileInPlaceKeepingItsModeAndOwner) {
  std::string nearMiss = expectedFile; // 151 bytes, all right but the last z: 31, not 30
  nearMiss[nearMiss.rfind("30") + 1] = '1';
  struct Case {
    const char *what;
    std::string bytes;
    mode_t mode;
    bool asTestsUser = false;
    Held held = Held::no;
    bool dirReadOnly = false; // in a directory the user may not write, only the file
    bool linked = false;      // with a second name, which must show the new bytes too
  };
  const Case cases[] = {
      {"a longer file", std::string(4096, 'x') + "\n", 0640},
      {"151 other bytes", nearMiss, 0644},
      {"an empty file", "", 0600},
      {"a file that may be written but not read", "kept\n", 0200},
      {"a file of the user the program runs as, rewritten by the tests' own user", olderFile, 0644,
       true},
      {"the same, mode 0640", olderFile, 0640, true},
      {"the same, mode 0600", olderFile, 0600, true},
      {"a file another process holds open", olderFile, 0644, false, Held::open},
      {"a file another process holds an flock lock on", olderFile, 0644, false, Held::flock},
      {"a file another process holds an fcntl lock on", olderFile, 0644, false, Held::fcntlLock},
      {"a file in a directory that allows no new file", olderFile, 0644, false, Held::no, true},
      {"a file with a second name, a hard link", olderFile, 0644, false, Held::no, false, true},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    makeFile(file, t.bytes, t.mode);
    const fs::path otherName = dir / "other-name";
    fs::remove(otherName);
    if (t.linked)
      fs::create_hard_link(file, otherName);
    const ino_t before = inode(file);
    Outcome r;
    {
      const Holder holder(file, t.held);
      if (t.dirReadOnly)
        fs::permissions(dir, fs::perms(0555));
      // A re-created file would come out 0666.
      r = runProgram(dir, {.asTestsUser = t.asTestsUser, .umask = 0});
      fs::permissions(dir, fs::perms(0700));
    }
    EXPECT_EQ(inode(file), before);
    EXPECT_EQ(octal(mode(file)), octal(t.mode));
    EXPECT_EQ(owner(file), std::make_pair(runUid(), runGid()));
    fs::permissions(file, fs::perms::owner_read, fs::perm_options::add); // to read it back
    if (t.linked) {
      EXPECT_EQ(readFile(otherName), expectedFile) << "the other name keeps other bytes";
      expectWritten(r, {otherName});
    } else {
      expectWritten(r);
    }
  }
}

// As the shell's > does: a link in the file's place is followed and stays a link.
TEST_F(Program, FollowsASymbolicLinkInTheFilesPlace) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  own(elsewhere);
  const std::pair<const char *, bool> cases[] = {
      {"a link to an existing file, which is rewritten", true},
      {"a dangling link, whose target is created", false},
  };
  for (const auto &[what, targetExists] : cases) {
    SCOPED_TRACE(what);
    const fs::path target = elsewhere / "target.stl";
    fs::remove(target);
    fs::remove(file);
    if (targetExists)
      makeFile(target, "old\n", 0640);
    // Relative, since "nobody" may not pass through the directories above dir.
    fs::create_symlink(fs::relative(target, dir), file);
    own(file);
    expectWritten(runProgram(dir), {elsewhere});
    EXPECT_TRUE(fs::is_symlink(file)) << "the link was replaced";
    EXPECT_EQ(readFile(target), expectedFile);
    EXPECT_EQ(octal(mode(target)), octal(targetExists ? 0640 : 0644));
  }
}

TEST_F(Program, TwoRunsLeaveIdenticalFiles) {
  expectWritten(runProgram(dir));
  const std::string first = readFile(file);
  expectWritten(runProgram(dir));
  EXPECT_EQ(readFile(file), first);
}

TEST_F(Program, WritesTheSameAndPrintsNothingHoweverStarted) {
  const std::pair<const char *, Start> cases[] = {
      {"help and version flags", {.args = {"--help", "--version"}}},
      {"another output file named", {.args = {"-o", "other.stl", "other.stl"}}},
      {"an empty environment", {.env = std::vector<std::string>{}}},
      {"a German locale",
       {.env = std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"}}},
      {"a locale that is not installed",
       {.env = std::vector<std::string>{"LANG=xx_XX.UTF-8", "LC_ALL=xx_XX.UTF-8"}}},
      {"a solid on standard input", {.input = "solid other\nfacet\nvertex 1 2 3\n"}},
      {"standard input that never ends", {.inputNeverEnds = true}},
      {"a terminal on standard input, on which nothing is typed", {.inputTerminal = true}},
      {"a terminal on standard output", {.outputTerminal = true}},
      {"a terminal on standard error", {.errorTerminal = true}},
      {"at a terminal", atTerminal},
      {"standard output to a regular file", {.outputPath = (dir / "output").string()}},
      {"standard output to /dev/null", {.outputPath = "/dev/null"}},
      {"standard output closed", {.outputClosed = true}},
      {"standard input closed", {.inputClosed = true}},
      {"standard input and output closed", {.inputClosed = true, .outputClosed = true}},
      {"by the tests' own user, with SUDO_UID and SUDO_GID naming another",
       {.env = withSudoUser(), .asTestsUser = true}},
  };
  for (const auto &[what, how] : cases) {
    SCOPED_TRACE(what);
    fs::remove(file);
    const Outcome r = runProgram(dir, how);
    fs::remove(dir / "output");
    expectWritten(r);
    const bool asNobody = geteuid() == 0 && !how.asTestsUser;
    EXPECT_EQ(owner(file),
              asNobody ? std::make_pair(runUid(), runGid()) : std::make_pair(geteuid(), getegid()));
  }
}

TEST_F(Program, ReportsAFileItCannotOpenAndChangesNothing) {
  const std::tuple<const char *, void (*)(const fs::path &), Start> cases[] = {
      {"a directory of that name",
       [](const fs::path &work) {
         fs::create_directory(work / "myFileOut.stl");
         makeFile(work / "myFileOut.stl" / "inside", "kept\n", 0644);
       },
       {}},
      {"a directory that allows no new file",
       [](const fs::path &work) {
         makeFile(work / "other", "kept\n", 0644);
         fs::permissions(work, fs::perms(0555));
       },
       {}},
      {"an existing file that may not be written",
       [](const fs::path &work) { makeFile(work / "myFileOut.stl", "kept\n", 0444); },
       {}},
      {"a read-only file that already holds the solid",
       [](const fs::path &work) { makeFile(work / "myFileOut.stl", expectedFile, 0444); },
       {}},
      {"a removed working directory", [](const fs::path &) {}, {.removeDirFirst = true}},
      {"a directory of that name, at a terminal",
       [](const fs::path &work) { fs::create_directory(work / "myFileOut.stl"); }, atTerminal},
      {"a directory of that name, standard output closed",
       [](const fs::path &work) { fs::create_directory(work / "myFileOut.stl"); },
       {.outputClosed = true}},
      {"a directory of that name, standard output full",
       [](const fs::path &work) { fs::create_directory(work / "myFileOut.stl"); },
       {.outputPath = "/dev/full"}},
  };
  for (const auto &[what, setUp, how] : cases) {
    SCOPED_TRACE(what);
    const fs::path work = dir / what;
    fs::create_directory(work);
    own(work);
    setUp(work);
    const auto before = snapshot(work);
    if (!how.removeDirFirst) {
      ASSERT_FALSE(before.empty()) << "the snapshot missed what the case put there";
    }
    const Outcome r = runProgram(work, how);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, how.outputClosed || !how.outputPath.empty() ? "" : openFailure);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(work), before);
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Program, ReportsAWriteThatFailsOnAFullDisk) {
  fs::create_symlink("/dev/full", file);
  own(file);
  const std::pair<const char *, Start> cases[] = {
      {"from a script", {}},
      {"at a terminal", atTerminal},
      {"standard output closed", {.outputClosed = true}},
      {"standard output full", {.outputPath = "/dev/full"}},
  };
  for (const auto &[what, how] : cases) {
    SCOPED_TRACE(what);
    expectWriteFailure(runProgram(dir, how),
                       how.outputClosed || !how.outputPath.empty() ? "" : writeFailure);
    EXPECT_TRUE(fs::is_symlink(file)); // reading it would never end: /dev/full reads as zeros
  }
}

// A FIFO or pipe in the file's place whose reader has gone, as failing_io makes one at the
// K-th write: where the caller ignores SIGPIPE, as a service may, the write fails and is
// reported; at its default, the kernel ends the run.
TEST_F(Program, ReportsAWriteToAPipeWithNoReaderWhereSigpipeIsIgnored) {
  for (int k = 1; k <= 12; k += 11) {
    for (const sighandler_t disposition : {SIG_IGN, SIG_DFL}) {
      SCOPED_TRACE("at write " + std::to_string(k) + ", SIGPIPE " +
                   (disposition == SIG_IGN ? "ignored" : "at its default"));
      makeFile(file, olderFile, 0644);
      const Outcome r = runProgram(
          dir, {.pipeSignal = disposition, .fault = "FAILING_IO_BROKEN_PIPE=" + std::to_string(k)});
      if (disposition == SIG_IGN) {
        expectCutOff(r, firstLines(k - 1));
      } else {
        EXPECT_EQ(r.signal, SIGPIPE) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(readFile(file), firstLines(k - 1));
      }
    }
  }
}

TEST_F(Program, ReportsAFileSizeLimitAtAnyByteAndKeepsTheBytesBeforeIt) {
  for (std::size_t limit = 0; limit <= expectedFile.size(); ++limit) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    makeFile(file, olderFile, 0644);
    const Outcome r = runProgram(dir, {.fileSizeLimit = limit, .fileSizeSignal = SIG_IGN});
    ASSERT_FALSE(r.timedOut) << describe(r); // it would hang at every limit, 5 s each
    if (limit == expectedFile.size())
      expectWritten(r);
    else
      expectCutOff(r, expectedFile.substr(0, limit));
  }
}

// As a shell leaves SIGXFSZ, the kernel ends the program at the write that passes the limit,
// before it can report anything; the file keeps every byte that reached it. A soft limit
// below the hard one, as `ulimit -S -f` sets, stops it all the same.
TEST_F(Program, EndsBySigxfszAtAFileSizeLimitLeavingTheBytesBeforeIt) {
  const std::pair<std::size_t, std::optional<rlim_t>> cases[] = {
      {0, {}}, {100, {}}, {150, {}}, {100, RLIM_INFINITY}};
  for (const auto &[limit, hardLimit] : cases) {
    SCOPED_TRACE("file size limit " + std::to_string(limit) +
                 (hardLimit ? ", below an unlimited hard one" : ""));
    makeFile(file, olderFile, 0644);
    const Outcome r = runProgram(dir, {.fileSizeLimit = limit, .fileSizeHardLimit = hardLimit});
    EXPECT_EQ(r.signal, SIGXFSZ) << describe(r);
    EXPECT_FALSE(r.coreDumped) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(file), expectedFile.substr(0, limit));
    expectTheFileAlone();
  }
}

// A run stopped part-way, from a terminal (Ctrl-C or Ctrl-\) or by a service manager, leaves
// every line it completed on disk: nothing tidies the file away. One test a signal, named
// after it.
class StoppedBySignal : public Program, public testing::WithParamInterface<int> {};

TEST_P(StoppedBySignal, PartWayKeepsEveryCompleteLine) {
  const int sig = GetParam();
  for (int k = 1; k <= 12; ++k) {
    SCOPED_TRACE("before write " + std::to_string(k));
    const Outcome r =
        runFailing("FAILING_IO_RAISE=" + std::to_string(sig) + "," + std::to_string(k));
    ASSERT_FALSE(r.timedOut) << describe(r);
    EXPECT_EQ(r.signal, sig) << describe(r);
    EXPECT_FALSE(r.coreDumped) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(file), firstLines(k - 1));
    expectTheFileAlone();
  }
}

INSTANTIATE_TEST_SUITE_P(Program, StoppedBySignal,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const testing::TestParamInfo<int> &signal) {
                           return std::string("SIG") + sigabbrev_np(signal.param);
                         });

// Each line end flushes: when the disk fills at the K-th write, the lines before are on it.
TEST_F(Program, ReportsFailingWritesAndKeepsEveryCompleteLineBeforeThem) {
  for (int k = 1; k <= 13; ++k) {
    SCOPED_TRACE("every write from write " + std::to_string(k) + " on fails");
    const Outcome r = runFailing("FAILING_IO_WRITE_FROM=" + std::to_string(k));
    ASSERT_FALSE(r.timedOut) << describe(r);
    if (k == 13) // one write per line, so none fails
      expectWritten(r);
    else
      expectCutOff(r, firstLines(k - 1));
  }
}

// A write that fails, wholly or after a part of its line, is reported even where later
// writes would find room again, and nothing more is written: the file keeps exactly the
// bytes that reached it, and no byte twice.
TEST_F(Program, StopsAtAWriteThatFailsOnceThoughLaterOnesWouldSucceed) {
  for (int k = 1; k <= 12; ++k) {
    const std::string line = firstLines(k).substr(firstLines(k - 1).size());
    const std::pair<std::string, std::string> cases[] = {
        {"FAILING_IO_WRITE_ONLY=", firstLines(k - 1)},
        {"FAILING_IO_SHORT=", firstLines(k - 1) + line.substr(0, line.size() / 2)},
    };
    for (const auto &[fault, kept] : cases) {
      SCOPED_TRACE(fault + std::to_string(k));
      const Outcome r = runFailing(fault + std::to_string(k));
      ASSERT_FALSE(r.timedOut) << describe(r);
      expectCutOff(r, kept);
    }
  }
}

TEST_F(Program, ReportsACloseThatFailsAfterEveryWriteSucceeded) {
  expectCutOff(runFailing("FAILING_IO_CLOSE=1"), expectedFile);
}

} // namespace
