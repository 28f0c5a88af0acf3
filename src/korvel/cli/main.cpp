#include "korvel/cli/main.hpp"

#include <cstdio>

namespace korvel::cli {

int real_main(int argc, char** argv) {
  std::puts("korvel");
  return 0;
}

}  // namespace korvel::cli
