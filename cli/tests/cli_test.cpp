// The built binary, run as a user or a script runs it: arguments in, standard output, standard
// error and exit code out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"
#include "eds/eds.hpp"
#include "firmware/images.hpp"
#include "nlohmann/json.hpp"
#include "sim/canopen_node.hpp"
#include "sim/slcan_adapter_sim.hpp"
#include "sim/virtual_bus.hpp"
#include "process.hpp"
#include "test_platform.hpp"
#include "testdata.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using Outcome = peltagui::test::ProgramOutcome;
using peltagui::test::run_program;

// Each call is a new process, so the simulated devices behind "-a sim" start afresh and nothing
// one call writes to them is seen by the next.
Outcome cli(const std::vector<std::string>& args, const std::string& input = {}) {
  return run_program(PELTAGUI_CLI_PATH, args, input);
}

// Splits at "\n" alone: "a\nb\n" and "a\nb" both give two lines, and an empty text gives none. A
// "\r" stays at the end of its line, so an output with CR LF does not compare equal.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TempDir {
 public:
  [[nodiscard]] fs::path file(const std::string& name, const std::string& content) const {
    // Binary mode keeps the bytes as given on every platform. The stream is a temporary, closed at
    // the end of this statement, so the content is in the file before a program is started on it.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  // For the files that the tool itself is to create, or that must be absent.
  [[nodiscard]] const fs::path& path() const { return dir_.path(); }

 private:
  peltagui::test::TempDir dir_{"peltagui-cli"};
};

// ---- decode ---------------------------------------------------------------------------------

struct DecodeCase {
  // One input line without its line end, which the test adds.
  const char* line;
  // The whole expected row with its padding: the data column is filled to eight bytes so that the
  // meanings line up, except where there is no meaning and the row ends after the data.
  const char* row;
};

// Every kind of message, in the three input forms, with the row the sniffer shows for it.
const DecodeCase decode_cases[] = {
    {"(1436509052.249713) can0 000#0105", "0x000  01 05                   Nmt Order StartNode to 05"},
    {"000#827F", "0x000  82 7F                   Nmt Order ResetCommunication to 7F"},
    {"080#2A", "0x080  2A                      Sync 2A"},
    {"100#FCCE38000100",
     "0x100  FC CE 38 00 01 00       Time TimeOfDay { days: 1, millis: 3723004 } (1984-01-02 01:02:03.004)"},
    {"7E5#4101020304000000", "0x7E5  41 01 02 03 04 00 00 00 LssRequest SwitchModeSelectiveProductCode([1, 2, 3, 4])"},
    {"7e5#40010203fa000000", "0x7E5  40 01 02 03 FA 00 00 00 LssRequest SwitchModeSelectiveVendor([1, 2, 3, FA])"},
    {"7E5#15E8030000000000", "0x7E5  15 E8 03 00 00 00 00 00 LssRequest ActivateBitTiming(3E8)"},
    {"7E4#5E7F000000000000", "0x7E4  5E 7F 00 00 00 00 00 00 LssResponse NodeId(7F)"},
    {"083#1081010203040506", "0x083  10 81 01 02 03 04 05 06 Node: 3 Emcy Emcy { eec: 33040, er: 1, msef: [2, 3, 4, 5, 6] }"},
    {"(1.000000) vcan0 190#01A0", "0x190  01 A0                   Node: 16 Pdo1 Produce 01 A0"},
    {"210#01.A0", "0x210  01 A0                   Node: 16 Pdo1 Consume 01 A0"},
    {"290#01A0", "0x290  01 A0                   Node: 16 Pdo2 Produce 01 A0"},
    {"310#01A0", "0x310  01 A0                   Node: 16 Pdo2 Consume 01 A0"},
    {"390#01A0", "0x390  01 A0                   Node: 16 Pdo3 Produce 01 A0"},
    {"410#01A0", "0x410  01 A0                   Node: 16 Pdo3 Consume 01 A0"},
    {"490#01A0", "0x490  01 A0                   Node: 16 Pdo4 Produce 01 A0"},
    {"510#01A0", "0x510  01 A0                   Node: 16 Pdo4 Consume 01 A0"},
    {"181#", "0x181                          Node: 1 Pdo1 Produce"},
    {"605#4000100000000000", "0x605  40 00 10 00 00 00 00 00 Node: 5 SdoRequest UploadInitiate { index: 4096, subindex: 0 }"},
    {"585#8018100100000206",
     "0x585  80 18 10 01 00 00 02 06 Node: 5 SdoResponse Abort { index: 4120, subindex: 1, reason: ObjectNotExists }"},
    {"585#4008100000000000",
     "0x585  40 08 10 00 00 00 00 00 Node: 5 SdoResponse UploadInitiate { index: 4104, subindex: 0, transmition: "
     "SegmentedUnsized }"},
    {"705#05", "0x705  05                      Node: 5 Nmt Operational"},
    {"705#00", "0x705  00                      Node: 5 Nmt BootUp"},
    {"77F#7F", "0x77F  7F                      Node: 127 Nmt PreOperational"},
    {"7E6#0102", "0x7E6  01 02"},  // undecodable: no meaning
    {"080#", "0x080"},             // SYNC without counter: undecodable
};

// All cases go through one run as a single file, so the test also holds the tool to one row per
// line, in the order of the input.
TEST(Decode, EveryKindOfMessageGivesTheSniffersMeaningText) {
  TempDir dir;
  std::string text;
  std::vector<std::string> rows;
  for (const auto& c : decode_cases) {
    text += std::string(c.line) + "\r\n";  // CR LF files too
    rows.emplace_back(c.row);
  }
  const auto run = cli({"decode", dir.file("frames.log", text).string()});
  // The exit code is 0 although the table has frames without a meaning: a well-formed line that
  // cannot be decoded is shown as it is and does not count as a bad line.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(lines_of(run.out), rows);

  // The same through standard input, with and without "-".
  EXPECT_EQ(lines_of(cli({"decode", "-"}, text).out), rows);
  // No file argument at all means standard input, just like "-".
  EXPECT_EQ(lines_of(cli({"decode"}, text).out), rows);
}

TEST(Decode, BadLinesAreReportedWithTheirNumberAndSkipped) {
  // Six lines: 1 and 4 are good, 3 is empty and passed over without a message but still counted,
  // and 2, 5 and 6 are bad. The last has nine data bytes, one more than a CAN frame holds.
  const std::string text = "705#05\n123#R\n\n705#7F\nhello\n7FF#001122334455667788\n";
  const auto run = cli({"decode"}, text);
  // One bad line is enough for exit code 1, yet the good lines around it are still decoded and
  // printed.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{"0x705  05                      Node: 5 Nmt Operational",
                                                         "0x705  7F                      Node: 5 Nmt PreOperational"}));
  EXPECT_EQ(lines_of(run.err), (std::vector<std::string>{
                                   "line 2: remote frames are not supported: 123#R",
                                   "line 5: no '#' between identifier and data: hello",
                                   "line 6: more than 8 data bytes: 7FF#001122334455667788",
                               }));
}

