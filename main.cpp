// stl-triangle: writes a solid of two triangular facets to "myFileOut.stl".
//
// Every line ends with std::endl, so each complete line reaches the file at once.
// Since C++17 the operands of a << chain are evaluated left to right: a vertex line
// is written up to the component whose bounds-checked fetch fails, and no further.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

// The vertices are taken by value, so the writer can never change the caller's.
void writeTriangle(std::ofstream &f, std::vector<std::int32_t> a, std::vector<std::int32_t> b,
                   std::vector<std::int32_t> c) {
  f << "facet" << std::endl;
  f << "vertex " << a.at(0) << " " << a.at(1) << " " << a.at(2) << std::endl;
  f << "vertex " << b.at(0) << " " << b.at(1) << " " << b.at(2) << std::endl;
  f << "vertex " << c.at(0) << " " << c.at(1) << " " << c.at(2) << std::endl;
  f << "endfacet" << std::endl;
}

int main() {
  std::ofstream fileOut;
  fileOut.open("myFileOut.stl");
  if (!fileOut.is_open()) {
    std::cout << "Sorry I could not open the output file." << std::endl;
    std::exit(1);
  }

  std::vector<std::int32_t> p1{0, 0, 0};
  std::vector<std::int32_t> p2{10, 0, 0};
  std::vector<std::int32_t> p3{0, 0, 10};

  fileOut << "solid myTriangle" << std::endl;
  fileOut << "facet" << std::endl;
  fileOut << "vertex " << p1.at(0) << " " << p1.at(1) << " " << p1.at(2) << std::endl;
  fileOut << "vertex " << p2.at(0) << " " << p2.at(1) << " " << p2.at(2) << std::endl;
  fileOut << "vertex " << p3.at(0) << " " << p3.at(1) << " " << p3.at(2) << std::endl;
  fileOut << "endfacet" << std::endl;

  // The second facet is the first one moved 20 units along z.
  p1.at(2) += 20;
  p2.at(2) += 20;
  p3.at(2) += 20;
  writeTriangle(fileOut, p1, p2, p3);

  fileOut << "endsolid myTriangle" << std::endl;
  fileOut.close();

  // A failed write (a full disk, say) or a failed close leaves a cut-off file: say so.
  if (fileOut.fail()) {
    std::cout << "Sorry I could not write the output file." << std::endl;
    return 1;
  }
  return 0;
}
