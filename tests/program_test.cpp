// The program as a whole, run as a process (see process.h), one row of a table a test, each
// in a fresh directory of its own. A row states everything its run must leave: how the run
// ended, both streams, and what the file's place and the rest of the directory hold; one
// comparison checks it all.

#include "process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

const int expectedFileLine = __LINE__ + 1;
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
// What a run meets in the file's place, when a row gives it an existing file: longer, so
// that any of its bytes left behind show.
const std::string existingBytes = std::string(299, 'o') + "\n";
const std::string openFailure = "Sorry I could not open the output file.\n";
const std::string writeFailure = "Sorry I could not write the output file.\n";
const char *const mountsNeed =
    "only root can make a mount, and not in a chroot whose / is no mount point";
const char *const loopsNeed =
    "only root can attach one, on a kernel with loop devices, and not in a user namespace";

// The file's first lines, each with its LF. Rows are built before any test runs, so one
// that asks for more than the solid holds expects, in place of the bytes, why there are
// none: the row, when it runs, fails with it.
std::string firstLines(int count) {
  std::size_t end = 0;
  for (int i = 0; i < count; ++i) {
    end = expectedFile.find('\n', end);
    if (end == std::string::npos)
      return "(the solid has fewer than " + std::to_string(count) + " lines)";
    ++end;
  }
  return expectedFile.substr(0, end);
}

// The solid with one text in it replaced, which must be there exactly once: a row built on
// it fails, and does not quietly try another case, once the solid changes.
std::string solidWith(const std::string &from, const std::string &to) {
  const std::size_t at = expectedFile.find(from);
  if (at == std::string::npos || expectedFile.find(from, at + 1) != std::string::npos) {
    ADD_FAILURE() << "the solid holds \"" << from << "\" not once";
    return "";
  }
  return std::string(expectedFile).replace(at, from.size(), to);
}

// A row built from the solid fails once the solid no longer holds what it looks for.
TEST(RowsOfTheSolid, FailWhereTheSolidLacksWhatTheyLookFor) {
  EXPECT_NONFATAL_FAILURE(solidWith("0 0 31\n", "0 0 32\n"), "not once");
  EXPECT_NONFATAL_FAILURE(solidWith("vertex", "v"), "not once");
  EXPECT_EQ(firstLines(13), "(the solid has fewer than 13 lines)");
}

// Says once, at the start, which program the tests run, and records it in the results
// that --gtest_output writes, as programUnderTest.
class ProgramUnderTest : public testing::Environment {
  void SetUp() override {
    const std::string program =
        std::string(STL_TRIANGLE_PROGRAM) + (STL_TRIANGLE_OWN_PROGRAM ? "" : ", not this build's");
    std::printf("The program under test: %s\n", program.c_str());
    testing::Test::RecordProperty("programUnderTest", program);
  }
};
// Registered before any test runs, as GoogleTest asks.
testing::Environment *const programUnderTest =
    testing::AddGlobalTestEnvironment(new ProgramUnderTest);

// Hands a path to the user the program runs as.
void own(const fs::path &path) {
  EXPECT_EQ(lchown(path.c_str(), runUid(), runGid()), 0) << path << ": " << std::strerror(errno);
}

void makeFile(const fs::path &path, const std::string &bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
  own(path);
}

ino_t inode(const fs::path &path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file's permissions, owner and group, as a failure shows them.
std::string attributes(mode_t mode, uid_t uid, gid_t gid) {
  return "mode " + octal(mode) + ", owner " + std::to_string(uid) + ":" + std::to_string(gid);
}

// Everything a run leaves that a user can see, one line each when shown, so that a failure
// shows what came out against what was expected, line by line.
struct Left {
  std::string ended{};
  std::string out{};
  std::string err{};
  std::string workDir{}; // the working directory itself
  std::string file{};    // what is in the file's place, and whose inode it is
  // Whether the file in its place, a regular one, was modified since the run began.
  std::string modified{};
  std::string bytes{}; // what the file reads as, where it is a regular file or a block device
  std::map<std::string, std::string> others{}; // the directory's other entries, all the way down
};

// Text with every byte that is not printable ASCII escaped, in quotes.
std::string quoted(const std::string &text) {
  std::string q = "\"";
  for (const char c : text) {
    if (c == '\n') {
      q += "\\n";
    } else if (c == '"' || c == '\\') {
      q += std::string("\\") + c;
    } else if (c < ' ' || c > '~') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      q += hex;
    } else {
      q += c;
    }
  }
  return q + "\"";
}

std::string shown(const Left &l) {
  std::string s = "ended: " + l.ended + "\nstdout: " + quoted(l.out) +
                  "\nstderr: " + quoted(l.err) + "\nthe working directory: " + l.workDir +
                  "\nmyFileOut.stl: " + l.file + "\n";
  if (!l.modified.empty())
    s += "  modified " + l.modified + "\n";
  // The bytes a line each, so that a diff shows the line that differs.
  for (std::size_t at = 0; at < l.bytes.size();) {
    const std::size_t end = std::min(l.bytes.find('\n', at), l.bytes.size() - 1) + 1;
    s += "  | " + quoted(l.bytes.substr(at, end - at)) + "\n";
    at = end;
  }
  for (const auto &[name, entry] : l.others)
    s.append(name).append(": ").append(entry).append("\n");
  return s;
}

