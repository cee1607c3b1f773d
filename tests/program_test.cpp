// The program as a whole, run as a process (see process.h) in a fresh temporary directory,
// case by case.

#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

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
const char *const mountsNeed =
    "only root can make a mount, and not in a chroot whose / is no mount point";

// The file's first lines, each with its LF.
std::string firstLines(int count) {
  std::size_t end = 0;
  for (int i = 0; i < count; ++i)
    end = expectedFile.find('\n', end) + 1;
  return expectedFile.substr(0, end);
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

  // A file's permissions, owner and group, in one line, so that a failure shows them all.
  static std::string attributes(mode_t mode, uid_t uid, gid_t gid) {
    return "mode " + octal(mode) + ", owner " + std::to_string(uid) + ":" + std::to_string(gid);
  }

  static std::string attributes(const fs::path &path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return attributes(st.st_mode & 07777, st.st_uid, st.st_gid);
  }

  // Those of a new file from a run started as asked: read and write for all less the umask,
  // owned by the user the run is started as.
  static std::string newFile(const Start &how = {}) {
    return how.asTestsUser ? attributes(0666 & ~how.umask, geteuid(), getegid())
                           : attributes(0666 & ~how.umask, runUid(), runGid());
  }

  // The file that the runs which fail or are stopped meet in the file's place, and its
  // attributes, which no run changes.
  void makeOlderFile() {
    makeFile(file, olderFile, 0644);
    olderInode = inode(file);
  }
  static std::string olderAttributes() { return attributes(0644, runUid(), runGid()); }
  ino_t olderInode = 0;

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

  // The solid, in a file of these attributes, and nothing printed.
  void expectWritten(const Outcome &r, const std::string &fileAttributes,
                     const std::vector<fs::path> &besides = {}) const {
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(file), expectedFile);
    EXPECT_EQ(attributes(file), fileAttributes);
    expectTheFileAlone(besides);
  }

  // A failed write or close is reported, on standard output, or where that takes nothing,
  // nowhere.
  void expectWriteFailure(const Outcome &r, const std::string &out = writeFailure) const {
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }

  // The older file is still the same file, neither replaced nor removed, with its
  // attributes, and holds exactly the bytes that reached it.
  void expectOlderFileHolds(const std::string &kept) const {
    EXPECT_EQ(readFile(file), kept);
    EXPECT_EQ(inode(file), olderInode) << "the file was replaced or removed";
    EXPECT_EQ(attributes(file), olderAttributes());
    expectTheFileAlone();
  }

  void expectCutOff(const Outcome &r, const std::string &kept) const {
    expectWriteFailure(r);
    expectOlderFileHolds(kept);
  }

  // Ended by a signal, with nothing printed and no core left.
  void expectStoppedBy(int sig, const Outcome &r, const std::string &kept) const {
    EXPECT_EQ(r.signal, sig) << describe(r);
    EXPECT_FALSE(r.coreDumped) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expectOlderFileHolds(kept);
  }

  // A run over the older file, with one setting for the preloaded failing_io library.
  Outcome runFailing(const std::string &fault) {
    makeOlderFile();
    return runProgram(dir, {.fault = fault});
  }
};

TEST_F(Program, WritesTheSolidAndPrintsNothing) {
  ASSERT_EQ(expectedFile.size(), 151U);
  expectWritten(runProgram(dir), newFile());
}

TEST_F(Program, CreatesTheFileWithReadWriteForAllLessTheUmask) {
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {002, 0664}, {077, 0600},
                                             {027, 0640}, {0, 0666},   {0222, 0444}};
  for (const auto &[mask, expected] : cases) {
    SCOPED_TRACE("umask " + octal(mask));
    fs::remove(file);
    expectWritten(runProgram(dir, {.umask = mask}), attributes(expected, runUid(), runGid()));
  }
}

// A directory's default ACL, and not the umask, decides a new file's permissions: here read
// and write for everyone, under a umask that would take write from group and others.
TEST_F(Program, CreatesTheFileWithThePermissionsOfTheDirectorysDefaultAcl) {
  // The binary form of the ACL user::rw-,group::rw-,other::rw-, as setfacl writes it: a
  // version, then a tag, permissions and id an entry, little-endian on every machine.
  std::string acl;
  const auto little = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      acl += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  little(2, 4);
  for (const std::uint32_t tag : {0x01U, 0x04U, 0x20U}) { // the owner, the group, others
    little(tag, 2);
    little(6, 2); // read and write
    little(~0U, 4);
  }
  // Where TMPDIR's file system has no ACLs, as a tmpfs may, there is none to try.
  if (setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
    ASSERT_EQ(errno, EOPNOTSUPP) << "a default ACL on " << dir << ": " << std::strerror(errno);
    GTEST_SKIP() << "No ACL on " << dir << ", whose file system allows none";
  }
  expectWritten(runProgram(dir, {.umask = 022}), attributes(0666, runUid(), runGid()));
}

