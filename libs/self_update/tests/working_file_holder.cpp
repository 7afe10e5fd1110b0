// Another running instance: prepares its working file under the temporary root given as the first
// argument, prints the file's name and holds it until its standard input closes.
#include <cstdio>

#include "self_update/files.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto file = self_update::prepare_working_file(std::filesystem::path(argv[1]));
  if (!file) {
    std::printf("error %s\n", self_update::debug_string(file.error()).c_str());
    return 1;
  }
  std::printf("%s\n", file->path().filename().string().c_str());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