std::string ended(const Outcome &r) {
  if (!r.notStarted.empty())
    return "not started: " + r.notStarted;
  const std::string stopped = r.stopped ? "stopped, continued, " : "";
  if (r.timedOut)
    return stopped + "killed at its time limit";
  if (r.signal != 0)
    return stopped + "killed by SIG" + sigabbrev_np(r.signal) +
           (r.coreDumped ? ", core dumped" : "");
  return stopped + "status " + std::to_string(r.status);
}

// An entry as lstat sees it; a link, and what it leads to as stat sees that. A regular file
// whose inode is the existing file's, the one the row put in the file's place, says so, and
// another name of the file in the file's place says only that.
std::string entry(const fs::path &path, ino_t existing, ino_t file) {
  struct stat st = {};
  if (lstat(path.c_str(), &st) != 0)
    return "nothing";
  if (S_ISLNK(st.st_mode)) {
    const std::string link = "a link to " + fs::read_symlink(path).string();
    if (stat(path.c_str(), &st) != 0)
      return link + ", which leads nowhere";
    if (!S_ISREG(st.st_mode))
      return link + ", to a device or FIFO";
    return link + ", to a file, " + attributes(st.st_mode & 07777, st.st_uid, st.st_gid) +
           (st.st_ino == existing ? ", the existing one" : ", a new one");
  }
  const std::string attrs = attributes(st.st_mode & 07777, st.st_uid, st.st_gid);
  if (S_ISDIR(st.st_mode))
    return "a directory, " + attrs;
  if (S_ISFIFO(st.st_mode))
    return "a FIFO, " + attrs;
  if (!S_ISREG(st.st_mode))
    return "a device, " + attrs;
  if (file != 0 && st.st_ino == file && path.filename() != "myFileOut.stl")
    return "another name of myFileOut.stl";
  return "a file, " + attrs + (st.st_ino == existing ? ", the existing one" : ", a new one") +
         ", " + std::to_string(st.st_nlink) + (st.st_nlink == 1 ? " name" : " names");
}

// A regular file's bytes, even where its mode lets no one read it; a block device's, all of
// them.
std::string bytesOf(const fs::path &path) {
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0)
    return "";
  if (S_ISBLK(st.st_mode)) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(static_cast<std::size_t>(std::max<off_t>(lseek(fd, 0, SEEK_END), 0)), '\0');
    bytes.resize(
        static_cast<std::size_t>(std::max<ssize_t>(pread(fd, bytes.data(), bytes.size(), 0), 0)));
    close(fd);
    return bytes;
  }
  if (!S_ISREG(st.st_mode))
    return "";
  chmod(path.c_str(), st.st_mode | S_IRUSR);
  std::string bytes = readFile(path);
  chmod(path.c_str(), st.st_mode & 07777);
  return bytes;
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

// What a row expects of its run, beside what it expects unchanged: the directory's other
// entries as the row left them, and the file's place too, unless the run is to create the
// file there, read and write for all less the umask, owned by whoever started it.
struct Expected {
  std::string ended = "status 0";
  std::string out{};
  std::string err{};
  std::optional<std::string> bytes = expectedFile; // unset: as the row left them
  // Standard error holds a message of the C++ runtime's, in words that differ between
  // runtimes, in place of err.
  bool runtimeMessage = false;
};

// A row: a name, what the working directory holds before the run, how the program is
// started, and what the run must leave.
struct Row {
  std::string name;
  void (*arrange)(const fs::path &dir) = nullptr; // an empty directory when unset
  Start start{};
  Expected expected{};
  Held held = Held::no;
};

std::string rowName(const testing::TestParamInfo<Row> &row) { return row.param.name; }
// As GoogleTest lists a row, and names it in a failure.
std::ostream &operator<<(std::ostream &os, const Row &row) { return os << row.name; }

// Seconds within which a run that fails must end.
constexpr unsigned failingRunTimeLimit = 2;

// The moment a run begins, in whole seconds of the clock that the kernel stamps a file's
// times by, so that a file system that keeps coarser times than that clock still dates
// the run's writes after it. A regular file that the row put in the file's place is dated
// two seconds before it, so that it cannot seem modified by the run.
timespec runStart(const fs::path &file) {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  now.tv_nsec = 0;
  const timespec before[2] = {{now.tv_sec - 2, 0}, {now.tv_sec - 2, 0}};
  struct stat st = {};
  if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      utimensat(AT_FDCWD, file.c_str(), before, 0) != 0)
    ADD_FAILURE() << "cannot date " << file << ": " << std::strerror(errno);
  return now;
}

