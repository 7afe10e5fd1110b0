/*
 * Switches the three standard streams to binary mode, so the C run-time translates no line ends.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

#include "standard_streams.hpp"

namespace peltagui::cli {

void use_binary_standard_streams() {
  for (std::FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
}

}  // namespace peltagui::cli
