// A family that is only its tables: its simulated device, made of the shell, answers a client's
// reads and writes of its objects and record and takes an image through its boot loader.

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <chrono>
#include <thread>

#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "third_family.hpp"

namespace {

using namespace std::chrono_literals;
namespace third = third_family;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> words_bytes(std::initializer_list<std::uint32_t> words) {
  return sim::words_bytes(std::vector<std::uint32_t>(words));
}
// Limits as the record gives them: a presence byte and the word, each.
sim::Bytes limits(std::initializer_list<std::uint32_t> words) {
  // Three words give 15 bytes: three times one presence byte and four bytes of value.
  sim::Bytes out;
  for (const auto w : words) {
    out.push_back(1);
    for (const auto b : words_bytes({w})) out.push_back(b);
  }
  return out;
}
// Keeps the bit pattern instead of converting the number: 1.5f becomes 0x3FC00000, not 1.
std::uint32_t f32(float v) { return std::bit_cast<std::uint32_t>(v); }
// Negative values wrap to two's complement, so -5 becomes 0xFFFFFFFB.
std::uint32_t i32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Turns a result into text the tests can search for an error's name. An unexpected success reads
// "accepted", which contains none of those names, so the search fails as it should.
template <typename T>
std::string failure(const tl::expected<T, canopen_client::ClientError>& result) {
  return result ? std::string("accepted") : fmt::format("{}", result.error());
}

struct ThirdFamily : ::testing::Test {
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  // The device has to be on the bus before `node` is created below, because the selector addresses
  // it by id and `value()` throws if creation fails.
  third::Device device{vbus};
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
  std::shared_ptr<canopen_client::Node> node =
      canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{third::node_id}}).value();

  std::vector<std::uint32_t> words(std::uint16_t index, std::uint8_t sub) {
    // A failed read yields one odd word instead of an empty list, so the check that the refused
    // list is empty can't pass because of an error.
    return node->read_as<std::vector<std::uint32_t>>(index, sub, 2s).value_or(std::vector<std::uint32_t>{0xDEAD});
  }
  auto write(sim::ObjectKey key, std::span<const std::uint8_t> data) { return node->write(key.first, key.second, data, 2s); }
  auto write_word(sim::ObjectKey key, std::uint32_t w) { return write(key, words_bytes({w})); }
  // Polls the erase object until it reads a single zero byte. A failed read counts as not finished
  // yet, and after 5 s without success the answer is false.
  bool erased() {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (node->read(third::erase.first, third::erase.second, 2s).value_or(sim::Bytes{}) == sim::Bytes{0}) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Erase, descriptor, each page after its address; then the check's answer.
  std::uint8_t flash(const sim::Bytes& image) {
    // The checks here are EXPECT and not ASSERT, since gtest's fatal assertions return without a
    // value and this helper has to return one.
    EXPECT_TRUE(write_word(third::erase, 1));
    EXPECT_TRUE(erased());
    // The checksum covers the image bytes alone; the 0xFF padding of the last page is not part of
    // it, matching the size sent in the descriptor.
    const auto crc = static_cast<std::uint32_t>(::crc32(0L, image.data(), static_cast<uInt>(image.size())));
    EXPECT_TRUE(write(third::descriptor, words_bytes({third::first_page, static_cast<std::uint32_t>(image.size()), crc})));
    // The 4396-byte test image takes three rounds, at offsets 0, 2048 and 4096. The last page
    // carries 300 image bytes and 1748 bytes of 0xFF, because pages are written whole.
    for (std::size_t at = 0; at < image.size(); at += sim::BootFlash::page_size) {
      sim::Bytes page(sim::BootFlash::page_size, 0xFF);
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), std::min<std::size_t>(page.size(), image.size() - at),
                  page.begin());
      EXPECT_TRUE(write_word(third::address, third::first_page + static_cast<std::uint32_t>(at)));
      EXPECT_TRUE(write(third::page, page));
    }
    const auto check = node->read(third::check.first, third::check.second, 2s);
    // 0xEE marks an answer that is missing or of the wrong length, distinct from 1 for a passed
    // check and 0 for a failed one.
    return check && check->size() == 1 ? (*check)[0] : 0xEE;
  }
  static sim::Bytes image() {
    sim::Bytes out(2 * sim::BootFlash::page_size + 300);
    // `i * 7` alone repeats every 256 bytes and would make the full pages identical. Adding `i /
    // 256` sets them apart: offsets 0, 2048 and 4096 hold 0, 8 and 16, so swapped pages are
    // noticed.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return out;
  }
};