// Each row in a directory of its own, "work" in a temporary one, beside which a row may
// send standard output to a file: a relative outputPath is taken from there.
class Runs : public testing::Test {
protected:
  const fs::path root = makeTempDir();
  const fs::path dir = root / "work";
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
    // The run's user passes through the one and owns the other.
    own(root);
    fs::create_directory(dir);
    own(dir);
  }

  // However the test ended. Directories a row made unwritable are opened again first.
  void TearDown() override {
    std::error_code ignored;
    for (auto e = fs::recursive_directory_iterator(root, ignored);
         e != fs::recursive_directory_iterator(); e.increment(ignored))
      if (e->is_directory() && !e->is_symlink())
        fs::permissions(*e, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root, ignored);
  }

  // What the directory holds, the inode in the file's place before the run being existing.
  [[nodiscard]] Left leftHere(ino_t existing, const timespec &since) const {
    Left l;
    const ino_t placed = inode(file);
    l.workDir = entry(dir, 0, 0);
    l.file = entry(file, existing, 0);
    struct stat st = {};
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      l.modified =
          std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) >= std::tie(since.tv_sec, since.tv_nsec)
              ? "during the run"
              : "before the run";
    l.bytes = bytesOf(file);
    std::error_code missing;
    for (auto e = fs::recursive_directory_iterator(dir, missing);
         e != fs::recursive_directory_iterator(); e.increment(missing))
      if (e->path() != file)
        l.others[fs::relative(e->path(), dir).string()] = entry(e->path(), existing, placed);
    return l;
  }

  // The attributes of a file the run creates.
  static std::string newFile(const Start &how) {
    return how.asTestsUser ? attributes(0666 & ~how.umask, geteuid(), getegid())
                           : attributes(0666 & ~how.umask, runUid(), runGid());
  }

  // Arranges the row, runs it and compares all it left with what it should have. A start
  // that only root can make, outside a chroot, is skipped where it cannot be made.
  void check(const Row &row, const std::function<void(Left &)> &alsoExpected = {}) {
    if (row.arrange != nullptr)
      row.arrange(dir);
    const ino_t existing = inode(file);
    const timespec since = runStart(file);
    Left want = leftHere(existing, since);
    const bool created = want.file == "nothing";
    Start how = row.start;
#ifdef __SANITIZE_ADDRESS__
    if (how.descriptors == Descriptors::forTheStreamsAlone)
      GTEST_SKIP() << "A sanitized program's runtime opens descriptors of its own as it runs: "
                      "no limit leaves it those and none for the file";
#endif
    // A run that fails says so at once: it has no reason to wait.
    if (row.expected.ended == "status 1")
      how.timeLimit = std::min(how.timeLimit, failingRunTimeLimit);
    if (!how.outputPath.empty() && how.outputPath.front() != '/')
      how.outputPath = (root / how.outputPath).string();
    Outcome r;
    {
      const Holder holder(file, row.held);
      r = runProgram(dir, how);
    }
    if (r.notStarted.starts_with(noMountNamespace))
      GTEST_SKIP() << "Not made (" << r.notStarted << "): " << mountsNeed;
    want.ended = row.expected.ended;
    want.out = row.expected.out;
    want.err = row.expected.err;
    if (row.expected.runtimeMessage)
      want.err = r.err.empty() ? "a message of the C++ runtime's" : r.err;
    if (row.expected.bytes)
      want.bytes = *row.expected.bytes;
    if (created && want.ended == "status 0")
      want.file = "a file, " + newFile(how) + ", a new one, 1 name";
    // The start removes it, not the run.
    if (how.removeDirFirst)
      want.workDir = "nothing";
    // Truncated or written, a regular file in the file's place is modified by the run;
    // where the run cannot open it, it is not.
    if (row.expected.bytes)
      want.modified = "during the run";
    if (alsoExpected)
      alsoExpected(want);
    Left seen = leftHere(existing, since);
    // Only a regular file has times to compare: whatever else is there, the file's own line
    // shows.
    if (seen.modified.empty())
      want.modified = "";
    seen.ended = ended(r);
    seen.out = r.out;
    seen.err = r.err;
    EXPECT_EQ(shown(seen), shown(want))
        << "what the run left, against what it should have"
        << (!seen.bytes.empty() && seen.bytes != want.bytes && row.expected.bytes == expectedFile
                ? "; the solid's bytes are at " __FILE__ ":" + std::to_string(expectedFileLine)
                : "");
  }
};

class Writes : public Runs, public testing::WithParamInterface<Row> {};
TEST_P(Writes, TheSolid) { check(GetParam()); }

// Run as root, the program rewrites a file of another user's, which stays theirs.
void existing0644(const fs::path &dir) { makeFile(dir / "myFileOut.stl", existingBytes, 0644); }
void existing0640(const fs::path &dir) { makeFile(dir / "myFileOut.stl", existingBytes, 0640); }
void existing0600(const fs::path &dir) { makeFile(dir / "myFileOut.stl", existingBytes, 0600); }

// As from an interactive shell, stopped by Ctrl-Z before the fifth line and continued.
Start suspendedAtTerminal() {
  Start how = atTerminal;
  how.failingIo = "FAILING_IO_ASK=5";
  how.suspended = true;
  return how;
}

