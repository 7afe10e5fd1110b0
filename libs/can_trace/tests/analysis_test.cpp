/*
 * Feeds candump text through AnalysisLoader and checks the records, SDO transfers, node states and
 * filtered rows that come out. A test writes its trace to the fixture's path, or leaves that path
 * empty, then builds a loader and calls wait() for the analysis or an error. The writing stream
 * must be closed before the loader starts, because the two share nothing but the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "can_trace/analysis.hpp"

namespace {

namespace fs = std::filesystem;

// The process id and the test name in the path keep tests that run in parallel apart. Removal
// takes an error_code so that a failure cannot throw out of the destructor.
struct TraceFileFixture : ::testing::Test {
  fs::path path = fs::temp_directory_path() /
                  ("can_trace_analysis_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
  ~TraceFileFixture() override {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// Node 5 answers an upload of 0x1008 in segments, node 16 beats and then goes quiet.
constexpr const char* service_trace =
    "(100.000000) can0 710#05\n"
    "(100.100000) can0 605#4008100000000000\n"
    "(100.101000) can0 585#4108100007000000\n"
    "(100.102000) can0 605#6000000000000000\n"
    "(100.103000) can0 585#015053552D313030\n"
    "(100.500000) can0 710#05\n"
    "(100.700000) can0 7E6#01\n"
    "(101.000000) can0 710#05\n"
    "(103.000000) can0 080#00\n";

TEST_F(TraceFileFixture, LoadingATraceFillsEveryView) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the loader opens the file.
  std::ofstream(path) << service_trace;
  can_trace::AnalysisLoader loader(path);
  auto analysed = loader.wait();
  ASSERT_TRUE(analysed) << fmt::format("{}", analysed.error());
  EXPECT_FLOAT_EQ(loader.progress(), 1.0f);
  ASSERT_EQ(analysed->trace.records.size(), 9u);
  // The end is the time of the last record, here the SYNC, so node 16 has been silent for 103 -
  // 101 = 2 s.
  EXPECT_EQ(analysed->end, can_trace::TraceTime{std::chrono::seconds(103)});

  const auto transfers = analysed->transfers.transfers();
  ASSERT_EQ(transfers.size(), 1u);
  // The duration runs from the request at 100.100 to the last segment at 100.103.
  const auto row = can_trace::row_text(*transfers[0]);
  EXPECT_EQ(row.object, "0x1008:00");
  EXPECT_EQ(row.text, "PSU-100");
  EXPECT_EQ(row.result, "Done");
  EXPECT_EQ(row.duration, "3.0 ms");

  const auto& node = analysed->network.nodes().at(16);
  const auto node_row = analysed->network.row_text(node, analysed->end);
  EXPECT_EQ(node_row.state, "Operational");
  EXPECT_TRUE(node_row.lost);  // 2 s without a heartbeat that came every 0.5 s
  EXPECT_EQ(node_row.since, "2.0 s heartbeat lost");

  struct Case {
    const char* filter;
    std::vector<std::uint32_t> rows;
  };
  // Rows are zero-based record indices: the 0x710 frames of node 16 are records 0, 5 and 7.
  const Case cases[] = {
      {"", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"kind=sdo", {1, 2, 3, 4}},
      {"node=16", {0, 5, 7}},
      {"kind=undecodable+sync", {6, 8}},
      {"id=0x585", {2, 4}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(can_trace::filter_rows(*analysed, *can_trace::parse_filter(c.filter)), c.rows) << c.filter;
}

TEST_F(TraceFileFixture, ALoaderThatIsLeftStopsItsWork) {
  {
    std::ofstream out(path);
    for (int i = 0; i < 300000; ++i) out << "(1000.000100) can0 705#05\n";
  }
  {
    can_trace::AnalysisLoader loader(path);  // destroyed at once: ends without finishing the file
  }
  can_trace::AnalysisLoader loader(path);
  const auto analysed = loader.wait();
  ASSERT_TRUE(analysed);
  EXPECT_EQ(analysed->info.size(), 300000u);
}

TEST_F(TraceFileFixture, AMissingFileGivesItsError) {
  // Nothing was written at path in this test, so a name below it cannot be opened.
  can_trace::AnalysisLoader loader(path / "none.log");
  const auto analysed = loader.wait();
  ASSERT_FALSE(analysed);
  EXPECT_TRUE(std::holds_alternative<can_trace::TraceError::Open>(analysed.error().value));
}

}  // namespace
