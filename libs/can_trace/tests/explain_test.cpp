/*
 * Checks the wording given to SDO abort codes, emergency codes, error registers and raw data
 * bytes. The functions under test turn a value into text and keep no state between calls, so the
 * cases can stand in any order. Most of them pin down what happens when a value has no entry of
 * its own.
 */
#include <gtest/gtest.h>

#include <vector>

#include "can_trace/explain.hpp"

namespace {

using canopen::AbortCode;

TEST(Explain, AbortCodesNameTheirCodeAndMeaning) {
  EXPECT_EQ(can_trace::abort_text(AbortCode::Kind::ObjectNotExists),
            "ObjectNotExists (0x06020000): object does not exist in the object dictionary");
  EXPECT_EQ(can_trace::abort_text(AbortCode::Kind::SDOTimeout), "SDOTimeout (0x05040000): SDO protocol timed out");
  // A code without a name still shows its number, but no colon and meaning follow. The loop below
  // relies on this: finding \"): \" proves that a meaning was found.
  EXPECT_EQ(can_trace::abort_text(AbortCode::from_code(0x06040044)), "UnknownError (0x06040044)");
  // Every named code has a meaning.
  for (std::uint32_t code : {0x05030000u, 0x05040005u, 0x06010002u, 0x06090036u, 0x060A0023u, 0x08000024u})
    EXPECT_NE(can_trace::abort_text(AbortCode::from_code(code)).find("): "), std::string::npos) << code;
}

TEST(Explain, EmergencyCodesFallBackToTheirGroup) {
  struct Case {
    std::uint16_t code;
    const char* text;
  };
  // The lookup goes from exact to coarse: the full code, then its upper byte, then its upper
  // digit, and at last \"unknown\". So 0x3210 is matched by 0x32, while 0x3A00 falls through to
  // the digit 3.
  const Case cases[] = {
      {0x0000, "error reset or no error"},
      {0x8130, "life guard or heartbeat error"},
      {0x8131, "communication"},             // not in the table: its upper byte's group
      {0x3210, "voltage inside the device"},  // by upper byte
      {0x3A00, "voltage"},                    // by upper digit
      {0xFF12, "device specific"},
      {0xA000, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(can_trace::error_code_text(c.code), c.text) << c.code;
  EXPECT_EQ(can_trace::error_register_text(0), "none");
  // The names follow the set bits from the lowest up: 0x11 is bits 0 and 4, 0x81 is bits 0 and 7.
  EXPECT_EQ(can_trace::error_register_text(0x11), "generic, communication");
  EXPECT_EQ(can_trace::error_register_text(0x81), "generic, manufacturer");
  EXPECT_EQ(can_trace::emcy_text(canopen::Emcy{0x8130, 0x11, {}}),
            "0x8130 life guard or heartbeat error, register 0x11 (generic, communication)");
}

TEST(Explain, DataIsHexAndTextOnlyWhenPrintable) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* hex;
    const char* text;
  };
  // NULs are dropped at the end only; one between characters makes the text empty, while the hex
  // form still shows it.
  const Case cases[] = {
      {{'P', 'S', 'U', '-', '1'}, "50 53 55 2D 31", "PSU-1"},
      {{'a', 'b', 0, 0}, "61 62 00 00", "ab"},  // trailing NULs of a fixed-size string
      {{'a', 0, 'b'}, "61 00 62", ""},
      {{0x01, 0xA0}, "01 A0", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(can_trace::hex_text(c.bytes), c.hex);
    EXPECT_EQ(can_trace::printable_text(c.bytes), c.text) << c.hex;
  }
}

}  // namespace