// Rows over an existing file start under umask 0, under which a re-created file would come
// out 0666.
const Row writing[] = {
    {"NewFileUnderUmask022", {}, {.umask = 022}},
    {"NewFileUnderUmask002", {}, {.umask = 002}},
    {"NewFileUnderUmask027", {}, {.umask = 027}},
    {"NewFileUnderUmask000", {}, {.umask = 0}},
    {"OverALongerFile",
     [](const fs::path &dir) {
       makeFile(dir / "myFileOut.stl", std::string(4096, 'x') + "\n", 0640);
     },
     {.umask = 0}},
    {"OverAFileOfTheSameLengthThatDiffersInOneByte",
     [](const fs::path &dir) {
       makeFile(dir / "myFileOut.stl", solidWith("0 0 30\n", "0 0 31\n"), 0644);
     },
     {.umask = 0}},
    {"OverAnEmptyFile",
     [](const fs::path &dir) { makeFile(dir / "myFileOut.stl", "", 0600); },
     {.umask = 0}},
    {"OverAFileThatMayBeWrittenButNotRead",
     [](const fs::path &dir) { makeFile(dir / "myFileOut.stl", "kept\n", 0200); },
     {.umask = 0}},
    {"OverAFileOfTheRunsUserByTheTestsOwnUser0644",
     existing0644,
     {.asTestsUser = true, .umask = 0}},
    {"OverAFileOfTheRunsUserByTheTestsOwnUser0640",
     existing0640,
     {.asTestsUser = true, .umask = 0}},
    {"OverAFileOfTheRunsUserByTheTestsOwnUser0600",
     existing0600,
     {.asTestsUser = true, .umask = 0}},
    {"OverAFileAnotherProcessHoldsOpen", existing0644, {.umask = 0}, {}, Held::open},
    {"OverAFileAnotherProcessHoldsAnFlockLockOn", existing0644, {.umask = 0}, {}, Held::flock},
    {"OverAFileAnotherProcessHoldsAnFcntlLockOn", existing0644, {.umask = 0}, {}, Held::fcntlLock},
    {"OverAFileInADirectoryThatAllowsNoNewFile",
     [](const fs::path &dir) {
       existing0644(dir);
       fs::permissions(dir, fs::perms(0555));
     },
     {.umask = 0}},
    // As the shell's > does: a link in the file's place is followed and stays a link.
    // Relative, since "nobody" may not pass through the directories above.
    {"ThroughALinkToAnExistingFile",
     [](const fs::path &dir) {
       fs::create_directory(dir / "elsewhere");
       own(dir / "elsewhere");
       makeFile(dir / "elsewhere" / "target.stl", "old\n", 0640);
       fs::create_symlink("elsewhere/target.stl", dir / "myFileOut.stl");
       own(dir / "myFileOut.stl");
     },
     {.umask = 0}},
    // A device in the file's place, /dev/null here through a link, is written as it is.
    {"IntoADeviceInTheFilesPlace",
     [](const fs::path &dir) {
       fs::create_symlink("/dev/null", dir / "myFileOut.stl");
       own(dir / "myFileOut.stl");
     },
     {},
     {.bytes = {}}},
    // At the limit exactly, nothing is cut off.
    {"UnderAFileSizeLimitOfExactly151Bytes",
     existing0644,
     {.fileSizeLimit = 151, .fileSizeSignal = SIG_IGN}},
    // One write a line, so that none fails.
    {"WhereEveryWriteFromThe13thFails", existing0644, {.failingIo = "FAILING_IO_WRITE_FROM=13"}},
    // Ctrl-Z at the terminal stops the run before its fifth line, and fg continues it.
    {"AfterCtrlZAndFgAtATerminal",
     existing0644,
     suspendedAtTerminal(),
     {.ended = "stopped, continued, status 0"}},
    // Runs started at the same time in one directory each truncate the file and write it
    // from their own offset: here four, each held before its first write until all have
    // opened the file. When all have ended, the file holds the solid.
    {"AsFourRunsAtTheSameTime",
     existing0644,
     {.inputTerminal = true, .failingIo = "FAILING_IO_ASK=1", .copies = 4}},
};
INSTANTIATE_TEST_SUITE_P(Program, Writes, testing::ValuesIn(writing), rowName);

// A signal the caller ignores, as nohup leaves SIGHUP, or a script its background job's
// SIGINT and SIGQUIT, stays ignored: the run goes on through it to the whole file.
std::vector<Row> throughIgnoredSignals() {
  std::vector<Row> rows;
  rows.reserve(std::size(stopSignals));
  for (const int sig : stopSignals)
    rows.push_back(
        {std::string("ThroughSIG") + sigabbrev_np(sig) + "IgnoredByTheCaller",
         existing0644,
         {.ignoredSignals = {sig}, .failingIo = "FAILING_IO_RAISE=" + std::to_string(sig) + ",5"}});
  return rows;
}
INSTANTIATE_TEST_SUITE_P(ProgramIgnoringSignals, Writes, testing::ValuesIn(throughIgnoredSignals()),
                         rowName);

// A dangling link's target is created, with the mode of a new file.
TEST_F(Runs, WritesTheSolidThroughADanglingLinkCreatingItsTarget) {
  const auto arrange = [](const fs::path &work) {
    fs::create_directory(work / "elsewhere");
    own(work / "elsewhere");
    fs::create_symlink("elsewhere/target.stl", work / "myFileOut.stl");
    own(work / "myFileOut.stl");
  };
  check({"", arrange}, [](Left &want) {
    want.file = "a link to elsewhere/target.stl, to a file, " +
                attributes(0644, runUid(), runGid()) + ", a new one";
    want.others["elsewhere/target.stl"] = "another name of myFileOut.stl";
  });
}

// A directory's default ACL, and not the umask, decides a new file's permissions: here read
// and write for everyone, under a umask that would take write from group and others.
TEST_F(Runs, CreatesTheFileWithThePermissionsOfTheDirectorysDefaultAcl) {
  const std::string setfacl = "setfacl -d -m u::rw,g::rw,o::rw '" + dir.string() + "' 2>&1";
  FILE *const acl = popen(setfacl.c_str(), "r");
  ASSERT_NE(acl, nullptr) << std::strerror(errno);
  std::string said(512, '\0');
  said.resize(std::fread(said.data(), 1, said.size(), acl));
  const int status = pclose(acl);
  // Where TMPDIR's file system has no ACLs, as a tmpfs may, there is none to try.
  if (status != 0 && said.find("Operation not supported") != std::string::npos)
    GTEST_SKIP() << "No ACL on " << dir << ", whose file system allows none";
  ASSERT_EQ(status, 0) << setfacl << ": " << said;
  check({"", {}, {.umask = 022}}, [](Left &want) {
    want.file = "a file, " + attributes(0666, runUid(), runGid()) + ", a new one, 1 name";
  });
}

