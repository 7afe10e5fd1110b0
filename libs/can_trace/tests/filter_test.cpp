/*
 * Checks how a filter text is parsed and which frames the resulting TraceFilter lets through. A
 * fixed list of sample frames is decoded and offered to the filter, and the names of the accepted
 * ones are joined into one string for comparison. Texts that cannot be parsed must give an error
 * that quotes the wrong part. The last test sets restrictions directly, without the parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "can_trace/filter.hpp"

namespace {

using can_trace::MessageKind;
using can_trace::parse_filter;
using drivers::CanFrame;

// The name identifies the frame in the expected strings, so a change to it must be made there too.
struct Sample {
  const char* name;
  CanFrame frame;
};

CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> bytes) { return CanFrame::make(id, bytes); }

// One frame of every kind, for nodes 5 and 16.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = {
      {"nmt start 5", frame(0x000, {0x01, 0x05})},
      {"nmt start all", frame(0x000, {0x01, 0x00})},  // the codec refuses node 0: undecodable
      {"sync", frame(0x080, {0x01})},
      {"emcy 5", frame(0x085, {0x30, 0x81, 0x11, 0, 0, 0, 0, 0})},
      {"time", frame(0x100, {0, 0, 0, 0, 0, 0})},
      {"tpdo1 16", frame(0x190, {0x01, 0xA0})},
      {"rpdo1 5", frame(0x205, {0x01})},
      {"sdo request 5", frame(0x605, {0x40, 0x08, 0x10, 0, 0, 0, 0, 0})},
      {"sdo answer 16", frame(0x590, {0x4F, 0x08, 0x10, 0, 0x01, 0, 0, 0})},
      {"lss", frame(0x7E5, {0x04, 0x01, 0, 0, 0, 0, 0, 0})},
      {"heartbeat 5", frame(0x705, {0x05})},
      {"boot-up 16", frame(0x710, {0x00})},
      {"undecodable", frame(0x7E6, {0x01})},
  };
  return all;
}

std::string passing(const can_trace::TraceFilter& filter) {
  std::string out;
  for (const auto& s : samples()) {
    // A frame that does not decode is still offered to the filter, with an empty message. That is
    // how kind=undecodable can select it and how the other kinds leave it out.
    const auto decoded = canopen::decode(s.frame);
    const auto message = decoded ? std::optional(*decoded) : std::nullopt;
    if (filter.accepts(s.frame, message)) out += std::string(out.empty() ? "" : ", ") + s.name;
  }
  return out;
}

TEST(TraceFilter, EachKindOfTermSelectsItsFrames) {
  struct Case {
    const char* text;
    const char* passing;
  };
  // Terms are separated by commas and must all hold, while kinds joined by '+' are alternatives.
  // So \"node=5, kind=sdo+heartbeat\" keeps the request and the heartbeat of node 5 but drops its
  // emergency. The node comes from the decoded message: \"nmt start 5\" matches node=5 although
  // its identifier is 0x000.
  const Case cases[] = {
      {"",
       "nmt start 5, nmt start all, sync, emcy 5, time, tpdo1 16, rpdo1 5, sdo request 5, sdo answer 16, lss, "
       "heartbeat 5, boot-up 16, undecodable"},
      {"node=5", "nmt start 5, emcy 5, rpdo1 5, sdo request 5, heartbeat 5"},
      {"node=0x10", "tpdo1 16, sdo answer 16, boot-up 16"},
      {"kind=nmt", "nmt start 5"},
      {"kind=sync", "sync"},
      {"kind=emcy", "emcy 5"},
      {"kind=time", "time"},
      {"kind=pdo", "tpdo1 16, rpdo1 5"},
      {"kind=sdo", "sdo request 5, sdo answer 16"},
      {"kind=lss", "lss"},
      {"kind=heartbeat", "heartbeat 5, boot-up 16"},
      {"kind=undecodable", "nmt start all, undecodable"},
      {"kind=sdo+heartbeat", "sdo request 5, sdo answer 16, heartbeat 5, boot-up 16"},
      {"id=0x080", "sync"},
      {"id=0x580-0x6FF", "sdo request 5, sdo answer 16"},
      {"id=0x700-0x7FF", "lss, heartbeat 5, boot-up 16, undecodable"},
      {"node=5, kind=sdo+heartbeat", "sdo request 5, heartbeat 5"},
      {"node=16,id=0x180-0x1FF", "tpdo1 16"},
      {"node=5,kind=lss", ""},
  };
  for (const auto& c : cases) {
    const auto filter = parse_filter(c.text);
    // Fatal on failure, because the filter is dereferenced in the next step.
    ASSERT_TRUE(filter) << c.text << ": " << filter.error();
    EXPECT_EQ(passing(*filter), c.passing) << c.text;
  }
}

TEST(TraceFilter, WrongTermsAreRefusedWithTheirReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The node cases sit just outside both ends of 1 to 127. The identifier cases cover a range
  // whose first value is above its last, and 0x800, one past the largest 11-bit identifier.
  const Case cases[] = {
      {"node=0", "invalid node \"0\": expected 1 to 127"},
      {"node=128", "invalid node \"128\": expected 1 to 127"},
      {"node=x", "invalid node \"x\": expected 1 to 127"},
      {"kind=pdo+bogus",
       "unknown kind \"bogus\": expected nmt, sync, emcy, time, pdo, sdo, lss, heartbeat, undecodable"},
      {"id=0x600-0x580",
       "invalid identifier range \"0x600-0x580\": expected an identifier or first-last, up to 0x7FF"},
      {"id=0x800", "invalid identifier range \"0x800\": expected an identifier or first-last, up to 0x7FF"},
      {"colour=red", "unknown filter term \"colour\": expected node, kind or id"},
      {"node", "filter term \"node\" is not name=value (node, kind or id)"},
  };
  for (const auto& c : cases) {
    const auto filter = parse_filter(c.text);
    ASSERT_FALSE(filter) << c.text;
    EXPECT_EQ(filter.error(), c.error) << c.text;
  }
}

TEST(TraceFilter, PassesAllOnlyWithoutAnyRestriction) {
  can_trace::TraceFilter filter;
  EXPECT_TRUE(filter.passes_all());
  filter.set_kind(MessageKind::Undecodable, false);
  EXPECT_FALSE(filter.passes_all());
  // Allowing the kind again leaves the identifier range as the one restriction for the last check.
  filter.set_kind(MessageKind::Undecodable, true);
  // A range over all 11-bit identifiers still counts as a restriction, so passes_all() goes by
  // what is set and not by what it would refuse.
  filter.set_ids(can_trace::IdRange{0, 0x7FF});
  EXPECT_FALSE(filter.passes_all());
}

}  // namespace
