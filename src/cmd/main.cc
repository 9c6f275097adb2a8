#include <cstdio>
#include <cstring>

#include "buildinfo.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("tarnwick-cli version %s\n", buildinfo::kVersion);
    return 0;
  }
  return 0;
}