// In a set-group-ID directory a new file takes the directory's group, not the user's. Run
// as root, the directory gets root's group, which nobody is not in; otherwise another of the
// tests' user's groups, where there is one.
TEST_F(Runs, CreatesTheFileInASetGroupIdDirectoryWithItsGroup) {
  gid_t group = 0;
  if (geteuid() != 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    ASSERT_EQ(getgroups(static_cast<int>(groups.size()), groups.data()), std::ssize(groups));
    const auto other = std::ranges::find_if(groups, [](gid_t g) { return g != getegid(); });
    if (other == groups.end())
      GTEST_SKIP() << "The tests' user has no second group to give the directory";
    group = *other;
  }
  ASSERT_EQ(chown(dir.c_str(), runUid(), group), 0) << std::strerror(errno);
  ASSERT_EQ(chmod(dir.c_str(), 02755), 0) << std::strerror(errno);
  check({""}, [group](Left &want) {
    want.file = "a file, " + attributes(0644, runUid(), group) + ", a new one, 1 name";
  });
}

// A FIFO in the file's place, whose reader is there before the run, gets the whole solid.
TEST_F(Runs, WritesTheSolidToAFifoInTheFilesPlace) {
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0) << std::strerror(errno);
  own(file);
  // Opened not to wait for a writer, so that the program's open returns at once; the
  // solid fits in the FIFO's buffer, so no write waits for this reader either.
  const int reader = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  check({"", {}, {}, {.bytes = std::nullopt}});
  std::string read(expectedFile.size() + 1, '\0');
  const ssize_t n = ::read(reader, read.data(), read.size());
  close(reader);
  read.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  EXPECT_EQ(read, expectedFile);
}

// A loop device over the file backing, attached, and detached on its last close, with its
// node at node. A root without the machine's /dev, as a fresh root is, makes its own nodes;
// another run may take the free device first, and then the next is tried.
class LoopDevice {
public:
  LoopDevice(const fs::path &backing, const fs::path &node) {
    const fs::path controlNode = backing.parent_path() / "loop-control";
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0 && errno == ENOENT &&
        mknod(controlNode.c_str(), S_IFCHR | 0600, makedev(10, 237)) == 0)
      control = open(controlNode.c_str(), O_RDWR | O_CLOEXEC);
    const int backingFd = open(backing.c_str(), O_RDWR | O_CLOEXEC);
    if (control < 0)
      stepFailed("the loop control device");
    else if (backingFd < 0)
      failed = std::string("the loop device's file: ") + std::strerror(errno);
    for (int tries = 0; tries < 10 && fd < 0 && unmade.empty() && failed.empty(); ++tries) {
      const int n = ioctl(control, LOOP_CTL_GET_FREE);
      std::error_code ignored;
      fs::remove(node, ignored);
      if (n < 0) {
        stepFailed("a free loop device");
      } else if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(n))) != 0) {
        stepFailed("the loop device's node");
      } else {
        fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
          stepFailed("the loop device");
        } else if (ioctl(fd, LOOP_SET_FD, backingFd) != 0) {
          if (errno != EBUSY)
            stepFailed("the loop device over its file");
          close(fd);
          fd = -1;
        }
      }
    }
    loop_info64 info = {};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (fd >= 0 && ioctl(fd, LOOP_SET_STATUS64, &info) != 0)
      stepFailed("the loop device's autoclear");
    close(backingFd);
    close(control);
  }
  ~LoopDevice() {
    if (fd >= 0)
      ioctl(fd, LOOP_CLR_FD);
    close(fd);
  }
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;

  std::string unmade{}; // the step that this machine or user refused, where it cannot be made
  std::string failed{}; // the step that failed for another reason

private:
  // Refused, as in a user namespace, or with no loop devices in the kernel, the case cannot
  // be made here; any other failure is the test's.
  void stepFailed(const std::string &step) {
    const int e = errno;
    const bool refused = e == EPERM || e == EACCES || e == ENOENT || e == ENODEV || e == ENXIO;
    (refused ? unmade : failed) = step + ": " + std::strerror(e);
  }
  int fd = -1;
};

// A block device in the file's place, a loop device over a longer file here, is not
// truncated: the solid is written at its start, and the bytes after it stay.
TEST_F(Runs, WritesTheSolidAtTheStartOfABlockDeviceInTheFilesPlace) {
  if (geteuid() != 0)
    GTEST_SKIP() << "Not made: only root can attach a loop device";
  // A loop device's size is its file's, in whole sectors of 512 bytes: here one, 8 lines.
  std::string held;
  for (int line = 0; line < 8; ++line)
    held += std::string(63, 'o') + "\n";
  makeFile(root / "backing", held, 0600);
  const LoopDevice device(root / "backing", file);
  if (!device.unmade.empty())
    GTEST_SKIP() << "No loop device (" << device.unmade << "): " << loopsNeed;
  ASSERT_EQ(device.failed, "");
  own(file);
  check({"", {}, {}, {.bytes = expectedFile + held.substr(expectedFile.size())}});
}