// In a set-group-ID directory a new file takes the directory's group, not the user's. Run
// as root, the directory gets root's group, which nobody is not in; otherwise another of the
// tests' user's groups, where there is one.
TEST_F(Program, CreatesTheFileInASetGroupIdDirectoryWithItsGroup) {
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
  expectWritten(runProgram(dir), attributes(0644, runUid(), group));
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
    EXPECT_EQ(attributes(file), attributes(t.mode, runUid(), runGid()));
    fs::permissions(file, fs::perms::owner_read, fs::perm_options::add); // to read it back
    if (t.linked) {
      EXPECT_EQ(readFile(otherName), expectedFile) << "the other name keeps other bytes";
      EXPECT_EQ(inode(otherName), before);
    }
    expectWritten(r, attributes(t.mode | 0400, runUid(), runGid()),
                  t.linked ? std::vector{otherName} : std::vector<fs::path>{});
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
    // Through the link, the target's attributes.
    expectWritten(runProgram(dir), attributes(targetExists ? 0640 : 0644, runUid(), runGid()),
                  {elsewhere});
    EXPECT_TRUE(fs::is_symlink(file)) << "the link was replaced";
  }
}

TEST_F(Program, TwoRunsLeaveIdenticalFiles) {
  expectWritten(runProgram(dir), newFile());
  const std::string first = readFile(file);
  expectWritten(runProgram(dir), newFile());
  EXPECT_EQ(readFile(file), first);
}

// The outcomes crossed with every way of starting the program below: the bytes, the file's
// attributes and the directory are the same whichever way, and a message goes to standard
// output, wherever that is.
class EveryOutcome : public Program {
protected:
  // Standard output closed, full, or a device that keeps nothing, takes the message and shows
  // none.
  static std::string printed(const Start &how, const std::string &message) {
    return how.outputClosed || how.outputFull || how.outputPath.starts_with("/dev/") ? "" : message;
  }

  Outcome run(Start how, const std::string &fault = "") {
    how.fault = fault;
    Outcome r = runProgram(dir, how);
    if (!how.outputPath.empty() && !how.outputPath.starts_with("/dev/"))
      fs::remove(how.outputPath);
    return r;
  }

  void expectEveryOutcome(const Start &how) {
    {
      SCOPED_TRACE("a new file");
      fs::remove(file);
      expectWritten(run(how), newFile(how));
    }
    {
      SCOPED_TRACE("an existing file with a second name");
      const fs::path otherName = dir / "other-name";
      makeOlderFile();
      fs::create_hard_link(file, otherName);
      const Outcome r = run(how);
      EXPECT_EQ(inode(file), olderInode) << "the file was replaced";
      EXPECT_EQ(readFile(otherName), expectedFile) << "the other name keeps other bytes";
      expectWritten(r, olderAttributes(), {otherName});
      fs::remove(otherName);
    }
    {
      SCOPED_TRACE("a directory of the file's name, which the open refuses");
      fs::remove(file);
      fs::create_directory(file);
      own(file);
      const auto before = snapshot(dir);
      const Outcome r = run(how);
      EXPECT_EQ(r.status, 1) << describe(r);
      EXPECT_EQ(r.out, printed(how, openFailure));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(snapshot(dir), before);
      fs::remove(file);
    }
    // The fifth line, "vertex 0 0 10\n", fails wholly, or after its first half.
    const std::pair<const char *, std::string> failures[] = {
        {"FAILING_IO_WRITE_FROM=5", firstLines(4)},
        {"FAILING_IO_SHORT=5", firstLines(4) + "vertex "},
    };
    for (const auto &[fault, kept] : failures) {
      SCOPED_TRACE(fault);
      makeOlderFile();
      const Outcome r = run(how, fault);
      expectWriteFailure(r, printed(how, writeFailure));
      expectOlderFileHolds(kept);
    }
  }
};

