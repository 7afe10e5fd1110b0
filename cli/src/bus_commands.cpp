// Commands that open an adapter: ports, sniff, sdo read|write, lss inquire.

#include <chrono>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "can_trace/filter.hpp"
#include "canopen_client/node.hpp"
#include "canopen_text/sniffer_text.hpp"
#include "canopen_text/value_text.hpp"
#include "commands.hpp"
#include "connection/connection.hpp"
#include "drivers/bit_rate.hpp"
#include "logging/log.hpp"
#include "parse.hpp"
#include "stop_request.hpp"

namespace peltagui::cli {

namespace {

using canopen_client::Bus;
using canopen_client::ClientError;
using Clock = std::chrono::steady_clock;

constexpr const char* log_target = "peltagui::cli";

}  // namespace

// Both texts are parsed before the adapter is touched, so a mistyped bit rate or adapter name
// gives `exit_usage` with nothing opened, while an adapter that cannot be opened gives
// `exit_failed`. The message is printed here in each case, so callers only pass the code on.
tl::expected<std::shared_ptr<Bus>, int> open_adapter(const BusOptions& options) {
  const auto bit_rate = parse_bit_rate(options.bit_rate);
  if (!bit_rate) return tl::unexpected(usage_error(bit_rate.error()));
  auto entry = connection::parse_adapter(options.adapter);
  if (!entry) return tl::unexpected(usage_error(entry.error()));
  // The simulated sources are included here whatever the user asked to have listed; only
  // `run_ports` makes them optional.
  auto sources = connection::adapter_sources(true);
  sources.usb_can.close_on_release = true;  // an adapter left on the bus would keep collecting frames
  auto bus = connection::open_entry(*entry, *bit_rate, sources);
  if (!bus) {
    fmt::print(stderr, "{}\n", bus.error());
    return tl::unexpected(int{exit_failed});
  }
  LOG_DEBUG(log_target, "Opened {} at {} bit/s", entry->short_label(), *bit_rate);
  return *bus;
}

namespace {

// A failed bus operation on standard error. A time-out on a bus that never delivered a single
// frame usually means a bit rate other than the bus's: the adapter then sees no valid frame.
int report_failure(const ClientError& error, const Bus& bus, const BusOptions& options) {
  fmt::print(stderr, "{}\n", error_text(error));
  // The count covers every frame of the bus, not just answers to this request: a single heartbeat
  // from another node is enough to show that the bit rate fits, and the hint is then left out.
  if ((error.is<ClientError::SdoTimeout>() || error.is<ClientError::Timeout>()) && bus.frames_received() == 0)
    fmt::print(stderr, "No frame at all arrived from the bus: check that --bitrate ({}) is the bus's bit rate\n",
               options.bit_rate);
  return exit_failed;
}

// False once standard output is gone (the reader of a pipe ended).
bool print_line(const std::string& line) {
  // Flushing each line lets the reader of a pipe see a frame at once, and makes a lost output show
  // up at this line instead of when the buffer fills.
  return std::fputs(line.c_str(), stdout) >= 0 && std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
}

// What a read or a write needs once its options are checked. The bus options are kept for the bit
// rate that `report_failure` may quote.
struct Transfer {
  std::shared_ptr<canopen_client::Node> node;
  BusOptions bus;
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::chrono::milliseconds timeout{};
  // Its `data_type` is empty for plain bytes, which are then shown and entered as hexadecimal
  // digits.
  ValueType type;
};

// Parses the node, object, type and time-out and opens the adapter; or the exit code.
tl::expected<Transfer, int> prepare_transfer(const SdoOptions& options) {
  // "0" and "200" both fit the 8-bit number and are refused by the range instead: CANopen node ids
  // run from 1 to 127.
  const auto node_id = parse_number<std::uint8_t>(options.node);
  if (!node_id || *node_id < 1 || *node_id > 127)
    return tl::unexpected(usage_error(fmt::format("invalid node id \"{}\": expected 1 to 127", options.node)));
  const auto index = parse_number_option<std::uint16_t>("index", options.index);
  if (!index) return tl::unexpected(usage_error(index.error()));
  const auto subindex = parse_number_option<std::uint8_t>("subindex", options.subindex);
  if (!subindex) return tl::unexpected(usage_error(subindex.error()));
  const auto timeout = parse_number_option<std::uint32_t>("time-out", options.timeout_ms);
  if (!timeout) return tl::unexpected(usage_error(timeout.error()));
  const auto type = find_value_type(options.type);
  if (!type) return tl::unexpected(usage_error(fmt::format("unknown type \"{}\"", options.type)));

  // Opened only after every text has been accepted, so a usage error leaves the bus alone.
  auto bus = open_adapter(options.bus);
  if (!bus) return tl::unexpected(bus.error());
  const std::chrono::milliseconds ms(*timeout);
  auto node = canopen_client::Node::create(*bus, {canopen_client::NodeSelector::Id{*node_id}}, ms);
  if (!node) {
    fmt::print(stderr, "{}\n", error_text(node.error()));
    return tl::unexpected(int{exit_failed});
  }
  // Filled by position: the order here must follow the fields of `Transfer`.
  return Transfer{std::move(*node), options.bus, *index, *subindex, ms, *type};
}

// Integer values may be given in hexadecimal too ("0x1F"); the type's conversion then checks the
// range of the number as usual.
std::string decimal_value(eds::DataType type, const std::string& value) {
  using Kind = eds::DataType::Kind;
  // "0x1F" becomes "31". The digits are read as a number and not as a bit pattern, so "0xFF" for
  // an 8-bit signed type becomes "255", which is out of range, and not -1.
  switch (type.kind()) {
    case Kind::Integer8: case Kind::Integer16: case Kind::Integer32: case Kind::Integer64:
    case Kind::Unsigned8: case Kind::Unsigned16: case Kind::Unsigned32: case Kind::Unsigned64:
      if (value.starts_with("0x") || value.starts_with("0X")) {
        // Text that is no 64-bit number after all goes on as typed, and the type's conversion
        // judges it.
        if (const auto number = parse_number<std::uint64_t>(value)) return fmt::format("{}", *number);
      }
      return value;
    // Other types keep their text untouched: in a string, "0x1F" is four characters and not a
    // number.
    default: return value;
  }
}

}  // namespace

// A reader that stops early, as `head` does, ends the list but is no failure.
int run_ports(bool simulate) {
  for (const auto& entry : connection::build_interface_list(connection::adapter_sources(simulate)))
    if (!print_line(entry.list_label())) break;
  return exit_ok;
}

// Options are all parsed before the adapter is opened. After that the count, the deadline, a stop
// request or a closed output each end the loop with `exit_ok`; only a failed driver gives
// `exit_failed`.
int run_sniff(const SniffOptions& options) {
  std::optional<std::uint64_t> count;
  if (options.count) {
    auto parsed = parse_number_option<std::uint64_t>("count", *options.count);
    if (!parsed) return usage_error(parsed.error());
    count = *parsed;
  }
  std::optional<std::chrono::nanoseconds> seconds;
  if (options.seconds) {
    auto parsed = parse_seconds(*options.seconds);
    if (!parsed) return usage_error(parsed.error());
    seconds = *parsed;
  }
  const bool candump = options.format == "candump";
  can_trace::TraceFilter filter;
  if (options.filter) {
    auto parsed = can_trace::parse_filter(*options.filter);
    if (!parsed) return usage_error(parsed.error());
    filter = *parsed;
  }

  auto bus = open_adapter(options.bus);
  if (!bus) return bus.error();
  // Counted from the moment the bus is open.
  const auto deadline = seconds ? Clock::now() + *seconds : Clock::time_point::max();
  auto received = (*bus)->subscribe();
  auto sent = (*bus)->subscribe_sent();
  catch_stop_requests();

  std::uint64_t shown = 0;
  // Gives false only when the output is gone. A frame the filter refuses gives true and is not
  // counted, so a count of 10 with a filter means ten frames that passed.
  const auto show = [&](const drivers::CanFrame& frame, bool was_sent) {
    if (!filter.passes_all()) {
      // A frame that does not decode is still offered to the filter, with no message, so that it
      // can be judged by the raw frame.
      const auto decoded = canopen::decode(frame);
      if (!filter.accepts(frame, decoded ? std::optional(*decoded) : std::nullopt)) return true;
    }
    ++shown;
    // The time is that of printing, not of reception, and this format leaves out whether the frame
    // was sent or received.
    if (candump) return print_line(candump_line(frame, std::chrono::system_clock::now(), options.interface_name));
    return print_line(fmt::format("{}  {}  {}", canopen_text::time_text(canopen_text::LocalTime::now()),
                                  was_sent ? "Tx" : "Rx", frame_row(frame)));
  };
  // Wake now and then to notice a stop signal; frames themselves wake the wait at once.
  constexpr auto signal_check = std::chrono::milliseconds(100);
  bool output_open = true;
  while (output_open && !stop_requested() && (!count || shown < *count)) {
    // Sent frames have their own listener and are taken without waiting, ahead of received ones.
    // One that is sent during the wait below appears when that wait ends, at most about 100 ms
    // later.
    if (auto frame = sent.try_recv()) {
      output_open = show(*frame, true);
      continue;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Waits until the nearer of two moments: with 30 ms left it is the deadline, with 5 s left it
    // is 100 ms from now. Without a time limit the deadline is the clock's maximum, so the 100 ms
    // apply.
    auto frame = received.recv_until(deadline - now < signal_check ? deadline : now + signal_check);
    // No frame is normal on a quiet bus, so the driver's state is asked before giving up.
    if (frame) {
      output_open = show(*frame, false);
    } else if (!(*bus)->receiving()) {
      return exit_failed;  // the driver failed; the bus has logged why
    }
  }
  return exit_ok;
}

int run_sdo_read(const SdoOptions& options) {
  if (options.value) return usage_error("a read takes no value");
  auto transfer = prepare_transfer(options);
  if (!transfer) return transfer.error();
  auto bytes = transfer->node->read(transfer->index, transfer->subindex, transfer->timeout);
  if (!bytes) return report_failure(bytes.error(), *transfer->node->bus(), transfer->bus);
  if (!transfer->type.data_type) {
    print_line(hex_bytes_text(*bytes));
    return exit_ok;
  }
  // The node has answered by now; bytes that cannot be shown as the requested type still make the
  // command fail.
  auto text = canopen_text::bytes_to_text(*transfer->type.data_type, *bytes);
  if (!text) {
    fmt::print(stderr, "{}\n", text.error());
    return exit_failed;
  }
  print_line(*text);
  return exit_ok;
}

int run_sdo_write(const SdoOptions& options) {
  if (!options.value) return usage_error("a write needs a value");
  // `prepare_transfer` looks the type up again, but it also opens the adapter, and the value has
  // to be converted before that.
  const auto type = find_value_type(options.type);
  if (!type) return usage_error(fmt::format("unknown type \"{}\"", options.type));
  // The value is checked before the adapter is opened.
  std::vector<std::uint8_t> data;
  if (type->data_type) {
    auto bytes = canopen_text::text_to_bytes(*type->data_type, decimal_value(*type->data_type, *options.value));
    if (!bytes) {
      using Reason = canopen_text::ValueParseError::Reason;
      // The message quotes the value as typed: "0x1FF" for an 8-bit unsigned type is converted as
      // "511", overflows, and is reported as "0x1FF".
      if (bytes.error().reason == Reason::PosOverflow || bytes.error().reason == Reason::NegOverflow)
        return usage_error(out_of_range_text(*options.value, type->name));
      return usage_error(fmt::format("invalid {} value \"{}\": {}", type->name, *options.value, bytes.error()));
    }
    data = std::move(*bytes);
  } else {
    auto bytes = parse_hex_bytes(*options.value);
    if (!bytes) return usage_error(fmt::format("invalid bytes \"{}\": expected pairs of hexadecimal digits", *options.value));
    data = std::move(*bytes);
  }
  auto transfer = prepare_transfer(options);
  if (!transfer) return transfer.error();
  // A successful write prints nothing; the exit code alone tells.
  auto written = transfer->node->write(transfer->index, transfer->subindex, data, transfer->timeout);
  if (!written) return report_failure(written.error(), *transfer->node->bus(), transfer->bus);
  return exit_ok;
}

int run_lss_inquire(const BusOptions& options) {
  auto bus = open_adapter(options);
  if (!bus) return bus.error();
  auto node = canopen_client::Node::create(*bus, {canopen_client::NodeSelector::Inquire{}});
  // The bus is taken from the local pointer, as there is no node to ask for it when the inquiry
  // fails.
  if (!node) return report_failure(node.error(), **bus, options);
  print_line(fmt::format("{}", (*node)->node_id()));
  return exit_ok;
}

}  // namespace peltagui::cli
