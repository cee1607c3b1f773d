// stl-triangle: writes a solid of two triangular facets to "myFileOut.stl".
//
// Every line ends with lineEnd, so each complete line reaches the file at once.
// Since C++17 the operands of a << chain are evaluated left to right: a vertex line
// is written up to the component whose bounds-checked fetch fails, and no further.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

// A standard stream the caller closed would give its descriptor to the output file, and a
// message for standard output would then land in the file. /dev/null takes its place or,
// where none can be opened (a root without /dev), a descriptor of / opened O_PATH, through
// which nothing can be written. Either takes one descriptor, so where even that one is past
// the limit on descriptors, so is the file's.
void fillClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0)
      open("/", O_PATH);
}

[[noreturn]] void reportWriteFailure() {
  std::cout << "Sorry I could not write the output file." << std::endl;
  std::exit(1);
}

// Ends a line and flushes it. A stream whose write failed, even in part, still holds the
// whole line, and any later flush, the close's too, would write it again after the bytes
// that did reach the file. So the run ends at once, by std::exit, which leaves the stream
// unflushed: the file keeps exactly the bytes that reached it.
std::ostream &lineEnd(std::ostream &f) {
  if (!(f << '\n').flush())
    reportWriteFailure();
  return f;
}

// The vertices are taken by value, so the writer can never change the caller's.
void writeTriangle(std::ofstream &f, std::vector<std::int32_t> a, std::vector<std::int32_t> b,
                   std::vector<std::int32_t> c) {
  f << "facet" << lineEnd;
  f << "vertex " << a.at(0) << " " << a.at(1) << " " << a.at(2) << lineEnd;
  f << "vertex " << b.at(0) << " " << b.at(1) << " " << b.at(2) << lineEnd;
  f << "vertex " << c.at(0) << " " << c.at(1) << " " << c.at(2) << lineEnd;
  f << "endfacet" << lineEnd;
}

int main() {
  fillClosedStandardStreams();
  std::ofstream fileOut;
  fileOut.open("myFileOut.stl");
  if (!fileOut.is_open()) {
    std::cout << "Sorry I could not open the output file." << std::endl;
    std::exit(1);
  }

  std::vector<std::int32_t> p1{0, 0, 0};
  std::vector<std::int32_t> p2{10, 0, 0};
  std::vector<std::int32_t> p3{0, 0, 10};

  fileOut << "solid myTriangle" << lineEnd;
  fileOut << "facet" << lineEnd;
  fileOut << "vertex " << p1.at(0) << " " << p1.at(1) << " " << p1.at(2) << lineEnd;
  fileOut << "vertex " << p2.at(0) << " " << p2.at(1) << " " << p2.at(2) << lineEnd;
  fileOut << "vertex " << p3.at(0) << " " << p3.at(1) << " " << p3.at(2) << lineEnd;
  fileOut << "endfacet" << lineEnd;

  // The second facet is the first one moved 20 units along z.
  p1.at(2) += 20;
  p2.at(2) += 20;
  p3.at(2) += 20;
  writeTriangle(fileOut, p1, p2, p3);

  fileOut << "endsolid myTriangle" << lineEnd;
  fileOut.close();
  if (fileOut.fail())
    reportWriteFailure();
  return 0;
}