TEST_F(EveryOutcome, IsTheSameHoweverTheProgramIsStarted) {
  const std::pair<const char *, Start> cases[] = {
      {"from a script, its streams pipes", {}},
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
      {"from a script at a terminal", fromScriptAtTerminal},
      {"standard output to a regular file", {.outputPath = (dir / "output").string()}},
      {"standard output to /dev/null", {.outputPath = "/dev/null"}},
      {"standard output full", {.outputPath = "/dev/full"}},
      {"standard output closed", {.outputClosed = true}},
      {"standard output a full pipe that does not block", {.outputFull = true}},
      {"standard error closed", {.errorClosed = true}},
      {"no more descriptors than the streams and the file", {.fewestDescriptors = true}},
      {"SIGHUP ignored by the caller, as nohup leaves it", {.ignoredSignals = {SIGHUP}}},
      {"SIGINT and SIGQUIT ignored by the caller, as for a script's background job",
       {.ignoredSignals = {SIGINT, SIGQUIT}}},
      {"SIGPIPE and SIGXFSZ ignored by the caller",
       {.fileSizeSignal = SIG_IGN, .pipeSignal = SIG_IGN}},
      {"umask 077", {.umask = 077}},
      {"umask 0222", {.umask = 0222}},
      {"by the tests' own user, with SUDO_UID and SUDO_GID naming another",
       {.env = withSudoUser(), .asTestsUser = true}},
  };
  for (const auto &[what, how] : cases) {
    SCOPED_TRACE(what);
    expectEveryOutcome(how);
  }
}

// Where no /dev/null can be opened, as in a root without /dev, the file still never takes a
// closed stream's place, and no message reaches it.
TEST_F(EveryOutcome, IsTheSameWhereNoDevNullCanBeOpened) {
  const Start how{.outputClosed = true, .emptyDev = true};
  const Outcome r = runProgram(dir, how);
  if (r.notStarted.starts_with(noMountNamespace))
    GTEST_SKIP() << "No empty /dev (" << r.notStarted << "): " << mountsNeed;
  expectWritten(r, newFile(how));
  expectEveryOutcome(how);
}

// Apart from the other ways of starting it, since qemu-user cannot run a program so started.
TEST_F(EveryOutcome, IsTheSameWithStandardInputClosed) {
  const std::pair<const char *, Start> cases[] = {
      {"standard input closed", {.inputClosed = true}},
      {"standard input and output closed", {.inputClosed = true, .outputClosed = true}},
  };
  for (const auto &[what, how] : cases) {
    SCOPED_TRACE(what);
    expectEveryOutcome(how);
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
    EXPECT_EQ(r.out, openFailure);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(work), before);
  }
  EXPECT_FALSE(fs::exists(file));
}

// A read-only file system refuses the open even to root, and to a file that exists.
TEST_F(Program, ReportsAFileOnAReadOnlyFileSystemAndChangesNothing) {
  const std::pair<const char *, bool> cases[] = {{"no file", false}, {"an existing file", true}};
  for (const auto &[what, exists] : cases) {
    SCOPED_TRACE(what);
    fs::remove(file);
    if (exists)
      makeFile(file, olderFile, 0666);
    const auto before = snapshot(dir);
    const Outcome r = runProgram(dir, {.readOnlyMount = true});
    if (r.notStarted.starts_with(noMountNamespace))
      GTEST_SKIP() << "No read-only mount (" << r.notStarted << "): " << mountsNeed;
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, openFailure);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(dir), before);
  }
}

TEST_F(Program, ReportsAWriteThatFailsOnAFullDisk) {
  fs::create_symlink("/dev/full", file);
  own(file);
  const std::pair<const char *, Start> cases[] = {{"from a script", {}},
                                                  {"at a terminal", atTerminal}};
  for (const auto &[what, how] : cases) {
    SCOPED_TRACE(what);
    expectWriteFailure(runProgram(dir, how));
    EXPECT_TRUE(fs::is_symlink(file)); // reading it would never end: /dev/full reads as zeros
    expectTheFileAlone();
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
      makeOlderFile();
      const Outcome r = runProgram(
          dir, {.pipeSignal = disposition, .fault = "FAILING_IO_BROKEN_PIPE=" + std::to_string(k)});
      if (disposition == SIG_IGN) {
        expectCutOff(r, firstLines(k - 1));
      } else {
        expectStoppedBy(SIGPIPE, r, firstLines(k - 1));
      }
    }
  }
}

