// Says which build it is. With the argument "wait" it then stays running until its standard input
// closes, like an instance whose executable gets replaced while it runs.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  std::printf("%s\n", PROBE_TEXT);
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "wait") == 0) {
    while (std::getchar() != EOF) {
    }
    std::printf("%s\n", PROBE_TEXT);
  }
  return 0;
}
