# shellcheck shell=bash
# Helpers that more than one script of .ci/ needs; sourced, not run, after set -euo pipefail.

# Bash ignores set -e in a command substitution unless told to keep it, and inside any
# function called in an if or on the left of || or &&; the first is mended here for every
# script that sources this file, the second by statusOf.
set -euo pipefail
shopt -s inherit_errexit

# Runs a command, a shell function too, with set -e holding inside it, and sets status to
# how it ended. It must be called as a command of its own, never in an if or beside || or
# &&, where bash would ignore set -e in it after all.
statusOf() {
  set +e
  (
    set -e
    "$@"
  )
  status=$?
  set -e
}

# A directory of the script's own, removed as it ends.
scratch=$(mktemp -d)
trap 'rm -rf --one-file-system "$scratch"' EXIT

# The tree's files, as a clone would have them, and those not yet added that git does not
# ignore; NUL-terminated.
treeFiles() { git ls-files -z --cached --others --exclude-standard; }

# A copy of the tree's files into the directory $1 (made if missing), with the time they
# were copied.
copyTree() {
  mkdir -p "$1"
  treeFiles | tar --null -T - -cf - | tar -C "$1" -mxf -
}

# The checks of a gate: each is run by check, which reports a failing one and goes on, so
# that a gate tells every failure at once; the gate ends by finish, which fails if any did.
#   check DESCRIPTION COMMAND...
failedChecks=()
check() {
  local status
  echo "-- $1"
  statusOf "${@:2}"
  if ((status != 0)); then
    echo "FAILED: $1 (status $status)" >&2
    failedChecks+=("$1")
  fi
}
# Ends with the list of what failed, so that the last lines of a long log say it.
finish() {
  if ((${#failedChecks[@]})); then
    echo "the checks that failed, ${#failedChecks[@]}:" >&2
    printf "  %s\n" "${failedChecks[@]}" >&2
    return 1
  fi
}

# The build of a CMake preset, in build-PRESET, made or brought up to date; only its
# failure is shown.
presetBuilt() {
  mkdir -p "build-$1"
  (
    flock 9
    if [[ ! -f build-$1/CMakeCache.txt ]]; then quietly cmake --preset "$1"; fi
    quietly cmake --build --preset "$1"
  ) 9>"build-$1/lock"
}

# The Debian package of the tree as it stands, without its tests, in build-package/, which
# CTest builds before any gate that reads it (see .ci/CMakeLists.txt): under umask 077, in
# a time zone and a locale that reprotest does not vary, so that the package gate can
# compare it with reprotest's builds; the build's log, build.log, beside it.
packageDir=$PWD/build-package
packageBuilt() {
  local locale
  locale=$(bash .ci/locales list | sed -n 2p)
  rm -rf "$packageDir"
  copyTree "$packageDir/stl-triangle"
  (cd "$packageDir/stl-triangle" && umask 077 && env TZ=XYZ-3 LC_ALL="$locale" LANG="$locale" \
    DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b --no-sign -Pnocheck) >"$packageDir/build.log" 2>&1 ||
    { cat "$packageDir/build.log" >&2 && return 1; }
}
# lintian, failing on any error or warning; in the script's own directory for temporary
# files, since it leaves its caches behind in TMPDIR.
lintianPasses() { TMPDIR=$scratch lintian --fail-on error,warning "$@"; }
# The package's own .deb, not its debug symbols', in the directory $1.
mainDeb() { printf '%s\n' "$1"/*.deb | grep -v -- -dbgsym_; }

# The source package of a copy of the tree, made once in $STL_TRIANGLE_TARBALLS/source,
# which the roots of a run share, or else in the directory $1; prints its .dsc. The
# .changes, written last, tells a whole one.
sourcePackage() {
  local dir=${STL_TRIANGLE_TARBALLS:-$1}/source version
  version=$(dpkg-parsechangelog -SVersion)
  mkdir -p "$dir"
  (
    flock 9
    if [[ ! -f $dir/stl-triangle_${version}_source.changes ]]; then
      rm -rf "$dir/stl-triangle"
      copyTree "$dir/stl-triangle"
      (cd "$dir/stl-triangle" && quietly dpkg-buildpackage -S --no-sign)
    fi
  ) 9>"$dir/lock"
  echo "$dir/stl-triangle_$version.dsc"
}

# A minimal root of a Debian release and architecture, as a tarball that sbuild, piuparts,
# autopkgtest and the fresh roots all start from, made once in the directory
# $STL_TRIANGLE_TARBALLS, or else in the one given, and then reused. Its apt lists are
# kept, so that its first apt-get install needs no update; apt in it ignores the Release
# files' Valid-Until dates, which a mirror's testing can be past; and dpkg in it writes
# without syncing each file, as in Debian's container images: a root lives for one run,
# and nothing in it need outlast a crash.
#   baseTarball SUITE ARCH DIR [SUITES]   prints the tarball's path
# SUITES, a comma-separated list, are the mirror's suites it takes its packages from, in
# place of the release with its updates and security updates; they make a tarball of its
# own.
baseTarball() {
  local tarballs=${STL_TRIANGLE_TARBALLS:-$3} suite sources=()
  local name=$1-$2${4:+-from-${4//,/+}}
  for suite in ${4:+${4//,/ }}; do sources+=("deb http://deb.debian.org/debian $suite main"); done
  local tarball=$tarballs/$name.tar.gz
  # Made once, by whichever of the runs beside each other asks first.
  (
    flock 9
    if [[ ! -f $tarball ]]; then
      # Made under another name, so that one cut short, or that mmdebstrap failed to
      # finish, is never taken for whole; a failure ends the subshell before the mv.
      rm -f "$tarballs/$name.part.tar.gz"
      quietly mmdebstrap --variant=minbase --skip=cleanup/apt/lists --architectures="$2" \
        --aptopt='Acquire::Check-Valid-Until "false"' --dpkgopt=force-unsafe-io "$1" \
        "$tarballs/$name.part.tar.gz" "${sources[@]}" >&2
      mv "$tarballs/$name.part.tar.gz" "$tarball"
    fi
  ) 9>"$tarball.lock"
  echo "$tarball"
}

# The instructions that callgrind counts in one run of a program, started in the current
# directory, whose own output is thrown away. Unlike a time, the count is the same at
# every run, whatever else the machine is doing.
instructions() {
  local out count status
  out=$(mktemp)
  statusOf valgrind -q --tool=callgrind --callgrind-out-file="$out" "$1" >/dev/null
  count=$(sed -n 's/^summary: //p' "$out")
  rm -f "$out"
  if ((status != 0)) || [[ ! $count =~ ^[0-9]+$ ]]; then
    echo "callgrind counted no instructions of $1: valgrind ended with status $status" >&2
    return 1
  fi
  echo "$count"
}

# Runs a command with its output kept aside, and shows it only when the command fails.
quietly() {
  local log status
  log=$(mktemp)
  statusOf "$@" >"$log" 2>&1
  if ((status != 0)); then
    cat "$log" >&2
    echo "failed, with status $status: $*" >&2
  fi
  rm -f "$log"
  return "$status"
}

# qemu-user's handlers for the foreign architectures named, registered under this
# project's own names from qemu-user-static's descriptions of them, and binfmt_misc mounted
# where it is not; CTest runs it before the cross builds and unregisterEmulators after
# them (see .ci/CMakeLists.txt). O: the kernel opens the program for qemu, which then needs
# no path to it (the tests start the program from a descriptor closed on exec); P: argv[0]
# is kept; F: qemu is opened now, from this machine, and need not be in the root.
binfmt=/proc/sys/fs/binfmt_misc
emulators=/run/stl-triangle-ci
registerEmulators() {
  local arch qemu spec magic mask
  mkdir -p "$emulators"
  if ! mountpoint -q "$binfmt"; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
    touch "$emulators/mounted"
  fi
  for arch; do
    case $arch in
      armhf | armel) qemu=arm ;;
      arm64) qemu=aarch64 ;;
      ppc64el) qemu=ppc64le ;;
      *) qemu=$arch ;;
    esac
    spec=/usr/share/binfmts/qemu-$qemu
    [[ -r $spec ]] || { echo "no $spec: install qemu-user-static" >&2 && return 1; }
    magic=$(awk '$1 == "magic" { print $2 }' "$spec")
    mask=$(awk '$1 == "mask" { print $2 }' "$spec")
    if [[ ! -e $binfmt/stl-triangle-ci-$arch ]]; then
      printf ':stl-triangle-ci-%s:M::%s:%s:/usr/libexec/qemu-binfmt/%s-binfmt-P:OPF\n' \
        "$arch" "$magic" "$mask" "$qemu" >"$binfmt/register"
    fi
  done
}
unregisterEmulators() {
  local handler
  for handler in "$binfmt"/stl-triangle-ci-*; do
    if [[ -e $handler ]]; then echo -1 >"$handler"; fi
  done
  if [[ -e $emulators/mounted ]]; then
    umount "$binfmt"
    rm "$emulators/mounted"
  fi
}

# The headers any fault of tests/faults.txt may need, which each copy of main.cpp that
# holds one includes first.
faultHeaders=(cerrno csignal cstdio fcntl.h filesystem locale string sys/file.h sys/resource.h
  sys/stat.h unistd.h)

# Plants the faults of the table $1, as tests/faults.txt gives them, in copies of main.cpp,
# $2/fault-N.cpp, and their names in $2/names.txt, one a line; prints each fault that
# main.cpp no longer holds the text of, and fails if any.
plantAll() {
  local prelude
  prelude=$(printf '#include <%s>\n' "${faultHeaders[@]}")
  awk -v out="$2" -v prelude="$prelude" '
    function flush() { if (olds) { edits[++n] = old; repl[n] = new }; old = new = ""; olds = news = 0 }
    function plant(  i, text, at, result) {
      flush()
      if (name == "") return
      text = source
      for (i = 1; i <= n; i++) {
        result = ""
        if (index(text, edits[i]) == 0) {
          printf "\"%s\": main.cpp has no\n%s\n", name, edits[i]
          stale = 1; name = ""; n = 0; return
        }
        while ((at = index(text, edits[i])) > 0) {
          result = result substr(text, 1, at - 1) repl[i]
          text = substr(text, at + length(edits[i]))
        }
        text = result text
      }
      file = out "/fault-" count ".cpp"
      printf "%s\n%s", prelude, text > file
      close(file)
      print name > (out "/names.txt")
      count++; name = ""; n = 0
    }
    BEGIN { count = 0 }
    FNR == NR { source = source $0 "\n"; next }
    /^== / { plant(); name = substr($0, 4); mark = ""; next }
    /^(#|$)/ { plant(); next }
    /^[-+]( |$)/ {
      if (name == "") { printf "tests/faults.txt:%d: an edit outside a fault\n", FNR; stale = 1; next }
      text = substr($0, 3)
      if ($0 ~ /^-/) {
        if (mark == "+") flush()
        old = olds++ ? old "\n" text : text
      } else new = news++ ? new "\n" text : text
      mark = substr($0, 1, 1); next
    }
    { printf "tests/faults.txt:%d: neither a fault, an edit nor a comment\n", FNR; stale = 1 }
    END { plant(); exit stale }' main.cpp "$1"
}

# Runs a command in the root unpacked at $1, with the root's own /proc and a /dev/pts of
# its own for the tests' pseudo-terminals, in a private namespace that ends with the run,
# so that nothing stays mounted and nothing of the machine's own is mounted into it; its
# / is bound on itself, a mount point, as in a container, so that the tests can make their
# mounts there. Under the personality the array personality names, if any (linux32).
#   inRoot ROOT COMMAND...
personality=()
inRoot() {
  local jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-}
  [[ -n $jobs ]] || jobs=$(nproc)
  # shellcheck disable=SC2016 # the inner sh expands $0 and $@
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
    "${personality[@]}" unshare --mount --pid --fork --mount-proc="$1/proc" \
    sh -c 'mount --rbind "$0" "$0" && mount -t devpts -o newinstance,ptmxmode=0666 devpts "$0/dev/pts" &&
      exec chroot "$0" "$@"' "$@"
}

# The tests that qemu-user itself cannot pass, by name: those that stop the program by
# SIGQUIT, which qemu reports on standard error, and those that start it with standard
# input closed, which qemu does not run as a kernel does.
# shellcheck disable=SC2034 # read by the scripts that source this file, as are the others
qemuExcluded='BySIGQUIT|WithStandardInput(AndOutput)?Closed'
# The tests a run as root may skip: those that need a mount namespace where the root, a
# chroot whose / is no mount point, cannot make one; the block device's, where the root is
# a user namespace's, which may attach no loop device; the default ACL's, where TMPDIR
# allows none. A run as another user may skip those that need root too.
noMount='Program/ReportsAnOpenThatFails[.]AndChangesNothing/(.*ReadOnlyFileSystem|.*NoDevNull)|Program/EveryWay[.]EndsTheSame/With[A-Za-z]*NoDevNull[A-Za-z]*_.*'
noLoop='Runs[.]WritesTheSolidAtTheStartOfABlockDeviceInTheFilesPlace'
# shellcheck disable=SC2034
noAcl='Runs[.]CreatesTheFileWithThePermissionsOfTheDirectorysDefaultAcl'
# shellcheck disable=SC2034
rootOnly="Runs[.]CreatesTheFileInASetGroupIdDirectoryWithItsGroup|$noMount|$noLoop"

# The tests of the warnings build, one name a line, less those the regular expression $1
# leaves out, as ctest lists them in JSON.
listedTests() {
  local filter=() listed
  if [[ -n $1 ]]; then filter=(-E "$1"); fi
  listed=$(ctest --test-dir build-warnings --show-only=json-v1 "${filter[@]}")
  python3 .ci/results --listed <<<"$listed"
}
# The test binary's JSON $1 records that its tests ran the program $2, which may hold what
# another lacks.
ranThe() {
  local ran
  ran=$(python3 .ci/results --property programUnderTest "$1")
  [[ $ran == "$2" ]] || { echo "the tests ran $ran, not $2" >&2 && return 1; }
}
# The results $1, CTest's JUnit XML or GoogleTest's JSON, show every test but those the
# regular expression $2 leaves out run once and passed, or skipped where the regular
# expression $3 allows it, and those that $4 names skipped, since they cannot be made where
# they ran; and no other test. Read by .ci/results.
passedEvery() {
  local listed ran name result failed=0
  local -A results=()
  listed=$(listedTests "$2")
  ran=$(python3 .ci/results "$1")
  while IFS=$'\t' read -r name result; do
    [[ -n $name ]] || continue
    [[ -z ${results[$name]+set} ]] || { echo "$1: $name ran twice" >&2 && failed=1; }
    results[$name]=$result
  done <<<"$ran"
  while IFS= read -r name; do
    result=${results[$name]:-did not run}
    unset 'results[$name]'
    if [[ -n ${4:-} && $name =~ ^($4)( |$) ]]; then
      [[ $result == Skipped ]] && continue
      result="$result, where it cannot be made and must skip"
    elif [[ $result == Passed || ($result == Skipped && $name =~ ^($3)( |$)) ]]; then
      continue
    fi
    echo "$1: $name: $result" >&2
    failed=1
  done <<<"$listed"
  for name in "${!results[@]}"; do echo "$1: $name ran, and is not listed" >&2 && failed=1; done
  return "$failed"
}