TEST_F(ThirdFamily, ServesItsObjectsAndItsRecord) {
  EXPECT_EQ(node->read_as<std::string>(0x1008, 0, 2s).value(), third::device_name);
  EXPECT_EQ(node->read_as<std::string>(0x100A, 0, 2s).value(), third::version);
  // The first two measures come from the settings record; the 2 is the count of alarms set, the
  // first and the last of four.
  EXPECT_EQ(words(0x3000, 1), (std::vector<std::uint32_t>{100, i32(-5), 2}));
  EXPECT_EQ(node->read(0x3003, 0, 2s).value(), (sim::Bytes{1, 0, 0, 1}));

  const std::vector<std::uint32_t> defaults{100, i32(-5), f32(1.5f)};
  EXPECT_EQ(words(0x3001, 1), defaults);
  EXPECT_EQ(words(0x3001, 4), defaults);
  EXPECT_EQ(node->read(0x3001, 2, 2s).value(), limits({10, i32(-40), f32(0.5f)}));
  EXPECT_EQ(node->read(0x3001, 3, 2s).value(), limits({1000, 40, f32(4.0f)}));
  EXPECT_TRUE(words(0x3001, 5).empty());

  ASSERT_TRUE(write({0x3001, 1}, words_bytes({200, 3, f32(2.0f)})));
  // Reads the record straight from the shell, so the write is confirmed without going through SDO
  // again.
  EXPECT_EQ(device.shell().record_values(0x3001), (std::vector<std::uint32_t>{200, 3, f32(2.0f)}));
  EXPECT_EQ(words(0x3000, 1)[0], 200u) << "the measures follow the record";

  // Out of range: nothing stored, the refused ones listed as address + 1.
  EXPECT_NE(failure(write({0x3001, 1}, words_bytes({5, 3, f32(9.0f)}))).find("InvalidValueParameter"), std::string::npos);
  // 5 is below the minimum of 10 at address 0 and 9.0 above the maximum of 4.0 at address 2, which
  // gives 1 and 3. The trim of 3 is in range and not listed.
  EXPECT_EQ(words(0x3001, 5), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(words(0x3001, 1), (std::vector<std::uint32_t>{200, 3, f32(2.0f)}));
  EXPECT_NE(failure(write({0x3001, 1}, words_bytes({200, 3}))).find("DataLengthMismatch"), std::string::npos)
      << "a record is written whole";
  EXPECT_NE(failure(write({0x3001, 2}, words_bytes({1}))).find("AttemptWriteReadOnly"), std::string::npos);
}

TEST_F(ThirdFamily, BootLoaderTakesAnImageAndStartsIt) {
  // Before an erase no page is taken; addresses outside the area or off a page boundary never.
  EXPECT_NE(failure(write(third::page, sim::Bytes(sim::BootFlash::page_size))).find("DataCannotBeTransferedPresentState"),
            std::string::npos);
  ASSERT_TRUE(write_word(third::erase, 1));
  ASSERT_TRUE(erased());
  // The three addresses are 0x08003800, just below the area, 0x08004004, off a page boundary, and
  // 0x08008000, just past the last page. Even the one that is too low is answered with
  // `ValueTooHigh`.
  for (const std::uint32_t address : {third::first_page - sim::BootFlash::page_size, third::first_page + 4,
                                      third::last_page + sim::BootFlash::page_size})
    EXPECT_NE(failure(write_word(third::address, address)).find("ValueTooHigh"), std::string::npos) << address;
  EXPECT_NE(failure(write(third::page, sim::Bytes(sim::BootFlash::page_size))).find("DataCannotBeTransferedPresentState"),
            std::string::npos)
      << "a page without its address";
  EXPECT_FALSE(write_word(third::start, 1)) << "nothing checked yet";

  const auto bytes = image();
  // `flash` erases once more itself, so it doesn't depend on the erase and the refused writes
  // above.
  EXPECT_EQ(flash(bytes), 1);
  EXPECT_EQ(device.shell().pages(), (std::vector<std::uint32_t>{third::first_page, third::first_page + 0x800,
                                                                 third::first_page + 0x1000}));
  EXPECT_EQ(device.shell().flash(third::first_page, static_cast<std::uint32_t>(bytes.size())), bytes);
  ASSERT_TRUE(write_word(third::start, 1));
  EXPECT_EQ(node->read_as<std::string>(0x100A, 0, 2s).value(), third::version_after_update);

  const auto writes = device.shell().boot_writes();
  // The descriptor's 12 bytes are its three words. The check leaves no entry since it is a read,
  // and only the tail is compared because the earlier attempts may come before it.
  const std::vector<std::string> last{"5800:01 1", "5800:02 12", "5801:00 0x08004000", "5802:00 2048",
                                      "5801:00 0x08004800", "5802:00 2048", "5801:00 0x08005000", "5802:00 2048",
                                      "5800:04 1"};
  // Must be fatal: with fewer entries, the iterator below would point before the beginning.
  ASSERT_GE(writes.size(), last.size());
  EXPECT_EQ(std::vector<std::string>(writes.end() - static_cast<std::ptrdiff_t>(last.size()), writes.end()), last);
}

TEST_F(ThirdFamily, FaultsOfTheShellReachTheNewFamily) {
  // Armed before flashing, so the damage happens on the device's side while the descriptor still
  // carries the checksum of the intact image.
  device.shell().corrupt_next_page();
  EXPECT_EQ(flash(image()), 0) << "a corrupted page fails the check";
  EXPECT_NE(failure(write_word(third::start, 1)).find("DataCannotBeTransferedPresentState"), std::string::npos);
  EXPECT_EQ(device.running_version(), third::version);

  device.shell().keep_erasing(true);
  ASSERT_TRUE(write_word(third::erase, 1));
  std::this_thread::sleep_for(80ms);  // twice the erase time
  EXPECT_EQ(node->read(third::erase.first, third::erase.second, 2s).value(), sim::Bytes{1}) << "still erasing";
  // Releasing the hold lets the same erase finish; no second erase command is sent.
  device.shell().keep_erasing(false);
  EXPECT_TRUE(erased());

  device.shell().silence_boot_loader(true);
  // The time-out is short because it is meant to run out.
  EXPECT_NE(failure(node->read(third::check.first, third::check.second, 100ms)).find("Timeout"), std::string::npos);
  EXPECT_EQ(node->read_as<std::string>(0x1008, 0, 2s).value(), third::device_name) << "the rest goes on";
}

}  // namespace
