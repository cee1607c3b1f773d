// writeTriangle, run in this process on the program's own source.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// The entry point is renamed so that GoogleTest's main is the one that links.
#define main stlTriangleMain
#include "../main.cpp" // NOLINT(bugprone-suspicious-include): the program is one source file
#undef main

namespace {

using Vertex = std::vector<std::int32_t>;

// A fresh file for writeTriangle to write to, read back through a stream still open on
// it, and removed at once, so that nothing is left behind even when writeTriangle crashes.
class WriteTriangle : public testing::Test {
protected:
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("writer_test." + std::to_string(getpid()) + ".stl"))
                               .string();
  std::ofstream f{path};
  std::ifstream in{path, std::ios::binary};

  void SetUp() override { std::remove(path.c_str()); }

  std::string written() {
    f.close();
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Whether the stream's formatting is still that of a stream as it is first opened.
  [[nodiscard]] bool formatKept() const {
    const std::ofstream fresh;
    return f.flags() == fresh.flags() && f.width() == fresh.width() &&
           f.precision() == fresh.precision() && f.fill() == fresh.fill();
  }
};

// A row: a name, the three vertices, and the bytes writeTriangle must leave.
struct Row {
  const char *name;
  Vertex a, b, c;
  std::string expected;
};
std::ostream &operator<<(std::ostream &os, const Row &row) { return os << row.name; }
std::string rowName(const testing::TestParamInfo<Row> &row) { return row.param.name; }

// The vertices are the caller's own, open to change, so that a row can see they were not.
class WritesOneFacetBlock : public WriteTriangle, public testing::WithParamInterface<Row> {};
TEST_P(WritesOneFacetBlock, LeavingTheVerticesAndTheStreamsFormatting) {
  const Row &row = GetParam();
  Vertex a = row.a, b = row.b, c = row.c;
  EXPECT_NO_THROW(writeTriangle(f, a, b, c));
  EXPECT_EQ(written(), row.expected);
  EXPECT_TRUE(formatKept()) << "the stream's formatting changed";
  EXPECT_EQ(a, row.a) << "the caller's first vertex changed";
  EXPECT_EQ(b, row.b) << "the caller's second vertex changed";
  EXPECT_EQ(c, row.c) << "the caller's third vertex changed";
}
const Row blocks[] = {
    {"OfZeroAndPositiveComponents",
     {0, 0, 20},
     {10, 0, 20},
     {0, 0, 30},
     "facet\n"
     "vertex 0 0 20\n"
     "vertex 10 0 20\n"
     "vertex 0 0 30\n"
     "endfacet\n"},
    {"OfNegativeComponentsDownToTheSmallest",
     {-1, 0, -20},
     {-2147483647 - 1, 2147483647, -300},
     {7, -8, 9},
     "facet\n"
     "vertex -1 0 -20\n"
     "vertex -2147483648 2147483647 -300\n"
     "vertex 7 -8 9\n"
     "endfacet\n"},
    {"IgnoringComponentsPastTheThird",
     {1, 2, 3, 4},
     {5, 6, 7, 8, 9},
     {0, 0, 0, 0, 0, 0},
     "facet\n"
     "vertex 1 2 3\n"
     "vertex 5 6 7\n"
     "vertex 0 0 0\n"
     "endfacet\n"},
};
INSTANTIATE_TEST_SUITE_P(WriteTriangle, WritesOneFacetBlock, testing::ValuesIn(blocks), rowName);

// A caller may write one block after another to the same stream.
TEST_F(WriteTriangle, CalledAgainWritesTheSameBlockAgain) {
  Vertex a{10, 0, 20}, b{-10, 11, 20}, c{0, 0, 30};
  const std::string block = "facet\n"
                            "vertex 10 0 20\n"
                            "vertex -10 11 20\n"
                            "vertex 0 0 30\n"
                            "endfacet\n";
  writeTriangle(f, a, b, c);
  writeTriangle(f, a, b, c);
  EXPECT_EQ(written(), block + block);
  EXPECT_TRUE(formatKept()) << "the stream's formatting changed";
}

// The component that is missing is fetched, and throws, only once all before it is written.
class ThrowsOutOfRangeAtAShortVertex : public WriteTriangle,
                                       public testing::WithParamInterface<Row> {};
TEST_P(ThrowsOutOfRangeAtAShortVertex, AfterWhatCameBeforeIt) {
  const Row &row = GetParam();
  Vertex a = row.a, b = row.b, c = row.c;
  EXPECT_THROW(writeTriangle(f, a, b, c), std::out_of_range);
  EXPECT_EQ(written(), row.expected);
}
const Row shortVertices[] = {
    {"AnEmptyFirstVertex", {}, {1, 2, 3}, {4, 5, 6}, "facet\nvertex "},
    {"AFirstVertexOfOneComponent", {1}, {1, 2, 3}, {4, 5, 6}, "facet\nvertex 1 "},
    {"AFirstVertexOfTwoComponents", {1, 2}, {1, 2, 3}, {4, 5, 6}, "facet\nvertex 1 2 "},
    {"AnEmptySecondVertex", {1, 2, 3}, {}, {6, 7, 8}, "facet\nvertex 1 2 3\nvertex "},
    {"ASecondVertexOfOneComponent", {1, 2, 3}, {4}, {6, 7, 8}, "facet\nvertex 1 2 3\nvertex 4 "},
    {"ASecondVertexOfTwoComponents",
     {1, 2, 3},
     {4, 5},
     {6, 7, 8},
     "facet\nvertex 1 2 3\nvertex 4 5 "},
    {"AnEmptyThirdVertex", {1, 2, 3}, {4, 5, 6}, {}, "facet\nvertex 1 2 3\nvertex 4 5 6\nvertex "},
    {"AThirdVertexOfOneComponent",
     {1, 2, 3},
     {4, 5, 6},
     {7},
     "facet\nvertex 1 2 3\nvertex 4 5 6\nvertex 7 "},
    {"AThirdVertexOfTwoComponents",
     {1, 2, 3},
     {4, 5, 6},
     {7, 8},
     "facet\nvertex 1 2 3\nvertex 4 5 6\nvertex 7 8 "},
};
INSTANTIATE_TEST_SUITE_P(WriteTriangle, ThrowsOutOfRangeAtAShortVertex,
                         testing::ValuesIn(shortVertices), rowName);

} // namespace