TEST(Decode, MissingFileFails) {
  const auto run = cli({"decode", "/nonexistent/frames.log"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("couldn't read /nonexistent/frames.log: No such file or directory"));
}

// ---- usage ----------------------------------------------------------------------------------

TEST(Usage, HelpEverywhereAndExitCodeTwoForMistakes) {
  // Help has to work at each level, for a group such as "eds" as for its commands, and must win
  // over required options that are not given, as in "sdo read --help".
  const std::vector<std::vector<std::string>> helps = {
      {"--help"},          {"ports", "--help"},        {"decode", "--help"},      {"sniff", "--help"},
      {"sdo", "--help"},   {"sdo", "read", "--help"},  {"sdo", "write", "--help"}, {"lss", "inquire", "--help"},
      {"eds", "--help"},   {"eds", "check", "--help"}, {"eds", "dump", "-h"},     {"hex", "info", "--help"},
      {"eds", "lint", "--help"},
      {"hex", "copy", "--help"},
  };
  for (const auto& args : helps) {
    const auto run = cli(args);
    EXPECT_EQ(run.exit_code, 0) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_THAT(run.out, HasSubstr("Usage:")) << fmt::format("{}", fmt::join(args, " "));
  }

  // Wrong arguments give 2, which sets them apart from a command that ran and failed with 1.
  // Several cases sit just outside a limit: node ids 0 and 128 around 1 to 127, and index 0x10000
  // one above 16 bits.
  const std::vector<std::vector<std::string>> mistakes = {
      {},
      {"frobnicate"},
      {"sdo"},
      {"sdo", "read", "--adapter", "sim", "--node", "5", "--index", "0x1000"},  // no --sub
      {"sdo", "read", "-a", "sim", "-n", "5", "-i", "0x1000", "-s", "0", "-t", "u128"},
      {"sdo", "read", "-a", "sim", "-n", "0", "-i", "0x1000", "-s", "0"},
      {"sdo", "read", "-a", "sim", "-n", "128", "-i", "0x1000", "-s", "0"},
      {"sdo", "read", "-a", "sim", "-n", "5", "-i", "0x10000", "-s", "0"},
      {"sdo", "read", "-a", "sim", "-n", "5", "-i", "1000h", "-s", "0"},
      {"sdo", "read", "-a", "sim", "-n", "5", "-i", "0x1000", "-s", "0", "--timeout", "-1"},
      {"sdo", "write", "-a", "sim", "-n", "5", "-i", "0x2001", "-s", "0", "-t", "u8", "300"},
      {"sdo", "write", "-a", "sim", "-n", "5", "-i", "0x2001", "-s", "0", "-t", "bytes", "0x01"},
      {"sniff", "-a", "sim", "--count", "ten"},
      {"sniff", "-a", "sim", "--format", "pcap"},
      {"lss", "inquire", "-a", "usb"},
      {"lss", "inquire", "-a", "kvaser:x"},
      {"lss", "inquire", "-a", "sim", "-b", "fast"},
      {"hex", "copy", "only-one.hex"},
  };
  for (const auto& args : mistakes) {
    const auto run = cli(args);
    EXPECT_EQ(run.exit_code, 2) << fmt::format("{}", fmt::join(args, " "));
    // Here it is enough that something is said; the exact wording is checked for the messages
    // further down.
    EXPECT_NE(run.err, "") << fmt::format("{}", fmt::join(args, " "));
  }

  // Bad option values say what is wrong in plain words; nothing is opened.
  struct Message {
    std::vector<std::string> args;
    // The message without the "error: " in front and the line end, which the comparison adds.
    std::string err;
  };
  // Shared by the messages on bit rates, which list the accepted values in this order.
  const std::string rates = "10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000";
  // A number is repeated as it was typed, so 0x10000 stays hexadecimal in the message. The limits
  // are those of the type: 300 is above 255 for u8 and -129 below -128 for i8. The "--" keeps -129
  // from being read as an option.
  const Message messages[] = {
      {{"lss", "inquire", "-a", "sim", "-b", "83333"}, "unsupported bit rate 83333: expected one of " + rates},
      {{"sniff", "-a", "sim", "--bitrate", "99999999999"}, "unsupported bit rate 99999999999: expected one of " + rates},
      {{"lss", "inquire", "-a", "sim", "-b", "fast"}, "invalid bit rate \"fast\": expected one of " + rates},
      {{"sdo", "write", "-a", "sim", "-n", "5", "-i", "0x2001", "-s", "0", "-t", "u8", "300"},
       "300 is out of range for u8"},
      {{"sdo", "write", "-a", "sim", "-n", "5", "-i", "0x2001", "-s", "0", "-t", "i8", "--", "-129"},
       "-129 is out of range for i8"},
      {{"sdo", "write", "-a", "sim", "-n", "5", "-i", "0x2001", "-s", "0", "-t", "u16", "0x10000"},
       "0x10000 is out of range for u16"},
      {{"sdo", "read", "-a", "sim", "-n", "5", "-i", "0x1000", "-s", "300"}, "300 is out of range for u8"},
      {{"sdo", "read", "-a", "sim", "-n", "5", "-i", "0x10000", "-s", "0"}, "0x10000 is out of range for u16"},
      {{"sdo", "read", "-a", "sim", "-n", "5", "-i", "0x1000", "-s", "0", "--timeout", "-1"},
       "-1 is out of range for u32"},
      {{"sdo", "read", "-a", "sim", "-n", "5", "-i", "0x1000", "-s", "x1"}, "invalid subindex \"x1\""},
      {{"sniff", "-a", "sim", "--seconds", "-1"}, "invalid number of seconds \"-1\""},
      {{"sniff", "-a", "sim", "--seconds", "1e3"}, "invalid number of seconds \"1e3\""},
      {{"sniff", "-a", "sim", "--count", "ten"}, "invalid count \"ten\""},
      {{"tellurix", "status", "-a", "sim:tellurix", "--timeout", "0"}, "invalid time-out \"0\""},
      {{"rack", "list", "-a", "sim:rack", "--modules", "ten"}, "invalid number of modules \"ten\""},
  };
  for (const auto& m : messages) {
    const auto run = cli(m.args);
    EXPECT_EQ(run.exit_code, 2) << fmt::format("{}", fmt::join(m.args, " "));
    // The comparison is exact, so a second line, such as a usage text after the message, would
    // fail it.
    EXPECT_EQ(run.err, "error: " + m.err + "\n") << fmt::format("{}", fmt::join(m.args, " "));
  }
}

// ---- the simulated bus ----------------------------------------------------------------------

// The simulated devices answer from threads of the tool's own process: on a loaded machine an
// answer may take longer than the 200 ms default, so the reads that expect one wait longer.
TEST(SimulatedBus, SdoLssAndFailuresShowTheDebugForms) {
  EXPECT_EQ(cli({"sdo", "read", "-a", "sim", "-n", "5", "-i", "0x1008", "-s", "0", "-t", "str", "--timeout", "3000"}).out,
            "PeltaGUI demo node\n");
  // Without a type the bytes are printed as they come over the bus, lowest first: this is
  // 0x0123456789ABCDEF. Eight bytes are more than the four an expedited transfer holds. The node
  // id may be written in hex too, 0x10 being 16.
  EXPECT_EQ(cli({"sdo", "read", "-a", "sim", "-n", "0x10", "-i", "0x2005", "-s", "0", "--timeout", "3000"}).out,
            "EF CD AB 89 67 45 23 01\n");
  const auto lss = cli({"lss", "inquire", "--adapter", "sim"});
  EXPECT_EQ(lss.exit_code, 0) << lss.err;
  EXPECT_THAT(lss.out, ::testing::AnyOf("5\n", "16\n"));  // both demo nodes answer; the first one wins

  // The device answers this read, but with an abort, as it has no object 0x3000. That is a failed
  // run and not a usage error, and standard output stays empty so that a script does not take the
  // error for a value.
  const auto absent = cli({"sdo", "read", "-a", "sim", "-n", "5", "-i", "0x3000", "-s", "0", "--timeout", "3000"});
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_EQ(absent.out, "");
  // The index as written on the command line, and the abort code as the device manuals list it.
  EXPECT_EQ(absent.err, "SdoError { index: 0x3000, subindex: 0, reason: ObjectNotExists (0x06020000) }\n");
  // A refused bit rate is a usage error for the simulated bus as well, although no real adapter
  // would have to be set to it.
  const auto rate = cli({"sdo", "read", "-a", "sim", "-b", "33333", "-n", "5", "-i", "0x1000", "-s", "0"});
  EXPECT_EQ(rate.exit_code, 2);
  EXPECT_THAT(rate.err, HasSubstr("unsupported bit rate 33333: expected one of"));
  // The vendor id is a 32-bit value. Read as u16 it is an error instead of being cut down to its
  // lower half.
  const auto size =
      cli({"sdo", "read", "-a", "sim", "-n", "5", "-i", "0x1018", "-s", "1", "-t", "u16", "--timeout", "3000"});
  EXPECT_EQ(size.exit_code, 1);
  EXPECT_EQ(size.err, "InvalidConversion(\"Invalid SDO u16 conversion\")\n");
}

TEST(SimulatedBus, SniffWritesCandumpLinesThatCanUtilsAndDecodeRead) {
  // A count ends the sniff after exactly that many frames, which gives the checks below a fixed
  // number to compare with.
  const auto sniff = cli({"sniff", "--adapter", "sim", "--count", "5", "--format", "candump"});
  ASSERT_EQ(sniff.exit_code, 0) << sniff.err;
  const auto frames = lines_of(sniff.out);
  ASSERT_EQ(frames.size(), 5u);

  // can-utils' converter takes the log as it is and finds every frame on can0.
  TempDir dir;
  const auto log = dir.file("sniff.log", sniff.out);
  const auto asc = run_program("log2asc", {"-I", log.string(), "can0"});
  // Exit code 127 is the usual sign of a program that was not found. Skipping ends the test here,
  // so the decoding check below runs where log2asc is installed.
  if (asc.exit_code == 127 || (asc.exit_code != 0 && asc.out.empty())) GTEST_SKIP() << "log2asc unavailable";
  std::size_t rx = 0;
  // The converter also writes header lines, so the received frames are counted by their " Rx "
  // mark and not by the number of lines.
  for (const auto& line : lines_of(asc.out)) rx += line.find(" Rx ") != std::string::npos ? 1u : 0u;
  EXPECT_EQ(rx, 5u) << asc.out;

  // The same lines decode again, one row each, without a bad line.
  const auto decoded = cli({"decode", log.string()});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  // Together with the exit code this shows that decode reads what sniff writes: five frames in,
  // five rows out.
  EXPECT_EQ(lines_of(decoded.out).size(), 5u);
}

TEST(SimulatedBus, SniffTableRowsAndTheSecondsLimit) {
  // The steady clock is used because a change of the system time during the run must not alter the
  // measured duration.
  const auto start = std::chrono::steady_clock::now();
  const auto sniff = cli({"sniff", "-a", "sim", "--seconds", "2"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sniff.exit_code, 0) << sniff.err;
  // There is a lower bound alone: starting the process adds time of its own, and on a loaded
  // machine an upper bound would fail at random.
  EXPECT_GE(took, 2s);
  const auto rows = lines_of(sniff.out);
  ASSERT_FALSE(rows.empty());
  // "2024-03-01 14:05:09.123  Rx  0x705  05 ... Node: 5 Nmt Operational"
  const std::regex row(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  Rx  0x[0-9A-F]{3}( .*)?)");
  for (const auto& r : rows) EXPECT_TRUE(std::regex_match(r, row)) << r;
  EXPECT_THAT(sniff.out, HasSubstr("Nmt Operational"));  // the demo nodes' heartbeats, once a second

  const auto half_start = std::chrono::steady_clock::now();
  // A fraction of a second is accepted as well. The output is not looked at, since half a second
  // may pass without a heartbeat.
  const auto half = cli({"sniff", "-a", "sim", "--seconds", "0.5"});
  EXPECT_EQ(half.exit_code, 0) << half.err;
  EXPECT_GE(std::chrono::steady_clock::now() - half_start, 500ms);
}

TEST(SimulatedBus, InterruptEndsAnEndlessSniffCleanly) {
  const auto start = std::chrono::steady_clock::now();
  // Neither a count nor a number of seconds is given, so the sniff has no end of its own and has
  // to be interrupted.
  const auto sniff = run_program(PELTAGUI_CLI_PATH, {"sniff", "-a", "sim", "-f", "candump"}, {}, 30s, 1500ms);
  // Ten seconds leave a loaded machine room after the 1500 ms passed above, and still tell a
  // prompt stop from one that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // An interrupted sniff is a normal end: exit code 0 and nothing on standard error.
  EXPECT_EQ(sniff.exit_code, 0) << sniff.err;
  EXPECT_EQ(sniff.err, "");
  EXPECT_FALSE(sniff.out.empty());
  EXPECT_EQ(sniff.out.back(), '\n');  // no line cut off
}

TEST(SimulatedBus, VerboseLogsGoToStandardErrorInTheLogLineFormat) {
  const auto run = cli({"--verbose", "sdo", "read", "-a", "sim", "-n", "5", "-i", "0x1000", "-s", "0", "-t", "u32"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The value stands alone on standard output even with --verbose, so that a script can use it
  // unchanged: 0x191 is 401.
  EXPECT_EQ(run.out, "401\n");  // device type 0x191
  // The source line in the log is matched as any number, so that edits to the tool do not break
  // the test. No bit rate is given on the command line, so 250000 is the default.
  const std::regex line(R"(\d{8}T\d{6}\.\d{3}\|DEBUG\|peltagui::cli:\d+\|Opened Simulated bus at 250000 bit/s)");
  const auto lines = lines_of(run.err);
  // Other log lines may come before or after; one matching line is enough.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, line); }))
      << run.err;
}

// ---- the simulated USB-CAN adapter on a pseudo-terminal -------------------------------------

class UsbAdapter : public ::testing::Test {
 protected:
  // The simulated node and adapter live in the test's process, and the tool reaches them from its
  // own process through the pseudo-terminal. Unlike with "-a sim", values written by one call are
  // therefore still there for the next.
  void SetUp() override {
    // Two writable objects for the tests, one of four bytes and one text: the first can be sent in
    // a single frame, the second cannot.
    node_.dictionary().add(0x2000, 1, sim::DataType::U32, sim::Access::ReadWrite, sim::le_bytes<std::uint32_t>(7));
    node_.dictionary().add(0x2001, 0, sim::DataType::VisibleString, sim::Access::ReadWrite,
                           sim::text_bytes("power module 450"));
    auto adapter = sim::SlcanAdapterSim::start();
    // A skip in SetUp also keeps the test body from running, so the tests can use adapter_ without
    // checking it for null.
    if (!adapter) GTEST_SKIP() << "no pseudo-terminal: " << adapter.error().message();
    adapter_ = std::move(*adapter);
    // Until it is attached the adapter has no bus, and the node's frames would not get to the
    // tool.
    adapter_->attach(vbus_);
  }

  // Puts the connection options right after the verb: {"read", "-i", "0x1018"} becomes "sdo read
  // --adapter usb:... --bitrate 500000 --node 12 -i 0x1018". They have to come before a "--" among
  // the arguments, as everything after it is taken as a value. The list must hold at least the
  // verb.
  Outcome sdo(std::initializer_list<std::string> args) {
    std::vector<std::string> all = {"sdo", *args.begin(), "--adapter", "usb:" + adapter_->port_name(), "--bitrate",
                                    "500000", "--node", "12"};
    all.insert(all.end(), args.begin() + 1, args.end());
    return cli(all);
  }

  // Declared first because the node is built on it. Destruction runs the other way: the adapter
  // goes first, then the node, then this reference to the bus.
  std::shared_ptr<sim::VirtualBus> vbus_ = std::make_shared<sim::VirtualBus>();
  // The identity holds the values of object 0x1018 in order, so its first number, 0x4A2, is the
  // vendor id the tests read.
  sim::CanOpenNode node_{vbus_, {.node_id = 12, .identity = {0x000004A2, 0x00450001, 0x00030002, 1001}}};
  std::unique_ptr<sim::SlcanAdapterSim> adapter_;
};

TEST_F(UsbAdapter, SdoReadOfTheVendorId) {
  const auto run = sdo({"read", "--index", "0x1018", "--sub", "0x01", "--type", "u32"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // 0x4A2 in decimal, as u32 values are printed.
  EXPECT_EQ(run.out, "1186\n");
  EXPECT_EQ(run.err, "");
  // Shows that --bitrate got as far as the adapter: 6 is the digit of the serial-line command for
  // this rate.
  EXPECT_EQ(adapter_->bit_rate_digit(), 6);  // 500 kbit/s
}

TEST_F(UsbAdapter, WritesAndReadsBackEveryKindOfValue) {
  struct Case {
    std::uint16_t index;
    std::uint8_t subindex;
    const char* type;
    const char* value;
    // What the read prints, which can differ from what was typed: a number written in hex comes
    // back in decimal.
    const char* read_back;
  };
  // The first four cases write to the same object. They work because each type fills exactly its
  // four bytes, and the node stores bytes without knowing the type used. The text has 26
  // characters and so needs a segmented transfer.
  const Case cases[] = {
      {0x2000, 1, "u32", "0xDEADBEEF", "3735928559"},  // numbers on the command line: 0x hex too
      {0x2000, 1, "i32", "-2", "-2"},
      {0x2000, 1, "f32", "1.5", "1.5"},
      {0x2000, 1, "bytes", "01 02 03 04", "01 02 03 04"},
      {0x2001, 0, "str", "rack 2, slot 7 (segmented)", "rack 2, slot 7 (segmented)"},
  };
  for (const auto& c : cases) {
    const auto index = fmt::format("{:#x}", c.index);
    const auto sub = fmt::format("{}", c.subindex);
    // After the "--" a value such as -2 is taken as a value and not as an option.
    const auto write = sdo({"write", "-i", index, "-s", sub, "-t", c.type, "--", c.value});
    EXPECT_EQ(write.exit_code, 0) << c.type << ": " << write.err;
    const auto read = sdo({"read", "-i", index, "-s", sub, "-t", c.type});
    EXPECT_EQ(read.out, std::string(c.read_back) + "\n") << c.type << ": " << read.err;
  }
  // Looks at the node itself and not through the tool, so a mistake made the same way in writing
  // and reading would show. The bytes are those of the last write to this object.
  EXPECT_EQ(node_.dictionary().value(0x2000, 1), (sim::Bytes{1, 2, 3, 4}));
}

TEST_F(UsbAdapter, AbortAndSilenceGiveTheDebugFormsOnStandardError) {
  // The object exists and other tests read it; the node is told to answer the next request with
  // this abort, which tests the error path by itself.
  node_.abort_next(canopen::AbortCode::Kind::ObjectNotExists);
  const auto aborted = sdo({"read", "-i", "0x1018", "-s", "1"});
  EXPECT_EQ(aborted.exit_code, 1);

  EXPECT_EQ(aborted.err, "SdoError { index: 0x1018, subindex: 1, reason: ObjectNotExists (0x06020000) }\n");

  // A silent bus, as with a bit rate other than the bus's: the user is told where to look.
  node_.set_silent(true);
  // Expected after the time-out of each command that heard nothing. It names the bit rate in use,
  // so that the user can compare it with that of the bus.
  const std::string hint = "No frame at all arrived from the bus: check that --bitrate (500000) is the bus's bit rate\n";
  // The time-out is kept short because these commands are meant to run into it, and each would
  // otherwise add its full wait to the test.
  const auto read = sdo({"read", "-i", "0x1018", "-s", "1", "--timeout", "100"});
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_EQ(read.err, "SdoTimeout { index: 0x1018, subindex: 1 }\n" + hint);
  // The last argument, 5, is the value to write; the 100 before it belongs to --timeout.
  const auto write = sdo({"write", "-i", "0x2000", "-s", "1", "-t", "u32", "--timeout", "100", "5"});
  EXPECT_EQ(write.exit_code, 1);
  // A write that gets no answer is reported without index and subindex, unlike the read above.
  EXPECT_EQ(write.err, "Timeout\n" + hint);
  const auto inquire = cli({"lss", "inquire", "-a", "usb:" + adapter_->port_name(), "-b", "500000"});
  EXPECT_EQ(inquire.exit_code, 1);
  EXPECT_EQ(inquire.err, "Timeout\n" + hint);

  // Another device talks: the bit rate is right, only this node is silent.
  sim::CanOpenNode other{vbus_, {.node_id = 13, .heartbeat_ms = 20}};
  const auto quiet = sdo({"read", "-i", "0x1018", "-s", "1", "--timeout", "300"});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_EQ(quiet.err, "SdoTimeout { index: 0x1018, subindex: 1 }\n");
}

TEST_F(UsbAdapter, LssInquireFindsTheNode) {
  const auto run = cli({"lss", "inquire", "-a", "usb:" + adapter_->port_name(), "-b", "500000"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The inquiry is given no node id; it prints the one of the node that answers.
  EXPECT_EQ(run.out, "12\n");
}

// Needs no simulated adapter, so it stands outside the fixture and also runs where no
// pseudo-terminal can be had.
TEST(UsbAdapterMissing, OpeningFailsWithTheAdaptersError) {
  const auto run = cli({"lss", "inquire", "-a", "usb:/nonexistent/ttyUSB9"});
  EXPECT_EQ(run.exit_code, 1);
  // Just the start is compared, as the rest of the text depends on the system.
  EXPECT_THAT(run.err, ::testing::StartsWith("CanUsb("));
}

// ---- EDS ------------------------------------------------------------------------------------

std::vector<fs::path> testdata_files(const std::string& folder) {
  std::vector<fs::path> files;
  const fs::path dir = fs::path(PELTAGUI_TESTDATA_DIR) / folder;
  // With an error code a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // The file system lists entries in no fixed order; sorted, the files are tested in the same
  // order on each run.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Eds, CheckAndDumpOverTheCollectedFiles) {
  PELTAGUI_SKIP_WITHOUT_TESTDATA(peltagui::testing::testdata_root() / "eds");
  // The library's own reading of each file is the measure: the tool has to accept and refuse the
  // same files, with the same error text and the same counts.
  const auto files = testdata_files("eds");
  std::size_t loaded = 0;
  for (const auto& path : files) {
    const auto check = cli({"eds", "check", path.string()});
    const auto dump = cli({"eds", "dump", path.string()});
    const auto expected = eds::load(path);
    if (!expected) {
      EXPECT_EQ(check.exit_code, 1) << path;
      EXPECT_EQ(check.err, fmt::format("{}\n", expected.error())) << path;
      EXPECT_EQ(dump.exit_code, 1) << path;
      // A refused file has no objects to compare, so the checks below are for files that load.
      continue;
    }
    ++loaded;
    EXPECT_EQ(check.exit_code, 0) << path << check.err;
    // Builds the line expected for one list. An object counts once however many entries it has:
    // one object with two subindexes gives "objects: 1, entries: 2".
    const auto list = [](const char* name, const std::map<std::uint16_t, eds::EdsObject>& objects) {
      std::size_t entries = 0;
      for (const auto& [index, object] : objects) entries += object.entries.size();
      return fmt::format("{} objects: {}, entries: {}", name, objects.size(), entries);
    };
    EXPECT_EQ(lines_of(check.out), (std::vector<std::string>{list("mandatory", expected->mandatory_objects),
                                                             list("optional", expected->optional_objects),
                                                             list("manufacturer", expected->manufacturer_objects)}))
        << path;

    // Dump: one line per entry of the merged lists, five tab-separated fields, in index order.
    EXPECT_EQ(dump.exit_code, 0) << path;
    // Starts empty, which sorts before any text, so the first line passes the comparison.
    std::string previous;
    for (const auto& line : lines_of(dump.out)) {
      EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
      // The first 11 characters are index and subindex, as in "0x1018", a tab and "0x00". They
      // have a fixed width, so comparing them as text gives the order of the numbers, and the
      // strict comparison also catches an entry listed twice.
      EXPECT_LT(previous, line.substr(0, 11)) << line;
      previous = line.substr(0, 11);
    }
  }
  // Without this the test would pass if every file were refused.
  EXPECT_GT(loaded, 0u);
}

TEST(Eds, DumpShowsEachEntryAndErrorsShowTheirDebugForm) {
  TempDir dir;
  // One object with subindexes and one without: 0x1018 has an entry for each [1018subN] section,
  // while 0x2000 has no SubNumber and is dumped as a single entry at subindex 0.
  const auto good = dir.file("node.eds",
                             "[MandatoryObjects]\nSupportedObjects=1\n1=0x1018\n"
                             "[1018]\nParameterName=Identity\nObjectType=0x9\nSubNumber=2\n"
                             "[1018sub0]\nParameterName=Number of entries\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n"
                             "[1018sub1]\nParameterName=Vendor-ID\nObjectType=0x7\nDataType=0x0007\nAccessType=ro\n"
                             "[OptionalObjects]\nSupportedObjects=1\n1=0x2000\n"
                             "[2000]\nParameterName=Setpoint\nObjectType=0x7\nDataType=0x0008\nAccessType=rw\n");
  const auto dump = cli({"eds", "dump", good.string()});
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_EQ(dump.out,
            "0x1018\t0x00\tNumber of entries\tUnsigned8\tReadOnly\n"
            "0x1018\t0x01\tVendor-ID\tUnsigned32\tReadOnly\n"
            "0x2000\t0x00\tSetpoint\tReal32\tReadWrite\n");
  // The manufacturer list is not in the file at all and counts as empty, not as an error.
  EXPECT_EQ(cli({"eds", "check", good.string()}).out,
            "mandatory objects: 1, entries: 2\noptional objects: 1, entries: 1\nmanufacturer objects: 0, entries: 0\n");

  // The list names 0x1018, but the file has no section for it.
  const auto broken = dir.file("broken.eds", "[MandatoryObjects]\nSupportedObjects=1\n1=0x1018\n");
  const auto check = cli({"eds", "check", broken.string()});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "ObjectNotFound(\"1018\")\n");
  // An empty file fails for another reason: the mandatory list itself is absent.
  EXPECT_EQ(cli({"eds", "check", dir.file("empty.eds", "").string()}).err, "NoMandatoryObjects\n");
}

// These fixtures are part of the source tree, so the tests on them run without the collected test
// data and need no skip.
const fs::path eds_fixtures = fs::path(PELTAGUI_SOURCE_DIR) / "libs/eds/tests/fixtures";

TEST(Eds, LintListsTheFindingsByLineAndExitsByTheStrictOutcome) {
  const auto refused = (eds_fixtures / "access_words.eds").string();
  const auto valid = (eds_fixtures / "duplicate_keys.eds").string();
  // The expected lines are built from the library's findings, which ties the tool to them; samples
  // of the text are compared literally below, so that a change in the library's wording shows as
  // well. The file has to load in the tolerant reading, as the result is used unchecked.
  const auto finding_lines = [](const std::string& path) {
    std::vector<std::string> lines;
    const auto file = eds::load_tolerant(path);
    for (const auto& f : file->findings)
      lines.push_back(fmt::format("{}:{}: [{}] {}", path, f.line, f.section, f.text));
    return lines;
  };

  // A file that meets the rules: its notes, and exit 0.
  const auto ok = cli({"eds", "lint", valid});
  // Findings alone do not make the command fail: what counts is whether the strict reading loads
  // the file.
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  auto expected = finding_lines(valid);
  // Stops the test before the first element is read from a list that may be shorter.
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0], valid + ":11: [1000] key \"accesstype\" given again (first at line 10): the later value kept");
  // After the findings come the outcomes of both readings, the strict one first.
  expected.push_back(valid + ": strict: loads");
  expected.push_back(valid + ": tolerant: loads, 2 findings");
  EXPECT_EQ(lines_of(ok.out), expected);

  // One refused file among several makes it 1; each file gets its own lines.
  const auto both = cli({"eds", "lint", refused, valid});
  EXPECT_EQ(both.exit_code, 1);
  expected = finding_lines(refused);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected[0], refused + ":16: [1000] AccessType \"RO\" read as \"ro\"");
  expected.push_back(refused + ": strict: InvalidAccess(\"1000\")");
  // The line of the strict outcome has been added by now, hence the minus one: with 4 findings the
  // list holds 5 lines at this point.
  expected.push_back(fmt::format("{}: tolerant: loads, {} findings", refused, expected.size() - 1));
  // The second file gives the same lines as when it was checked alone, so nothing carries over
  // from the refused file before it.
  for (auto& line : lines_of(ok.out)) expected.push_back(line);
  EXPECT_EQ(lines_of(both.out), expected);

  // Refused by both readings (no findings then: they describe a reading that loads), or not
  // readable at all.
  TempDir dir;
  // Two faults in one file. The strict reading stops at the text after the closing bracket; the
  // tolerant one gets past it, and then finds no object lists.
  const auto profile = dir.file("profile.eds", "[1000] # a profile, no object lists\nParameterName=Device type\n");
  // A path in the same folder at which no file was made.
  const auto missing = profile.parent_path() / "missing.eds";
  const auto bad = cli({"eds", "lint", profile.string(), missing.string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(lines_of(bad.out),
            (std::vector<std::string>{
                profile.string() + ": strict: Text(\"line 0: Found opening bracket for section name but no closing bracket\")",
                profile.string() + ": tolerant: NoMandatoryObjects",
                missing.string() + ": strict: " + fmt::format("{}", eds::load(missing).error()),
                missing.string() + ": tolerant: " + fmt::format("{}", eds::load(missing).error()),
            }));
  EXPECT_EQ(cli({"eds", "lint"}).exit_code, 2) << "at least one file";
}

TEST(Eds, TolerantCheckAndDumpListTheirFindingsOnStandardError) {
  const auto path = (eds_fixtures / "access_words.eds").string();
  EXPECT_EQ(cli({"eds", "check", path}).err, "InvalidAccess(\"1000\")\n") << "strict unless asked";

  const auto check = cli({"eds", "check", "--tolerant", path});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // The number of findings goes to standard output with the counts, and the findings themselves to
  // standard error.
  EXPECT_EQ(check.out,
            "mandatory objects: 1, entries: 1\noptional objects: 3, entries: 4\nmanufacturer objects: 0, entries: 0\n"
            "findings: 4\n");
  const auto err = lines_of(check.err);
  ASSERT_EQ(err.size(), 4u) << check.err;
  // The word is repeated as it stands in the file, together with what it was taken for, so a user
  // can judge the repair.
  EXPECT_EQ(err[2], path + ":33: [2000sub1] AccessType \"rww\" read as \"rw\"");

  const auto dump = cli({"eds", "dump", "--tolerant", path});
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  // Five rows, as many as the entries counted by the check above: one mandatory and four optional.
  // The repaired access words appear as ordinary access types.
  EXPECT_EQ(dump.out,
            "0x1000\t0x00\tDevice type\tUnsigned32\tReadOnly\n"
            "0x2000\t0x00\tHighest sub-index\tUnsigned8\tConst\n"
            "0x2000\t0x01\tOutput 1\tUnsigned8\tReadWrite\n"
            "0x2001\t0x00\tInput status\tUnsigned16\tReadWrite\n"
            "0x2002\t0x00\tCommand\tUnsigned16\tWriteOnly\n");
  // Check and dump report the same findings in the same form, and the dump keeps them out of the
  // rows on standard output.
  EXPECT_EQ(dump.err, check.err);
}

TEST(Eds, LintAndTolerantCheckOverTheCollectedFiles) {
  PELTAGUI_SKIP_WITHOUT_TESTDATA(peltagui::testing::testdata_root() / "eds");
  for (const auto& path : testdata_files("eds")) {
    // The library's report is the measure again: the exit code of lint follows its strict half,
    // that of a tolerant check its tolerant half.
    const auto report = eds::lint(path);
    const auto lint = cli({"eds", "lint", path.string()});
    EXPECT_EQ(lint.exit_code, report.strictly_valid() ? 0 : 1) << path;
    const auto check = cli({"eds", "check", "--tolerant", path.string()});
    EXPECT_EQ(check.exit_code, report.tolerant ? 0 : 1) << path << check.err;
    // Findings exist just for a file that loads in the tolerant reading, so there is nothing to
    // count otherwise.
    if (report.tolerant) {
      EXPECT_EQ(lines_of(check.err).size(), report.tolerant->findings.size()) << path;
      // The two lines added are the outcomes of the strict and the tolerant reading.
      EXPECT_EQ(lines_of(lint.out).size(), report.tolerant->findings.size() + 2) << path;
    }
  }
}

// ---- Intel HEX ------------------------------------------------------------------------------

TEST(Hex, CopyIsEqualToItsInputForSrecCmp) {
  PELTAGUI_SKIP_WITHOUT_TESTDATA(peltagui::testing::testdata_root() / "hex");
  const auto files = testdata_files("hex");
  TempDir dir;
  std::size_t copied = 0;
  for (const auto& in : files) {
    // The copy has the name of its input but lies in the temporary folder, so the test data is
    // left as it is.
    const auto out = dir.path() / in.filename();
    const auto copy = cli({"hex", "copy", in.string(), out.string()});
    if (const auto image = binary_parser::parse_hex_file(in); !image) {
      // Records the reader refuses (start segment addresses, ...): reported, nothing written.
      EXPECT_EQ(copy.exit_code, 1) << in;
      EXPECT_EQ(copy.err, fmt::format("{}\n", image.error())) << in;
      EXPECT_FALSE(fs::exists(out)) << in;
      continue;
    }
    ++copied;
    ASSERT_EQ(copy.exit_code, 0) << in << copy.err;
    // An outside program compares the two images, so a fault shared by the project's own reader
    // and writer would still be found.
    const auto cmp = run_program("srec_cmp", {in.string(), "-intel", out.string(), "-intel"});
    // The skip ends the whole test at the first file that was copied, as the comparison would be
    // missing for the others too.
    if (cmp.exit_code == 127) GTEST_SKIP() << "srec_cmp unavailable";
    EXPECT_EQ(cmp.exit_code, 0) << in << cmp.out << cmp.err;
  }
  // Guards against a pass in which every file was refused and nothing was compared.
  EXPECT_GT(copied, 0u);
}

TEST(Hex, InfoShowsBoundsSizeCrcAndRecordLengths) {
  // There is no skip here: without the collected files the list is empty, the loop does nothing,
  // and the hand-made image below is still tested.
  const auto files = testdata_files("hex");
  for (const auto& path : files) {
    const auto image = binary_parser::parse_hex_file(path);
    if (!image) continue;  // refused files: see CopyIsEqualToItsInputForSrecCmp
    const auto bounds = image->bounds();
    ASSERT_TRUE(bounds);
    const auto info = lines_of(cli({"hex", "info", path.string()}).out);
    // Four fixed lines and at least one more; the check comes before the lines are read by their
    // position.
    ASSERT_GE(info.size(), 5u) << path;
    EXPECT_EQ(info[0], fmt::format("bytes: {}", image->data().size()));
    EXPECT_EQ(info[1], fmt::format("first: 0x{:08X}", bounds->first));
    EXPECT_EQ(info[2], fmt::format("last: 0x{:08X}", bounds->last));
    // Both bounds belong to the image, so its length is last - first + 1: from 0 to 3 that is 4
    // bytes.
    EXPECT_EQ(info[3], fmt::format("crc32: 0x{:08X}", image->crc32(bounds->first, bounds->last - bounds->first + 1)));
  }

  // A hand-made image: two records of 2 bytes and one of 4, a gap of more than one CRC piece, and
  // a start address. Bytes 01 02 at 0, 03 04 at 2, AA BB CC DD at 0x300000.
  TempDir dir;
  // The third record sets the upper half of the address to 0x0030, which puts the four bytes after
  // it at 0x00300000. The record of type 05 carries the start address 0x08000131 and no data.
  const auto sparse = dir.file("sparse.hex",
                               ":020000000102FB\n:020002000304F5\n:020000040030CA\n:04000000AABBCCDDEE\n"
                               ":0400000508000131BD\n:00000001FF\n");
  const auto parsed = binary_parser::parse_hex_file(sparse);
  ASSERT_TRUE(parsed) << fmt::format("{}", parsed.error());
  const auto run = cli({"hex", "info", sparse.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Only bytes that are present are counted, 2 + 2 + 4 = 8, whereas the CRC runs over the whole
  // span from 0 to 0x00300003 with its gap, which is 0x300004 bytes.
  EXPECT_EQ(run.out, fmt::format("bytes: 8\nfirst: 0x00000000\nlast: 0x00300003\ncrc32: 0x{:08X}\n"
                                 "data records: 2 bytes x 2, 4 bytes x 1\nstart linear address: 0x08000131\n",
                                 parsed->crc32(0, 0x300004)));
}

TEST(Hex, BrokenInputIsReportedAndWritesNothing) {
  TempDir dir;
  const auto bad = dir.file("bad.hex", ":020000000102FB\n:020002000304F6\n");
  const auto out = dir.path() / "out.hex";
  const auto copy = cli({"hex", "copy", bad.string(), out.string()});
  EXPECT_EQ(copy.exit_code, 1);
  EXPECT_EQ(copy.err, "BinaryParserError { kind: \"parsing\", message: \"In line 1 Checksum error\" }\n");
  // The input is read to its end before the output is created, so a bad file leaves no
  // half-written copy behind.
  EXPECT_FALSE(fs::exists(out));
  const auto info = cli({"hex", "info", (dir.path() / "absent.hex").string()});
  EXPECT_EQ(info.exit_code, 1);
  // A file that cannot be opened has a kind of its own, apart from one with bad content.
  EXPECT_THAT(info.err, HasSubstr("kind: \"io\""));
}

// ---- the simulated device of the second family ----------------------------------------------

TEST(Tellurix, StatusAndRecordsAsJson) {
  // The long wait is a limit and not a delay: the command goes on as soon as the first pass over
  // the device is complete.
  const auto status = cli({"tellurix", "status", "-a", "sim:tellurix", "--timeout", "3000", "--wait", "120000"});
  // Without this stop a failed command would lead to an exception from parsing its empty output.
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const auto json = nlohmann::json::parse(status.out);
  // No node is given on the command line, so this is the id found by the inquiry.
  EXPECT_EQ(json["node_id"], 0x30);
  EXPECT_THAT(json["app_id"].get<std::string>(), ::testing::StartsWith("TELLURIX|0.5.0|"));
  EXPECT_EQ(json["meas"]["state"], "Stop");
  EXPECT_TRUE(json["meas"]["vin"].is_number());
  EXPECT_EQ(json["adc"].size(), 7u);
  EXPECT_TRUE(json["control"].contains("fan_speed"));

  // Here the node is named directly, which covers the other way of choosing it.
  const auto records = cli({"tellurix", "config", "-a", "sim:tellurix", "--node", "0x30", "--timeout", "3000", "--wait", "120000"});
  ASSERT_EQ(records.exit_code, 0) << records.err;
  const auto r = nlohmann::json::parse(records.out);
  // The size is checked first because the lines below read fixed positions.
  ASSERT_EQ(r["config"].size(), 16u);
  EXPECT_EQ(r["config"][3]["name"], "v_nom");
  EXPECT_EQ(r["config"][3]["value"], 48000);
  EXPECT_EQ(r["factory"][2]["value"], 1.0);

  // No device answers at another node id.
  const auto absent = cli({"tellurix", "status", "-a", "sim:tellurix", "-n", "5", "--wait", "300"});
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_THAT(absent.err, HasSubstr("The device gave no readings within 300 ms"));
}

TEST(Tellurix, NodesThatNameThemselvesAnotherDeviceAreRefused) {
  struct Case {
    std::vector<std::string> args;
    // The complete text on standard error, including the line end.
    const char* err;
  };
  const Case cases[] = {
      // The generic demo node, and the single module found by the inquiry on its bus.
      {{"tellurix", "status", "-a", "sim", "--node", "5"}, "DeviceIsNotTellurix(\"PeltaGUI demo node\")\n"},
      {{"tellurix", "config", "-a", "sim:module"}, "DeviceIsNotTellurix(\"QDR-450_CON\")\n"},
      {{"tellurix", "flash", "-a", "sim:module"}, "DeviceIsNotTellurix(\"QDR-450_CON\")\n"},
  };
  for (const auto& c : cases) {
    const auto run = cli(c.args);
    // Names the command and the adapter of the failing case.
    EXPECT_EQ(run.exit_code, 1) << c.args[1] << " " << c.args[3];
    EXPECT_EQ(run.err, c.err);
    // For flash this also shows that the update was not begun, as its states would be on standard
    // output.
    EXPECT_EQ(run.out, "");
  }
}

TEST(Tellurix, UpdateFromAFileShowsProgressAndABadFileFails) {
  // The process id in the name keeps test programs that run at the same time out of each other's
  // files.
  const auto dir = fs::temp_directory_path() / fmt::format("peltagui-cli-tellurix-{}", peltagui::test::process_id());
  fs::create_directories(dir);
  // A small image with its descriptor and a newer identity than the simulated device's.
  binary_parser::HexImage image;
  // 3000 bytes at the start of the application, far less than the 0x38000 that the descriptor
  // covers.
  image.write(0x08002000, std::vector<std::uint8_t>(3000, 0x5A));
  // Holds the start, the length and the CRC of the application. The CRC runs over the full length,
  // including the part of the image without data. The same descriptor serves for the other images
  // below.
  const auto descriptor = firmware::encode({0x08002000, 0x38000, image.crc32(0x08002000, 0x38000)});
  image.write(firmware::descriptor_address, descriptor);
  const std::string identity = "TELLURIX|0.6.0|2024-07-01|cli\0";
  image.write(firmware::version_block_address, std::vector<std::uint8_t>(identity.begin(), identity.end()));
  ASSERT_TRUE(image.save_hex(dir / "new.hex"));

  const auto update = cli({"tellurix", "flash", "-a", "sim:tellurix", "--timeout", "3000", "--file", (dir / "new.hex").string()});
  EXPECT_EQ(update.exit_code, 0) << update.err;
  // The same output as every flash command: each state a line on standard output.
  EXPECT_EQ(update.out, "Erasing\nSending(0)\nSending(50)\nSending(100)\nChecking\nEnd\n");
  EXPECT_EQ(update.err, "");

  // An image of what the simulated device runs already.
  const std::string running = std::string("TELLURIX|0.5.0|2024-01-09|g3b1d2e4-release") + '\0';
  // Replaces the identity in the same image; the application data and the descriptor stay as they
  // were.
  image.write(firmware::version_block_address, std::vector<std::uint8_t>(running.begin(), running.end()));
  ASSERT_TRUE(image.save_hex(dir / "same.hex"));
  const auto same = cli({"tellurix", "flash", "-a", "sim:tellurix", "--timeout", "3000", "--file", (dir / "same.hex").string()});
  // Nothing to do counts as success, and the output has no "Erasing", so the device was left
  // alone.
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "Update is not needed\n");

  // Images refused before anything reaches the boot loader: no erase, the reason on standard error.
  binary_parser::HexImage identity_only;
  const std::string newer = std::string("TELLURIX|0.6.1|2024-07-02|cli") + '\0';
  identity_only.write(firmware::descriptor_address, descriptor);
  identity_only.write(firmware::version_block_address, std::vector<std::uint8_t>(newer.begin(), newer.end()));
  ASSERT_TRUE(identity_only.save_hex(dir / "identity-only.hex"));
  // One byte far above the application is enough to have the whole image refused. The identity is
  // made newer again below, or the image would still name the version that is running.
  image.write(0x08041201, std::vector<std::uint8_t>{1});
  image.write(firmware::version_block_address, std::vector<std::uint8_t>(newer.begin(), newer.end()));
  ASSERT_TRUE(image.save_hex(dir / "high.hex"));
  for (const auto& [file, reason] : {std::pair{"identity-only.hex", "No application data in the image"},
                                     std::pair{"high.hex", "Hex values are out of range"}}) {
    SCOPED_TRACE(file);
    const auto refused = cli({"tellurix", "flash", "-a", "sim:tellurix", "--timeout", "3000", "--file", (dir / file).string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, HasSubstr(fmt::format("UpdateError(\"{}\")", reason)));
    // The state shows the message as a quoted string, with its inner quotes escaped:
    // Failed("UpdateError(\"No application data in the image\")"). It is the sole state printed,
    // so nothing was erased.
    EXPECT_EQ(refused.out, fmt::format("Failed({:?})\n", fmt::format("UpdateError(\"{}\")", reason)));
  }

  // A file that cannot be parsed: the bytes of the record add up to 0x18, which asks for the
  // checksum E8, and it ends in E9.
  std::ofstream(dir / "bad.hex") << ":0400000A01020304E9\n";
  const auto bad = cli({"tellurix", "flash", "-a", "sim:tellurix", "--timeout", "3000", "--file", (dir / "bad.hex").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("UpdateError(\"Invalid file BinaryParserError"));
  // Unlike the refused images above, a file that cannot be read gives no state at all, and the
  // reason is on standard error alone.
  EXPECT_EQ(bad.out, "");
  fs::remove_all(dir);
}

}  // namespace