// Until a reader opens a FIFO in the file's place, the run waits in the open, writing
// nothing, however long; here it is ended after a second.
TEST_F(Runs, WaitsInTheOpenOfAFifoUntilAReaderComes) {
  check({"",
         [](const fs::path &work) {
           EXPECT_EQ(mkfifo((work / "myFileOut.stl").c_str(), 0644), 0) << std::strerror(errno);
           own(work / "myFileOut.stl");
         },
         {.timeLimit = 1},
         {.ended = "killed at its time limit", .bytes = std::nullopt}});
}

// Should memory run out once the file is open, the C++ runtime ends the run by SIGABRT, with
// a message of its own; the file stays as the open left it, empty.
TEST_F(Runs, IsAbortedByTheRuntimeWhereMemoryRunsOutOnceTheFileIsOpen) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "A sanitized program's new takes its memory from AddressSanitizer, not malloc";
#endif
  check({"",
         existing0644,
         {.failingIo = "FAILING_IO_NO_MEMORY=1"},
         {.ended = "killed by SIGABRT", .bytes = "", .runtimeMessage = true}});
}

// What it cannot open it reports, and changes nothing.
class ReportsAnOpenThatFails : public Runs, public testing::WithParamInterface<Row> {};
TEST_P(ReportsAnOpenThatFails, AndChangesNothing) { check(GetParam()); }

const Expected openFailed{.ended = "status 1", .out = openFailure, .bytes = std::nullopt};
const Row unopenable[] = {
    {"ADirectoryThatAllowsNoNewFile",
     [](const fs::path &dir) {
       makeFile(dir / "other", "kept\n", 0644);
       fs::permissions(dir, fs::perms(0555));
     },
     {},
     openFailed},
    {"AnExistingFileThatMayNotBeWritten",
     [](const fs::path &dir) { makeFile(dir / "myFileOut.stl", "kept\n", 0444); },
     {},
     openFailed},
    {"AReadOnlyFileThatHoldsTheSolid",
     [](const fs::path &dir) { makeFile(dir / "myFileOut.stl", expectedFile, 0444); },
     {},
     openFailed},
    {"ARemovedWorkingDirectory", {}, {.removeDirFirst = true}, openFailed},
    // A read-only file system refuses the open even to root, and to a file that exists.
    {"AReadOnlyFileSystem", {}, {.readOnlyMount = true}, openFailed},
    {"AnExistingFileOnAReadOnlyFileSystem",
     [](const fs::path &dir) { makeFile(dir / "myFileOut.stl", existingBytes, 0666); },
     {.readOnlyMount = true},
     openFailed},
    // Where /dev/null cannot be opened, a closed stream's stand-in takes one descriptor, as
    // /dev/null would: under a limit that leaves none for the file, the file does not take
    // the stream's place, and its open fails.
    {"NoDescriptorLeftForTheFileWithStandardErrorClosedAndNoDevNull",
     {},
     {.errorClosed = true, .emptyDev = true, .descriptors = Descriptors::forTheStreamsAlone},
     openFailed},
    {"NoDescriptorLeftForTheFileWithStandardOutputClosedAndNoDevNull",
     {},
     {.outputClosed = true, .emptyDev = true, .descriptors = Descriptors::forTheStreamsAlone},
     {.ended = "status 1", .bytes = std::nullopt}},
};
INSTANTIATE_TEST_SUITE_P(Program, ReportsAnOpenThatFails, testing::ValuesIn(unopenable), rowName);

// A write that fails, wholly or after a part of its line, is reported even where later
// writes would find room again, and nothing more is written: each line end flushes, so the
// file keeps exactly the lines before, and the bytes of the line that reached it, no byte
// twice.
class ReportsAWriteThatFails : public Runs, public testing::WithParamInterface<Row> {};
TEST_P(ReportsAWriteThatFails, KeepingTheBytesBeforeIt) { check(GetParam()); }

Expected cutOff(const std::string &kept) {
  return {.ended = "status 1", .out = writeFailure, .bytes = kept};
}

std::vector<Row> failingWrites() {
  std::vector<Row> rows;
  for (int k = 1; k <= 12; ++k) {
    const std::string line = firstLines(k).substr(firstLines(k - 1).size());
    const std::string n = std::to_string(k);
    rows.push_back({"TheWriteOfLine" + n,
                    existing0644,
                    {.failingIo = "FAILING_IO_WRITE_ONLY=" + n},
                    cutOff(firstLines(k - 1))});
    rows.push_back({"TheWriteOfLine" + n + "CutShort",
                    existing0644,
                    {.failingIo = "FAILING_IO_SHORT=" + n},
                    cutOff(firstLines(k - 1) + line.substr(0, line.size() / 2))});
  }
  // A FIFO or pipe in the file's place whose reader has gone, as failing_io makes one at
  // the K-th write: where the caller ignores SIGPIPE, as a service may, the write fails and
  // is reported.
  for (const int k : {1, 12})
    rows.push_back(
        {"ToAPipeWithNoReaderAtLine" + std::to_string(k) + "WhereSIGPIPEIsIgnored",
         existing0644,
         {.pipeSignal = SIG_IGN, .failingIo = "FAILING_IO_BROKEN_PIPE=" + std::to_string(k)},
         cutOff(firstLines(k - 1))});
  // Where SIGXFSZ is ignored, the write past the limit fails with EFBIG, at any byte.
  for (std::size_t limit = 0; limit < expectedFile.size(); ++limit)
    rows.push_back({"AtAFileSizeLimitOf" + std::to_string(limit) + "Bytes",
                    existing0644,
                    {.fileSizeLimit = limit, .fileSizeSignal = SIG_IGN},
                    cutOff(expectedFile.substr(0, limit))});
  rows.push_back({"AtACloseThatFailsAfterEveryWrite",
                  existing0644,
                  {.failingIo = "FAILING_IO_CLOSE=1"},
                  cutOff(expectedFile)});
  const auto fullDisk = [](const fs::path &dir) {
    fs::create_symlink("/dev/full", dir / "myFileOut.stl");
    own(dir / "myFileOut.stl");
  };
  // Reading a device would never end: /dev/full reads as zeros.
  const Expected full{.ended = "status 1", .out = writeFailure, .bytes = std::nullopt};
  rows.push_back({"OnAFullDisk", fullDisk, {}, full});
  rows.push_back({"OnAFullDiskAtATerminal", fullDisk, atTerminal, full});
  return rows;
}
INSTANTIATE_TEST_SUITE_P(Program, ReportsAWriteThatFails, testing::ValuesIn(failingWrites()),
                         rowName);

