// pavoli-pack PAGE_FOLDER OUT.cpp: packs the page build into the asset table.
#include "build/page_packer.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pavoli-pack PAGE_FOLDER OUT.cpp\n";
    return 2;
  }
  try {
    // The whole table is built before the output is opened, so a packing failure leaves an
    // existing file untouched.
    const std::string source = shell::pack::emit_table(shell::pack::pack_folder(argv[1]));
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << source;
    // Flushing brings out buffered write errors, and also catches a failed open.
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "pavoli-pack: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
