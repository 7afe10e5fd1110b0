// Other programs that read and write Intel HEX: srec_cat/srec_cmp and the Python intelhex module.
// Every file is read, written back, and the written file must be accepted by them and hold the
// same data (plus 0xFF where the writer filled short holes inside a line).

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binary_parser/hex_parser.hpp"
#include "test_support.hpp"
#include "testdata.hpp"

namespace binary_parser {
namespace {

namespace fs = std::filesystem;
using testing::quote;
using testing::run_command;

const fs::path dump_script = fs::path(PELTAGUI_SOURCE_DIR) / "libs/binary_parser/tests/intelhex_dump.py";
const fs::path testdata_hex = fs::path(PELTAGUI_TESTDATA_DIR) / "hex";

// The static local runs the command once per process and keeps the answer for later tests. A
// failed start counts as not present, like any other nonzero exit code.
bool have_srecord() {
  static const bool present = run_command("srec_cat -version").exit_code == 0;
  return present;
}
// The interpreter is named by its full path, the same one intelhex_view uses, so the module found
// here is the one that later runs whatever PATH says.
bool have_intelhex() {
  static const bool present = run_command("/usr/bin/python3 -c 'import intelhex'").exit_code == 0;
  return present;
}

// What the intelhex module reads from a file.
struct PeerView {
  std::string start;  // "none", "XXXXXXXX" or "CS:IP"
  ByteMap data;
};

// A refusal is recorded as a test failure here and also returned as nullopt, so callers must check
// the result before they use it.
std::optional<PeerView> intelhex_view(const fs::path& file) {
  const auto result = run_command("/usr/bin/python3 " + quote(dump_script) + " " + quote(file));
  if (result.exit_code != 0) {
    ADD_FAILURE() << "intelhex refused " << file << ":\n" << result.output;
    return std::nullopt;
  }
  PeerView view;
  std::istringstream in(result.output);
  // The first word of the output is a label and is dropped; the second is the start address text.
  std::string word;
  in >> word >> view.start;
  // The rest is pairs of a hex address and a string of hex digits. "08000000 0A0B" stores 0x0A at
  // 0x08000000 and 0x0B at 0x08000001. The loop ends at the first incomplete pair.
  for (std::string address, hex; in >> address >> hex;) {
    auto at = static_cast<std::uint32_t>(std::stoul(address, nullptr, 16));
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2, ++at) {
      view.data[at] = static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
    }
  }
  return view;
}

// The four bytes are printed in stored order to match the peer's text: 08 00 01 45 becomes
// "08000145". The comparison is between strings, so case and leading zeros matter.
std::string start_text(const HexImage& image) {
  const auto& start = image.start_linear_address();
  if (!start) return "none";
  return fmt::format("{:02X}{:02X}{:02X}{:02X}", (*start)[0], (*start)[1], (*start)[2], (*start)[3]);
}

// Reads `original`, writes it back and checks the written file against the peers.
void check_round_trip(const fs::path& original, const testing::TempDir& dir) {
  // The ASSERTs below leave only this function, so a caller that loops over files goes on to the
  // next one. The trace names the file a failure belongs to.
  SCOPED_TRACE(original.filename().string());
  const auto image = parse_hex_file(original);
  ASSERT_TRUE(image.has_value()) << fmt::format("{}", image.error());

  // Both read the original alike.
  const auto original_view = intelhex_view(original);
  ASSERT_TRUE(original_view.has_value());
  // Reading is compared before anything is written, so a difference found later points to the
  // writer.
  EXPECT_EQ(image->data(), original_view->data);
  EXPECT_EQ(start_text(*image), original_view->start);

  // The original's name is part of the new one, so files checked in the same directory do not
  // overwrite each other's output. The converted file below has a fixed name and is replaced on
  // each call.
  const fs::path written = dir / ("written_" + original.filename().string());
  const auto saved = image->save_hex(written);
  ASSERT_TRUE(saved.has_value()) << fmt::format("{}", saved.error());

  // Only the exit code matters here: it tells whether srec_cat accepts the syntax and checksums of
  // the written file.
  const auto converted = run_command("srec_cat " + quote(written) + " -intel -o " + quote(dir / "converted.hex") + " -intel");
  EXPECT_EQ(converted.exit_code, 0) << "srec_cat refused the written file:\n" << converted.output;

  // The written file equals the original with its holes filled by 0xFF wherever the written file
  // holds a byte; the start address must match too.
  const auto compared = run_command("srec_cmp " + quote(written) + " -intel " + quote(original) + " -intel -fill 0xFF -within " +
                                    quote(written) + " -intel");
  EXPECT_EQ(compared.exit_code, 0) << "srec_cmp found differences:\n" << compared.output;

  const auto written_view = intelhex_view(written);
  ASSERT_TRUE(written_view.has_value());
  // The written file is read by this parser and by the peer, so an error shared by this writer and
  // parser would still show up against the peer's view.
  const auto reread = parse_hex_file(written);
  ASSERT_TRUE(reread.has_value()) << fmt::format("{}", reread.error());
  EXPECT_EQ(reread->data(), written_view->data);
  EXPECT_EQ(written_view->start, original_view->start);
  // Nothing lost, nothing changed, and what was added is fill.
  EXPECT_EQ(reread->sub_image(0, 0xFFFFFFFF).size(), reread->data().size());
  // The two maps cannot simply be compared for equality, because the writer may add fill. This
  // loop shows that each original byte survived; the next one shows that each extra address holds
  // 0xFF.
  for (const auto& [address, byte] : image->data()) {
    const auto it = reread->data().find(address);
    ASSERT_NE(it, reread->data().end()) << "lost address " << address;
    ASSERT_EQ(it->second, byte) << "changed address " << address;
  }
  for (const auto& [address, byte] : reread->data()) {
    if (!image->data().contains(address)) {
      ASSERT_EQ(byte, 0xFF) << "invented address " << address;
    }
  }
}

class HexPeers : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, and GeneratedImages inherits this, so
  // neither suite fails on a machine without the tools.
  void SetUp() override {
    if (!have_srecord()) GTEST_SKIP() << "srec_cat/srec_cmp not installed (package srecord)";
    if (!have_intelhex()) GTEST_SKIP() << "/usr/bin/python3 has no intelhex module (package python3-intelhex)";
  }
  testing::TempDir dir_;
};