// A run stopped part-way, from a terminal (Ctrl-C or Ctrl-\), by a service manager, or by
// the kernel at a file-size limit or a pipe with no reader, ends with nothing printed and no
// core left, and leaves every byte that reached the file: nothing tidies it away.
class IsStopped : public Runs, public testing::WithParamInterface<Row> {};
TEST_P(IsStopped, KeepingEveryByteWritten) { check(GetParam()); }

Expected stoppedBy(int sig, const std::string &kept) {
  return {.ended = std::string("killed by SIG") + sigabbrev_np(sig), .bytes = kept};
}

std::vector<Row> stoppingRuns() {
  std::vector<Row> rows;
  for (const int sig : stopSignals)
    for (int k = 1; k <= 12; ++k)
      rows.push_back(
          {std::string("BySIG") + sigabbrev_np(sig) + "BeforeLine" + std::to_string(k),
           existing0644,
           {.failingIo = "FAILING_IO_RAISE=" + std::to_string(sig) + "," + std::to_string(k)},
           stoppedBy(sig, firstLines(k - 1))});
  // Ctrl-C at the terminal reaches the program however it was started there: from the
  // shell, leading a process group of its own, or by a script, in the script's.
  for (const auto &[what, start] : {std::pair{"AtATerminal", atTerminal},
                                    std::pair{"FromAScriptAtATerminal", fromScriptAtTerminal}})
    for (const int k : {1, 12}) {
      Start how = start;
      how.typed = "\x03";
      how.failingIo = "FAILING_IO_ASK=" + std::to_string(k);
      rows.push_back({std::string("ByCtrlC") + what + "BeforeLine" + std::to_string(k),
                      existing0644, how, stoppedBy(SIGINT, firstLines(k - 1))});
    }
  // At its default, the kernel ends the run at a write to a pipe with no reader.
  for (const int k : {1, 12})
    rows.push_back({"BySIGPIPEAtLine" + std::to_string(k),
                    existing0644,
                    {.failingIo = "FAILING_IO_BROKEN_PIPE=" + std::to_string(k)},
                    stoppedBy(SIGPIPE, firstLines(k - 1))});
  // As a shell leaves SIGXFSZ, the kernel ends the program at the write that passes the
  // limit, before it can report anything. A soft limit below the hard one, as `ulimit -S -f`
  // sets, stops it all the same.
  for (const std::size_t limit : {0U, 100U, 150U})
    rows.push_back({"BySIGXFSZAtAFileSizeLimitOf" + std::to_string(limit) + "Bytes",
                    existing0644,
                    {.fileSizeLimit = limit},
                    stoppedBy(SIGXFSZ, expectedFile.substr(0, limit))});
  rows.push_back({"BySIGXFSZAtASoftFileSizeLimitOf100Bytes",
                  existing0644,
                  {.fileSizeLimit = 100, .fileSizeHardLimit = RLIM_INFINITY},
                  stoppedBy(SIGXFSZ, expectedFile.substr(0, 100))});
  return rows;
}
INSTANTIATE_TEST_SUITE_P(Program, IsStopped, testing::ValuesIn(stoppingRuns()), rowName);

