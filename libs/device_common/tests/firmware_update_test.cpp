// What both update procedures share: the page plan and the image's version text.

#include "device_common/firmware_update.hpp"
#include "device_common/update_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binary_parser/hex_parser.hpp"
#include "logging/log.hpp"

namespace device_common {
namespace {

// Both ends of a range are included, so 0x08002000 to 0x08002FFF makes 4096 bytes. Each range's
// pattern starts 1, 8, 15, so its first byte differs from the 0xFF padding and a shifted copy
// would not compare equal.
binary_parser::HexImage image_with(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  binary_parser::HexImage image;
  for (const auto& [first, last] : ranges) {
    std::vector<std::uint8_t> bytes(last - first + 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    image.write(first, bytes);
  }
  return image;
}

std::vector<std::uint32_t> addresses(const PagePlan& plan) {
  std::vector<std::uint32_t> out;
  for (const auto& page : plan.pages) out.push_back(page.address);
  return out;
}

TEST(PagePlan, RunsStartAfterGapsAndTheLastPageIsPadded) {
  const auto image = image_with({{0x08002000, 0x08002FFF}, {0x08004000, 0x08004063}});
  // The first range fills two pages of 0x800 bytes. The second starts after a gap of 0x1000 bytes,
  // so its page opens a new run, while the page at 0x08002800 continues the first one.
  const auto plan = plan_pages(image, 0x08002000, 0x08004063);
  ASSERT_EQ(addresses(plan), (std::vector<std::uint32_t>{0x08002000, 0x08002800, 0x08004000}));
  EXPECT_TRUE(plan.pages[0].new_run);
  EXPECT_FALSE(plan.pages[1].new_run);
  EXPECT_TRUE(plan.pages[2].new_run);
  // 100 bytes of data, then 1948 bytes 0xFF.
  const auto& last = plan.pages[2].data;
  ASSERT_EQ(last.size(), page_size);
  EXPECT_TRUE(std::equal(last.begin(), last.begin() + 100, image.read(0x08004000, 100).begin()));
  EXPECT_TRUE(std::all_of(last.begin() + 100, last.end(), [](auto b) { return b == 0xFF; }));
}

// The page of the image's last byte is always written, also when that byte starts the page.
TEST(PagePlan, EveryPageOfTheRangeIsCounted) {
  const struct {
    const char* name;
    std::uint32_t first;
    std::uint32_t last;
    std::vector<std::uint32_t> pages;
  } cases[] = {
      {"one byte", 0x08002000, 0x08002000, {0x08002000}},
      {"last byte starts a page", 0x08002000, 0x08002800, {0x08002000, 0x08002800}},
      {"last byte ends a page", 0x08002000, 0x08002FFF, {0x08002000, 0x08002800}},
      // Pages sit at page boundaries whatever the image's first address.
      {"data from inside a page", 0x08002100, 0x08002900, {0x08002000, 0x08002800}},
      {"data from inside the last page", 0x0803C900, 0x0803CFFF, {0x0803C800}},
      {"nothing starts above 0x0803CFFF", 0x0803C800, 0x0803D7FF, {0x0803C800}},
  };
  // The image holds exactly the range asked for, so the expected pages follow from the two
  // addresses alone. From 0x08002000 to 0x08002800 are 2049 bytes, one more than a page, hence two
  // pages.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = image_with({{c.first, c.last}});
    const auto plan = plan_pages(image, c.first, c.last);
    EXPECT_EQ(addresses(plan), c.pages);
    EXPECT_FALSE(plan.cut);
    // The page of the first byte holds 0xFF before it and the image's bytes from it on.
    const auto& head = plan.pages.front();
    // For data from 0x08002100 the page starts at 0x08002000, so 256 bytes of padding come before
    // the first image byte.
    const auto before = c.first - head.address;
    EXPECT_TRUE(std::all_of(head.data.begin(), head.data.begin() + before, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(head.data[before], image.read(c.first, 1)[0]);
    // The image's last byte is on the flash the pages make up.
    const auto& tail = plan.pages.back();
    // In the case that ends at 0x0803D7FF, the last byte lies 4095 bytes into a page of 2048 and
    // is on no page, so there is nothing to compare.
    if (c.last - tail.address < page_size) {
      EXPECT_EQ(tail.data[c.last - tail.address], image.read(c.last, 1)[0]);
    }
  }
  // An end one below the start is an empty range and gives no pages, although the image has a byte
  // at the start address.
  EXPECT_TRUE(plan_pages(image_with({{0x08002000, 0x08002000}}), 0x08002000, 0x08001FFF).pages.empty());
}

// The refusals come from the image alone, before anything is sent to a boot loader.
TEST(PlanUpdate, RefusesImagesThatWouldNotBeWrittenWhole) {
  // Data in one of these ranges makes the plan fail, and the message names the first such address.
  // Data from 0x08040000 to 0x08040010 is therefore reported at 0x0804000C, where the second range
  // begins, not at its own start.
  const AddressRange unwritten[] = {{0x0803D000, 0x0803FFFF}, {0x0804000C, 0x08040FFF}};
  const ImageRules rules{.limit = 0x08041200, .cut_after = std::nullopt, .unwritten = unwritten};
  const struct {
    const char* name;
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::optional<std::string> refusal;
  } cases[] = {
      {"empty image", {}, "No data in the image"},
      {"above the limit", {{0x08002000, 0x080027FF}, {0x08041201, 0x08041201}}, "Hex values are out of range"},
      {"below the flash", {{0x07FFFFFF, 0x080027FF}}, "Hex values are out of range"},
      {"data after the application area", {{0x08002000, 0x080027FF}, {0x0803E123, 0x0803E200}},
       "Image data at 0x0803E123 is not written"},
      {"data between descriptor and version block", {{0x08002000, 0x080027FF}, {0x08040000, 0x08040010}},
       "Image data at 0x0804000C is not written"},
      {"boot loader, descriptor and version only",
       {{0x08000000, 0x08001FFF}, {0x08040000, 0x0804000B}, {0x08041000, 0x08041010}},
       "No application data in the image"},
      {"application, descriptor and version", {{0x08002100, 0x080027FF}, {0x08040000, 0x0804000B}, {0x08041000, 0x08041010}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The accepted image has descriptor and version data besides the application, yet only the
    // application gets a page. Its data starts at 0x08002100, and the page at the boundary below,
    // 0x08002000.
    const auto plan = plan_update(image_with(c.ranges), rules, "test");
    if (c.refusal) {
      // The assertion has to stop the test here, since error() may only be read when there is no
      // plan.
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.refusal);
    } else {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ(addresses(*plan), std::vector<std::uint32_t>{0x08002000});
    }
  }
  // Without such ranges the same data is simply not paged.
  const auto plain = plan_update(image_with({{0x08002000, 0x080027FF}, {0x0803E123, 0x0803E200}}),
                                 ImageRules{.limit = 0x08041200, .cut_after = std::nullopt, .unwritten = {}}, "test");
  ASSERT_TRUE(plain);
  EXPECT_EQ(addresses(*plain), std::vector<std::uint32_t>{0x08002000});
}

TEST(PagePlan, CutLeavesOutThePagesAboveIt) {
  // The range is 0x3800 bytes long, which is seven pages of 0x800.
  const auto image = image_with({{0x08039800, 0x0803CFFF}});
  const auto whole = plan_pages(image, 0x08039800, 0x0803CFFF);
  EXPECT_EQ(whole.pages.size(), 7U);
  EXPECT_FALSE(whole.cut);
  // The first page ends exactly at the cut address, 0x08039FFF, and stays. The six above it are
  // left out, which sets the cut flag.
  const auto cut = plan_pages(image, 0x08039800, 0x0803CFFF, 0x08039FFF);
  EXPECT_EQ(addresses(cut), std::vector<std::uint32_t>{0x08039800});
  EXPECT_TRUE(cut.cut);
  // A cut above the data changes nothing.
  EXPECT_FALSE(plan_pages(image_with({{0x08002000, 0x080027FF}}), 0x08002000, 0x080027FF, 0x08039FFF).cut);
}

TEST(ApplicationRange, BootLoaderDataIsSkippedAndTheLimitHolds) {
  // Takes the log output for the length of this test, so that the message about skipped data can
  // be checked at the end.
  auto log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scope(log);
  const struct {
    std::uint32_t first;
    std::uint32_t last;
    std::optional<binary_parser::Bounds> range;
  } cases[] = {
      {0x08000000, 0x08002FFF, binary_parser::Bounds{0x08002000, 0x08002FFF}},
      {0x08002000, 0x08041200, binary_parser::Bounds{0x08002000, 0x08041200}},
      {0x08002000, 0x08041201, std::nullopt},
      {0x07FFFFFF, 0x08002000, std::nullopt},
  };
  for (const auto& c : cases) {
    // The image has data only at the two end addresses. The first case still yields a start of
    // 0x08002000, where there is no byte, so the start is clamped rather than searched for. The
    // limit itself is allowed: 0x08041200 passes and 0x08041201 does not.
    EXPECT_EQ(application_range(image_with({{c.first, c.first}, {c.last, c.last}}), 0x08041200, "test"), c.range)
        << std::hex << c.first << ".." << c.last;
  }
  EXPECT_TRUE(log->contains(logging::Level::Debug, "test", "Ignoring bootloader data"));
  // An image without data has no range at all.
  EXPECT_FALSE(application_range(binary_parser::HexImage{}, 0x08041200, "test").has_value());
}

TEST(ImageVersion, DebugFormIsTheDecodingResult) {
  binary_parser::HexImage image;
  // The zero ends the text, so the y behind it must not show up in the result.
  const std::vector<std::uint8_t> text = {'Q', '|', '1', '.', '0', '.', '0', '|', '|', 'x', 0, 'y'};
  image.write(0x08041000, text);
  EXPECT_EQ(debug_string(image_version(image, 0x08041000)), "Ok(\"Q|1.0.0||x\")");
  // Overwrites the start of the earlier text. 0xC3 opens a two-byte UTF-8 sequence that 0x28
  // cannot continue, so the error is at index 2 and covers one byte.
  image.write(0x08041000, std::vector<std::uint8_t>{'A', 'B', 0xC3, 0x28, 0});
  EXPECT_EQ(debug_string(image_version(image, 0x08041000)), "Err(Utf8Error { index: 2, length: 1 })");
}

}  // namespace
}  // namespace device_common

namespace device_common {
namespace {

using UpdateState = UpdateStateOf<update_states::NotInitiaded, update_states::Initiated, update_states::Erasing,
                            update_states::Sending, update_states::Checking, update_states::End, update_states::Failed>;

TEST(UpdateState, DebugFormsAreTheTextsThePagesShow) {
  // A default state is the first alternative of the list. Percentages print as the shortest text
  // that reads back as the same float, so a third of 100 shows as 33.333332, and quotes inside a
  // failure text come out escaped.
  const std::pair<UpdateState, std::string_view> cases[] = {
      {UpdateState{}, "NotInitiaded"},
      {UpdateState{UpdateState::Initiated{}}, "Initiated"},
      {UpdateState{UpdateState::Erasing{}}, "Erasing"},
      {UpdateState{UpdateState::Sending{0}}, "Sending(0)"},
      {UpdateState{UpdateState::Sending{37.5f}}, "Sending(37.5)"},
      {UpdateState{UpdateState::Sending{100.0f / 3.0f}}, "Sending(33.333332)"},
      {UpdateState{UpdateState::Checking{}}, "Checking"},
      {UpdateState{UpdateState::End{}}, "End"},
      {UpdateState{UpdateState::Failed{"UpdateError(\"CRC failed\")"}}, "Failed(\"UpdateError(\\\"CRC failed\\\")\")"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(fmt::format("{}", state), text);
  // Equality takes in the percentage and the failure text, not just which state it is.
  EXPECT_EQ(UpdateState{UpdateState::Sending{50}}, UpdateState{UpdateState::Sending{50}});
  EXPECT_NE(UpdateState{UpdateState::Sending{50}}, UpdateState{UpdateState::Sending{100}});
  EXPECT_NE(UpdateState{UpdateState::Failed{"a"}}, UpdateState{UpdateState::Failed{"b"}});
}

}  // namespace
}  // namespace device_common