TEST_F(HexPeers, EveryThirdPartyFileRoundTripsOrIsRefusedForSegmentRecords) {
  PELTAGUI_SKIP_WITHOUT_TESTDATA(testdata_hex);
  // The count guards against passing without having checked anything, as would happen with a
  // directory that holds no .hex file.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(testdata_hex)) {
    if (entry.path().extension() != ".hex") continue;
    ++files;
    const auto image = parse_hex_file(entry.path());
    if (image.has_value()) {
      check_round_trip(entry.path(), dir_);
      continue;
    }
    // Segment records (types 02/03) are refused; the same data in linear form reads as the
    // peer reads the original.
    SCOPED_TRACE(entry.path().filename().string());
    // A refusal counts as correct only with one of these two messages; a file rejected for another
    // reason fails the test.
    EXPECT_THAT(image.error().message, ::testing::AnyOf(::testing::HasSubstr("Extended segment not supported yet"),
                                                        ::testing::HasSubstr("Start segment not supported yet")));
    const fs::path linear = dir_ / ("linear_" + entry.path().filename().string());
    const auto converted = run_command("srec_cat " + quote(entry.path()) + " -intel -o " + quote(linear) + " -intel");
    ASSERT_EQ(converted.exit_code, 0) << converted.output;
    const auto linear_image = parse_hex_file(linear);
    ASSERT_TRUE(linear_image.has_value()) << fmt::format("{}", linear_image.error());
    // The peer reads the original with its segment records, not the converted file, so the
    // comparison also covers the conversion by srec_cat.
    const auto peer = intelhex_view(entry.path());
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(linear_image->data(), peer->data);
    // The linear copy then takes the same full round trip as a file that was accepted directly.
    check_round_trip(linear, dir_);
  }
  EXPECT_GT(files, 0u);
}

struct Generated {
  const char* name;
  std::string generators;  // srec_cat input generators
  int block_size;          // data bytes per record
  // The default lets a case leave out the start address, and then no such option is passed to
  // srec_cat.
  std::optional<std::uint32_t> start = std::nullopt;
};

class GeneratedImages : public HexPeers, public ::testing::WithParamInterface<Generated> {};

TEST_P(GeneratedImages, RoundTripThroughPeers) {
  const auto& c = GetParam();
  // The name serves both as the file name and as the suffix of the test name, so it must be unique
  // and hold only letters, digits or underscores.
  const fs::path original = dir_ / (std::string(c.name) + ".hex");
  std::string command = "srec_cat " + c.generators;
  // The options are put together in order. StartAddressOnly gives "-generate 0x08000000 0x08000800
  // -random -execution-start-address=0x08000145", then the output file with "-intel -obs=16".
  if (c.start) command += fmt::format(" -execution-start-address=0x{:08X}", *c.start);
  command += " -o " + quote(original) + fmt::format(" -intel -obs={}", c.block_size);
  const auto made = run_command(command);
  ASSERT_EQ(made.exit_code, 0) << command << "\n" << made.output;
  check_round_trip(original, dir_);
}

// Generator ranges leave out their end, so 0x08000240 0x08000241 is a single byte, here a stored
// 0xFF that must not be confused with fill. RandomWithGaps has holes of 5 and 64 bytes, one
// shorter and one longer than its 16-byte lines. GapsAcrossSegments has data running over 64 KiB
// boundaries, with one byte on each side at 0x0004FFFF. LongestLines uses 255, the most that the
// one-byte length field of a record can state.
INSTANTIATE_TEST_SUITE_P(
    Srecord, GeneratedImages,
    ::testing::Values(
        Generated{"RandomContiguous", "-generate 0x08000000 0x08004000 -random", 32},
        Generated{"RandomWithGaps",
                  "-generate 0x08000000 0x08000100 -random -generate 0x08000105 0x08000200 -random "
                  "-generate 0x08000240 0x08000241 -constant 0xFF -generate 0x08001000 0x08001013 -random",
                  16},
        Generated{"SeveralSegmentsWithStart", "-generate 0x0800F000 0x08031003 -random", 32, 0x08000145},
        Generated{"GapsAcrossSegments",
                  "-generate 0x0000FFF8 0x00010008 -random -generate 0x00030000 0x00030001 -random "
                  "-generate 0x0004FFFF 0x00050001 -random -generate 0x10001000 0x10001010 -random",
                  32},
        Generated{"LongestLines", "-generate 0x20000000 0x20002000 -random -generate 0x20002010 0x20002020 -random",
                  255, 0x20000001},
        Generated{"StartAddressOnly", "-generate 0x08000000 0x08000800 -random", 16, 0x08000145}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace binary_parser