// Every way of starting the program below, crossed with the outcomes after it: the bytes,
// the file's attributes and the directory are the same whichever way, and a message goes
// to standard output, wherever that is.
struct Way {
  const char *name;
  Start start;
};
std::ostream &operator<<(std::ostream &os, const Way &way) { return os << way.name; }
const Way ways[] = {
    {"WithPipesForItsStreams", {}},
    {"WithHelpAndVersionFlags", {.args = {"--help", "--version"}}},
    {"WithAnotherOutputFileNamed", {.args = {"-o", "other.stl", "other.stl"}}},
    {"InAnEmptyEnvironment", {.env = std::vector<std::string>{}}},
    // A program that took the environment's locale would end, in one that is not installed,
    // by the C++ runtime's exception; these coordinates print the same in every locale
    // that is.
    {"InALocaleThatIsNotInstalled",
     {.env = std::vector<std::string>{"LANG=xx_XX.UTF-8", "LC_ALL=xx_XX.UTF-8"}}},
    {"WithASolidOnStandardInput", {.input = "solid other\nfacet\nvertex 1 2 3\n"}},
    {"WithStandardInputThatNeverEnds", {.inputNeverEnds = true}},
    {"WithStandardInputClosed", {.inputClosed = true}},
    {"WithStandardInputAndOutputClosed", {.inputClosed = true, .outputClosed = true}},
    {"WithATerminalOnStandardInput", {.inputTerminal = true}},
    {"WithATerminalOnStandardOutput", {.outputTerminal = true}},
    {"WithATerminalOnStandardError", {.errorTerminal = true}},
    {"AtATerminal", atTerminal},
    {"FromAScriptAtATerminal", fromScriptAtTerminal},
    {"WithStandardOutputToARegularFile", {.outputPath = "output"}},
    {"WithStandardOutputToDevNull", {.outputPath = "/dev/null"}},
    {"WithStandardOutputFull", {.outputPath = "/dev/full"}},
    {"WithStandardOutputClosed", {.outputClosed = true}},
    {"WithStandardOutputAFullPipeThatDoesNotBlock", {.outputFull = true}},
    {"WithStandardOutputAPipeWhoseReaderHasGone", {.outputReaderGone = true}},
    {"WithStandardOutputAPipeWhoseReaderHasGoneAndSIGPIPEIgnored",
     {.outputReaderGone = true, .pipeSignal = SIG_IGN}},
    {"WithStandardErrorClosed", {.errorClosed = true}},
    // Where none can be opened, as in a root without /dev, the file still never takes a
    // closed stream's place, and no message reaches it.
    {"WithStandardOutputClosedAndNoDevNull", {.outputClosed = true, .emptyDev = true}},
    {"WithNoMoreDescriptorsThanTheStreamsAndTheFile",
     {.descriptors = Descriptors::forTheStreamsAndTheFile}},
    {"WithStandardErrorClosedNoDevNullAndNoMoreDescriptorsThanTheStreamsAndTheFile",
     {.errorClosed = true, .emptyDev = true, .descriptors = Descriptors::forTheStreamsAndTheFile}},
    {"WithSIGHUPIgnoredAsNohupLeavesIt", {.ignoredSignals = {SIGHUP}}},
    {"WithSIGINTAndSIGQUITIgnoredAsForABackgroundJob", {.ignoredSignals = {SIGINT, SIGQUIT}}},
    {"WithSIGPIPEAndSIGXFSZIgnored", {.fileSizeSignal = SIG_IGN, .pipeSignal = SIG_IGN}},
    {"UnderUmask077", {.umask = 077}},
    {"UnderUmask0222", {.umask = 0222}},
    {"ByTheTestsOwnUserWithSudoUidAndGidNamingAnother",
     {.env = withSudoUser(), .asTestsUser = true}},
};

// An outcome: what the directory holds, what failing_io makes of the writes, and what the
// run must leave, its message as standard output shows it.
struct Ending {
  const char *name;
  void (*arrange)(const fs::path &dir);
  std::string failingIo{};
  Expected expected{};
};
std::ostream &operator<<(std::ostream &os, const Ending &ending) { return os << ending.name; }
const Ending endings[] = {
    {"ANewFile", nullptr, "", {}},
    {"AnExistingFileWithASecondName",
     [](const fs::path &dir) {
       existing0644(dir);
       fs::create_hard_link(dir / "myFileOut.stl", dir / "other-name");
     },
     "",
     {}},
    {"ADirectoryInTheFilesPlace",
     [](const fs::path &dir) {
       fs::create_directory(dir / "myFileOut.stl");
       own(dir / "myFileOut.stl");
       makeFile(dir / "myFileOut.stl" / "inside", "kept\n", 0644);
     },
     "", openFailed},
    // The fifth line, "vertex 0 0 10\n", fails wholly, or after its first half.
    {"EveryWriteFromLine5Failing", existing0644, "FAILING_IO_WRITE_FROM=5", cutOff(firstLines(4))},
    {"Line5CutShort", existing0644, "FAILING_IO_SHORT=5", cutOff(firstLines(4) + "vertex ")},
};

class EveryWay : public Runs, public testing::WithParamInterface<std::tuple<Way, Ending>> {};
TEST_P(EveryWay, EndsTheSame) {
  const auto &[way, ending] = GetParam();
  Row row{way.name, ending.arrange, way.start, ending.expected};
  row.start.failingIo = ending.failingIo;
  // Standard output closed, full, or a device that keeps nothing, takes the message and
  // shows none. A pipe whose reader has gone has the kernel end the run by SIGPIPE as the
  // message is printed, unless SIGPIPE is ignored.
  const Start &how = way.start;
  if (how.outputReaderGone && !row.expected.out.empty() && how.pipeSignal == SIG_DFL)
    row.expected.ended = "killed by SIGPIPE";
  if (how.outputClosed || how.outputFull || how.outputReaderGone ||
      how.outputPath.starts_with("/dev/"))
    row.expected.out = "";
  check(row);
}
INSTANTIATE_TEST_SUITE_P(Program, EveryWay,
                         testing::Combine(testing::ValuesIn(ways), testing::ValuesIn(endings)),
                         [](const testing::TestParamInfo<std::tuple<Way, Ending>> &row) {
                           return std::string(std::get<0>(row.param).name) + "_" +
                                  std::get<1>(row.param).name;
                         });

} // namespace
