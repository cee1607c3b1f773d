// The program as a process: how a test starts it, what a run returned, and the helpers
// that read what it left.
//
// When the tests run as root, the program runs as "nobody": root writes through permission
// bits, so a read-only file or directory would stop nothing. Each run is bounded in time: a
// program that has not ended within a few seconds is killed.

#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// For sigabbrev_np, which names the signals in the tests' names and messages.
#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 32)
#error "the tests need a newer glibc, with sigabbrev_np"
#endif

constexpr unsigned runTimeLimit = 5; // seconds

// How many descriptors a run may hold, as its limit on them allows.
enum class Descriptors : std::uint8_t { unlimited, forTheStreamsAndTheFile, forTheStreamsAlone };

// How the program is started; by default as a user would start it from a shell.
struct Start {
  std::vector<std::string> args{};
  std::optional<std::vector<std::string>> env{}; // the tests' own environment when unset
  std::string input{};
  bool inputNeverEnds = false; // standard input stays open, and nothing more comes
  bool inputClosed = false;    // no standard input at all, as after <&-
  bool errorClosed = false;    // no standard error, as after 2>&-
  // Each standard stream a terminal of its own, not a pipe. Nothing is ever typed on the
  // input one, which stays open.
  bool inputTerminal = false;
  bool outputTerminal = false;
  bool errorTerminal = false;
  // In a session of its own whose controlling terminal, /dev/tty, is the output one, where
  // Ctrl-C stops the foreground process group.
  bool controllingTerminal = false;
  // Run by a script, which waits for it: in the script's process group, which it does not
  // lead.
  bool fromScript = false;
  // Typed at the controlling terminal once the program asks, as failing_io's FAILING_IO_ASK
  // makes it ask on the input terminal.
  std::string typed{};
  // Once the program asks, Ctrl-Z typed at the controlling terminal, and the run, once
  // stopped, continued as the shell's fg continues it; then a key lets it go on.
  bool suspended = false;
  // Standard output on this path (/dev/null, or a regular file, whose bytes the outcome
  // then holds), or closed, in place of a pipe.
  std::string outputPath{};
  bool outputClosed = false;
  // Standard output a pipe whose reader has gone before the program starts.
  bool outputReaderGone = false;
  // Standard output a pipe that is full and does not block, which takes nothing the program
  // prints; the outcome holds what came after the bytes that filled it.
  bool outputFull = false;
  bool asTestsUser = false; // as the tests' own user, root too, and not as "nobody"
  mode_t umask = 022;
  bool removeDirFirst = false; // start it in a working directory that has been removed
  // The working directory mounted on itself read-only, or an empty /dev in place of the
  // system's, in a mount namespace of the run's own that no other process sees: only root
  // can make one, and not in a chroot whose / is no mount point.
  bool readOnlyMount = false;
  bool emptyDev = false;
  std::optional<rlim_t> fileSizeLimit{};     // the most any file may grow to: the soft limit
  std::optional<rlim_t> fileSizeHardLimit{}; // the hard one, when it is above the soft one
  // SIGXFSZ at its default, as a shell leaves it, ends the program at a write past the
  // limit; ignored, that write fails with EFBIG.
  sighandler_t fileSizeSignal = SIG_DFL;
  sighandler_t pipeSignal = SIG_DFL; // SIGPIPE as the caller leaves it
  // Signals the caller ignores, as nohup leaves SIGHUP, or a script its background job's
  // SIGINT and SIGQUIT; the others that stop a program are at their defaults.
  std::vector<int> ignoredSignals{};
  // No more descriptors than the three streams and the file need, as under ulimit -n 4,
  // beside any the runtime keeps for itself; or than the streams alone, none for the file.
  Descriptors descriptors = Descriptors::unlimited;
  // A setting for the preloaded failing_io library, which makes a write or the close fail,
  // or a signal come; empty, and it is not loaded.
  std::string failingIo{};
  unsigned timeLimit = runTimeLimit; // seconds, after which the run is ended
  // Started this many times at once in one directory, as a script starts runs in the
  // background and waits for them all. With failing_io's FAILING_IO_ASK, each waits before
  // that write until every one has asked, and then all go on together.
  int copies = 1;
};

struct Outcome {
  int status = -1;         // the exit status, or -1 when the program did not exit normally
  int signal = 0;          // the signal that ended it, if one did
  bool coreDumped = false; // and left a core, wherever the system puts one
  bool timedOut = false;   // ended by the alarm set for the time limit
  bool stopped = false;    // stopped, and then continued
  std::string out;
  std::string err;
  // Why the start asked for could not be made, and the program not run: the step that
  // failed, a colon, and why.
  std::string notStarted;
};

// As from an interactive shell: every standard stream a terminal, one of them controlling.
inline const Start atTerminal{.inputTerminal = true,
                              .outputTerminal = true,
                              .errorTerminal = true,
                              .controllingTerminal = true};
// As a script started from that shell runs it.
inline const Start fromScriptAtTerminal{.inputTerminal = true,
                                        .outputTerminal = true,
                                        .errorTerminal = true,
                                        .controllingTerminal = true,
                                        .fromScript = true};

// The signals that stop a program at their defaults: from a terminal (Ctrl-C, Ctrl-\, its
// hang-up) or from a service manager.
inline constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The user the program runs as: "nobody" for root, which the tests check is there, else
// whoever runs the tests.
uid_t runUid();
gid_t runGid();

// The step of a start that fails where no mount namespace can be made, and that a test
// skips for.
inline const std::string noMountNamespace = "a mount namespace";

// Runs the program in a working directory, its standard streams on pipes unless asked
// otherwise: a file-size limit does not apply to a pipe, so it cannot cut off what the
// program prints.
Outcome runProgram(const std::filesystem::path &work, const Start &how = {});

// The tests' own environment, and the same as sudo would leave it for another user.
std::vector<std::string> ownEnvironment();
std::vector<std::string> withSudoUser();

// A mode or umask as a failure message shows it, and a file's bytes.
std::string octal(unsigned value);
std::string readFile(const std::filesystem::path &path);

// A new directory under TMPDIR, or /tmp.
std::filesystem::path makeTempDir();
