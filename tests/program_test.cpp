// The program as a whole, run as a process in a fresh temporary directory.
//
// When the tests run as root, the program runs as "nobody": root writes through permission
// bits, so a read-only file or directory would stop nothing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
const std::string openFailure = "Sorry I could not open the output file.\n";
const std::string writeFailure = "Sorry I could not write the output file.\n";

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The user the program runs as: "nobody" for root, else whoever runs the tests.
uid_t runUid() { return geteuid() == 0 ? getpwnam("nobody")->pw_uid : geteuid(); }
gid_t runGid() { return geteuid() == 0 ? getpwnam("nobody")->pw_gid : getegid(); }

// How the program is started; by default as a user would start it from a shell.
struct Start {
  std::vector<std::string> args{};
  std::optional<std::vector<std::string>> env{}; // the tests' own environment when unset
  std::string input{};
  mode_t umask = 022;
  bool removeDirFirst = false; // start it in a working directory that has been removed
};

struct Outcome {
  int status = -1; // the exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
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

std::string describe(const Outcome &r) {
  return "status " + std::to_string(r.status) + ", stdout \"" + r.out + "\", stderr \"" + r.err +
         "\"";
}

// Everything under a directory: each path with its mode, and the bytes of each file.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(fs::symlink_status(dir)))
    return entries;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string &entry = entries[fs::relative(e.path(), dir).string()];
    entry = "mode " + std::to_string(st.st_mode) + ", size " + std::to_string(st.st_size);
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

class Program : public testing::Test {
protected:
  const fs::path dir = makeTempDir();
  const fs::path io = makeTempDir();
  const fs::path file = dir / "myFileOut.stl";

  void SetUp() override { own(dir); }

  void TearDown() override {
    // Directories a test made unwritable must be opened again before they can be removed.
    for (const fs::path &top : {dir, io}) {
      if (!fs::exists(top))
        continue;
      fs::permissions(top, fs::perms::owner_all, fs::perm_options::add);
      for (const auto &e : fs::recursive_directory_iterator(top))
        if (e.is_directory())
          fs::permissions(e, fs::perms::owner_all, fs::perm_options::add);
      fs::remove_all(top);
    }
  }

  // Runs the program in a working directory; what it was given and printed lives in io.
  Outcome runProgram(const fs::path &work, const Start &how = {}) {
    std::ofstream(io / "in", std::ios::binary) << how.input;

    std::vector<std::string> args{"stl-triangle"};
    args.insert(args.end(), how.args.begin(), how.args.end());
    std::vector<std::string> env = how.env.value_or(ownEnvironment());
    std::vector<char *> argv = cStrings(args);
    std::vector<char *> envp = cStrings(env);

    // Opened here, so that the program is found whatever "nobody" may reach.
    const int program = open(STL_TRIANGLE_PROGRAM, O_RDONLY | O_CLOEXEC);
    if (program < 0)
      ADD_FAILURE() << "cannot open " << STL_TRIANGLE_PROGRAM;
    const uid_t uid = runUid();
    const gid_t gid = runGid();

    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open((io / "in").c_str(), O_RDONLY);
      const int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
          chdir(work.c_str()) != 0 || (how.removeDirFirst && rmdir(work.c_str()) != 0) ||
          (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)))
        _exit(126);
      umask(how.umask);
      fexecve(program, argv.data(), envp.data());
      _exit(127);
    }
    close(program);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    Outcome r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = readFile(io / "out");
    r.err = readFile(io / "err");
    return r;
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
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
  }

  static mode_t mode(const fs::path &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  void expectWritten(const Outcome &r) {
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(file), expectedFile);
  }
};

TEST_F(Program, WritesTheSolidAndPrintsNothing) {
  ASSERT_EQ(expectedFile.size(), 151U);
  expectWritten(runProgram(dir));
  EXPECT_EQ(fs::directory_iterator(dir)->path(), file) << "the only entry is the output file";
}

TEST_F(Program, CreatesTheFileWithReadWriteForAllLessTheUmask) {
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {027, 0640}, {0, 0666}};
  for (const auto &[mask, expected] : cases) {
    SCOPED_TRACE("umask 0" + std::to_string(mask));
    fs::remove(file);
    Start how;
    how.umask = mask;
    expectWritten(runProgram(dir, how));
    EXPECT_EQ(mode(file), expected);
  }
}

TEST_F(Program, TruncatesAnExistingFileInPlaceKeepingItsPermissions) {
  makeFile(file, std::string(4096, 'x') + "\n", 0640);
  const ino_t before = inode(file);
  Start how;
  how.umask = 0; // a re-created file would come out 0666
  expectWritten(runProgram(dir, how));
  EXPECT_EQ(inode(file), before);
  EXPECT_EQ(mode(file), 0640U);
}

TEST_F(Program, TwoRunsLeaveIdenticalFiles) {
  expectWritten(runProgram(dir));
  const std::string first = readFile(file);
  expectWritten(runProgram(dir));
  EXPECT_EQ(readFile(file), first);
}

TEST_F(Program, IgnoresArgumentsEnvironmentAndStandardInput) {
  const std::pair<const char *, Start> cases[] = {
      {"help and version flags", {.args = {"--help", "--version"}}},
      {"another output file named", {.args = {"-o", "other.stl", "other.stl"}}},
      {"an empty environment", {.env = std::vector<std::string>{}}},
      {"a German locale",
       {.env = std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"}}},
      {"a solid on standard input", {.input = "solid other\nfacet\nvertex 1 2 3\n"}},
  };
  for (const auto &[what, how] : cases) {
    SCOPED_TRACE(what);
    expectWritten(runProgram(dir, how));
    EXPECT_FALSE(fs::exists(dir / "other.stl"));
  }
}

TEST_F(Program, ReportsAFileItCannotOpenAndChangesNothing) {
  const std::pair<const char *, void (*)(const fs::path &, Start &)> cases[] = {
      {"a directory of that name",
       [](const fs::path &work, Start &) {
         fs::create_directory(work / "myFileOut.stl");
         makeFile(work / "myFileOut.stl" / "inside", "kept\n", 0644);
       }},
      {"a directory that allows no new file",
       [](const fs::path &work, Start &) {
         makeFile(work / "other", "kept\n", 0644);
         fs::permissions(work, fs::perms(0555));
       }},
      {"an existing file that may not be written",
       [](const fs::path &work, Start &) { makeFile(work / "myFileOut.stl", "kept\n", 0444); }},
      {"a removed working directory",
       [](const fs::path &, Start &how) { how.removeDirFirst = true; }},
  };
  for (const auto &[what, setUp] : cases) {
    SCOPED_TRACE(what);
    const fs::path work = dir / what;
    fs::create_directory(work);
    own(work);
    Start how;
    setUp(work, how);
    const auto before = snapshot(work);
    const Outcome r = runProgram(work, how);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, openFailure);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(work), before);
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Program, ReportsAWriteThatFailsOnAFullDisk) {
  fs::create_symlink("/dev/full", file);
  own(file);
  const Outcome r = runProgram(dir);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.out, writeFailure);
  EXPECT_EQ(r.err, "");
}

} // namespace