TEST_F(Program, ReportsAFileSizeLimitAtAnyByteAndKeepsTheBytesBeforeIt) {
  for (std::size_t limit = 0; limit <= expectedFile.size(); ++limit) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    makeOlderFile();
    const Outcome r = runProgram(dir, {.fileSizeLimit = limit, .fileSizeSignal = SIG_IGN});
    ASSERT_FALSE(r.timedOut) << describe(r); // it would hang at every limit, 5 s each
    if (limit == expectedFile.size())
      expectWritten(r, olderAttributes());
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
    makeOlderFile();
    const Outcome r = runProgram(dir, {.fileSizeLimit = limit, .fileSizeHardLimit = hardLimit});
    expectStoppedBy(SIGXFSZ, r, expectedFile.substr(0, limit));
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
    expectStoppedBy(sig, r, firstLines(k - 1));
  }
}

// A signal the caller ignores, as nohup leaves SIGHUP, or a script its background job's
// SIGINT and SIGQUIT, stays ignored: the run goes on through it to the whole file.
TEST_F(Program, RunsThroughASignalTheCallerIgnores) {
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(std::string("SIG") + sigabbrev_np(sig) + " before write 5");
    makeOlderFile();
    const Outcome r = runProgram(
        dir, {.ignoredSignals = {sig}, .fault = "FAILING_IO_RAISE=" + std::to_string(sig) + ",5"});
    EXPECT_EQ(inode(file), olderInode) << "the file was replaced";
    expectWritten(r, olderAttributes());
  }
}

// Runs started at the same time in one directory each truncate the file and write it from
// their own offset: here four, each held before its first write until all have opened the
// file. When all have ended, the file holds the solid.
TEST_F(Program, RunsAtTheSameTimeLeaveTheSolid) {
  makeOlderFile();
  const Outcome r =
      runProgram(dir, {.inputTerminal = true, .fault = "FAILING_IO_ASK=1", .copies = 4});
  EXPECT_EQ(inode(file), olderInode) << "the file was replaced";
  expectWritten(r, olderAttributes());
}

// A FIFO in the file's place, whose reader is there before the run, gets the whole solid.
TEST_F(Program, WritesTheSolidToAFifoInTheFilesPlace) {
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0) << std::strerror(errno);
  own(file);
  // Opened not to wait for a writer, so that the program's open returns at once; the
  // solid fits in the FIFO's buffer, so no write waits for this reader either.
  const int reader = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  const Outcome r = runProgram(dir);
  std::string read(expectedFile.size() + 1, '\0');
  const ssize_t n = ::read(reader, read.data(), read.size());
  close(reader);
  read.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read, expectedFile);
  EXPECT_TRUE(fs::is_fifo(file));
  expectTheFileAlone();
}

// Until a reader opens a FIFO in the file's place, the run waits in the open, writing
// nothing, however long; here it is ended after a second.
TEST_F(Program, WaitsInTheOpenOfAFifoUntilAReaderComes) {
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0) << std::strerror(errno);
  own(file);
  const Outcome r = runProgram(dir, {.timeLimit = 1});
  EXPECT_TRUE(r.timedOut) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_fifo(file));
  expectTheFileAlone();
}

// A device in the file's place, /dev/null here through a link, is written as it is.
TEST_F(Program, WritesADeviceInTheFilesPlace) {
  fs::create_symlink("/dev/null", file);
  own(file);
  const Outcome r = runProgram(dir);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_symlink(file)) << "the link was replaced";
  expectTheFileAlone();
}

// Ctrl-C at the terminal reaches the program however it was started there: from the shell,
// leading a process group of its own, or by a script, in the script's.
TEST_F(Program, StopsAtCtrlCTypedAtTheTerminalKeepingEveryCompleteLine) {
  const std::pair<const char *, Start> starts[] = {
      {"at a terminal", atTerminal},
      {"from a script at a terminal", fromScriptAtTerminal},
  };
  for (const auto &[what, start] : starts) {
    for (const int k : {1, 12}) {
      SCOPED_TRACE(std::string(what) + ", Ctrl-C before write " + std::to_string(k));
      makeOlderFile();
      Start how = start;
      how.typed = "\x03";
      how.fault = "FAILING_IO_ASK=" + std::to_string(k);
      expectStoppedBy(SIGINT, runProgram(dir, how), firstLines(k - 1));
    }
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
      expectWritten(r, olderAttributes());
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
