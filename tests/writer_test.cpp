// writeTriangle, run in this process on the program's own source.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// The entry point is renamed so that GoogleTest's main is the one that links.
#define main stlTriangleMain
#include "../main.cpp" // NOLINT(bugprone-suspicious-include): the program is one source file
#undef main

namespace {

using Vertex = std::vector<std::int32_t>;

// What writeTriangle left in a fresh file, whether it threw std::out_of_range, and whether
// it left the stream's formatting as it found it.
struct Written {
  std::string bytes;
  bool outOfRange = false;
  bool formatKept = false;
};

// The vertices are the caller's own, open to change, so a test can see that they were not.
// Called more than once, writeTriangle writes to the same stream each time.
Written write(Vertex &a, Vertex &b, Vertex &c, int calls = 1) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("writer_test." + std::to_string(getpid()) + ".stl"))
                               .string();
  std::ofstream f(path);
  std::ifstream in(path, std::ios::binary);
  // Read back through the stream still open on it, so that nothing is left behind even when
  // writeTriangle crashes.
  std::remove(path.c_str());
  Written w;
  std::ofstream format; // a stream's formatting as it is first opened
  try {
    for (int i = 0; i < calls; ++i)
      writeTriangle(f, a, b, c);
  } catch (const std::out_of_range &) {
    w.outOfRange = true;
  }
  w.formatKept = f.flags() == format.flags() && f.width() == format.width() &&
                 f.precision() == format.precision() && f.fill() == format.fill();
  f.close();
  w.bytes.assign(std::istreambuf_iterator<char>(in), {});
  return w;
}

struct Case {
  const char *what;
  Vertex a, b, c;
  std::string expected;
};

TEST(WriteTriangle, WritesOneFacetBlockOfFiveLines) {
  const Case cases[] = {
      {"the second facet of the solid",
       {0, 0, 20},
       {10, 0, 20},
       {0, 0, 30},
       "facet\n"
       "vertex 0 0 20\n"
       "vertex 10 0 20\n"
       "vertex 0 0 30\n"
       "endfacet\n"},
      {"negative components, down to the smallest",
       {-1, 0, -20},
       {-2147483647 - 1, 2147483647, -300},
       {7, -8, 9},
       "facet\n"
       "vertex -1 0 -20\n"
       "vertex -2147483648 2147483647 -300\n"
       "vertex 7 -8 9\n"
       "endfacet\n"},
      {"components past the third are ignored",
       {1, 2, 3, 4},
       {5, 6, 7, 8, 9},
       {0, 0, 0, 0, 0, 0},
       "facet\n"
       "vertex 1 2 3\n"
       "vertex 5 6 7\n"
       "vertex 0 0 0\n"
       "endfacet\n"},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    Vertex a = t.a, b = t.b, c = t.c;
    const Written w = write(a, b, c);
    EXPECT_FALSE(w.outOfRange);
    EXPECT_EQ(w.bytes, t.expected);
    EXPECT_TRUE(w.formatKept) << "the stream's formatting changed";
    EXPECT_EQ(a, t.a) << "the caller's first vertex changed";
    EXPECT_EQ(b, t.b) << "the caller's second vertex changed";
    EXPECT_EQ(c, t.c) << "the caller's third vertex changed";
  }
}

// A caller may write one block after another to the same stream.
TEST(WriteTriangle, CalledAgainWritesTheSameBlockAgain) {
  Vertex a{10, 0, 20}, b{-10, 11, 20}, c{0, 0, 30};
  const std::string block = "facet\n"
                            "vertex 10 0 20\n"
                            "vertex -10 11 20\n"
                            "vertex 0 0 30\n"
                            "endfacet\n";
  const Written w = write(a, b, c, 2);
  EXPECT_FALSE(w.outOfRange);
  EXPECT_EQ(w.bytes, block + block);
  EXPECT_TRUE(w.formatKept) << "the stream's formatting changed";
}

TEST(WriteTriangle, ShortVertexThrowsOutOfRangeAfterWhatCameBeforeIt) {
  const Case cases[] = {
      {"empty first vertex", {}, {1, 2, 3}, {4, 5, 6}, "facet\nvertex "},
      {"first vertex of one component", {1}, {1, 2, 3}, {4, 5, 6}, "facet\nvertex 1 "},
      {"first vertex of two components", {1, 2}, {1, 2, 3}, {4, 5, 6}, "facet\nvertex 1 2 "},
      {"empty second vertex", {1, 2, 3}, {}, {6, 7, 8}, "facet\nvertex 1 2 3\nvertex "},
      {"second vertex of one component",
       {1, 2, 3},
       {4},
       {6, 7, 8},
       "facet\nvertex 1 2 3\nvertex 4 "},
      {"second vertex of two components",
       {1, 2, 3},
       {4, 5},
       {6, 7, 8},
       "facet\nvertex 1 2 3\nvertex 4 5 "},
      {"empty third vertex",
       {1, 2, 3},
       {4, 5, 6},
       {},
       "facet\nvertex 1 2 3\nvertex 4 5 6\nvertex "},
      {"third vertex of one component",
       {1, 2, 3},
       {4, 5, 6},
       {7},
       "facet\nvertex 1 2 3\nvertex 4 5 6\nvertex 7 "},
      {"third vertex of two components",
       {1, 2, 3},
       {4, 5, 6},
       {7, 8},
       "facet\nvertex 1 2 3\nvertex 4 5 6\nvertex 7 8 "},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    Vertex a = t.a, b = t.b, c = t.c;
    const Written w = write(a, b, c);
    EXPECT_TRUE(w.outOfRange) << "no std::out_of_range was thrown";
    EXPECT_EQ(w.bytes, t.expected);
  }
}

} // namespace
