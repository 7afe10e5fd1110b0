// Turns a binary file into a C++ source that defines its bytes as a span, so assets (font,
// icon, firmware images) travel inside the executable on every platform without assembler tricks.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INPUT SYMBOL OUTPUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  out.reserve(bytes.size() * 5 + 256);
  out += "#include <cstddef>\n#include <span>\nnamespace peltagui::embedded {\nnamespace {\nalignas(16) const unsigned char data[] = {";
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += '\n';
    out += "0x";
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
    out += ',';
  }
  if (bytes.empty()) out += "0";
  out += "\n};\n}  // namespace\nextern const std::span<const unsigned char> ";
  out += argv[2];
  out += ";\nconst std::span<const unsigned char> ";
  out += argv[2];
  out += "{data, " + std::to_string(bytes.size()) + "};\n}  // namespace peltagui::embedded\n";
  std::ofstream o(argv[3], std::ios::binary);
  o << out;
  return o ? 0 : 1;
}
