#pragma once

// The bus traffic of an open connection as a table: every frame received and every frame this tool
// sent, with the time it was taken, its direction, identifier, data bytes and CANopen meaning.
//
//   SnifferState sniffer(bus);   // both listeners subscribe now, so traffic is kept from here on
//   sniffer.show();              // once per drawn frame: collect what is waiting, then draw the table

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canopen/message.hpp"
#include "canopen_client/bus.hpp"
#include "drivers/can_frame.hpp"
#include "canopen_text/sniffer_text.hpp"
#include "main/page.hpp"

namespace peltagui::tools::can {

inline constexpr std::size_t sniffer_capacity = 200;

// The cells of a row come from the texts the command line prints too.
using canopen_text::data_text;
using canopen_text::identifier_text;
using canopen_text::LocalTime;
using canopen_text::meaning_text;
using canopen_text::time_text;

struct SnifferEntry {
  std::optional<canopen::CanOpenMessage> message;  // none when the frame does not decode
  LocalTime time;                                  // when the entry was taken from its listener
  drivers::CanFrame frame;
  bool sent = false;
};

// The newest entries, oldest first, in storage made once with room for all of them.
class EntryRing {
 public:
  EntryRing() { slots_.reserve(sniffer_capacity); }
  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }
  [[nodiscard]] bool empty() const noexcept { return slots_.empty(); }
  // i = 0 is the oldest entry.
  [[nodiscard]] const SnifferEntry& operator[](std::size_t i) const noexcept {
    return slots_[(head_ + i) % slots_.size()];
  }
  [[nodiscard]] const SnifferEntry& back() const noexcept { return (*this)[size() - 1]; }
  // Drops the oldest entry when full.
  void push(SnifferEntry entry);

 private:
  std::vector<SnifferEntry> slots_;
  std::size_t head_ = 0;  // index of the oldest entry once the ring is full
};

class SnifferState {
 public:
  explicit SnifferState(std::shared_ptr<canopen_client::Bus> bus);

  // Takes every frame that was waiting in the two listeners when the call began, one sent then one
  // received per pass, but decodes and keeps only the ones that end up among the newest
  // `sniffer_capacity`. Frames arriving during the call wait for the next one, so a draw never
  // chases a flooding bus. Gives the number of frames taken.
  std::size_t collect();
  // Collects, then draws the table in a scroll area filling the space left in the window.
  void show();

  [[nodiscard]] const EntryRing& entries() const noexcept { return entries_; }
  // Frames waiting in the two listeners now (a snapshot).
  [[nodiscard]] std::size_t waiting() const;

 private:
  void draw() const;

  std::shared_ptr<canopen_client::Bus> bus_;
  canopen_client::Listener received_;
  canopen_client::Listener sent_;
  EntryRing entries_;
};

// The page behind "CANOpen sniffer": the table alone.
class SnifferPage final : public Page {
 public:
  explicit SnifferPage(std::shared_ptr<canopen_client::Bus> bus) : sniffer_(std::move(bus)) {}
  Navigation show(UiContext& context) override;
  [[nodiscard]] SnifferState& sniffer() noexcept { return sniffer_; }

 private:
  SnifferState sniffer_;
};

[[nodiscard]] std::unique_ptr<Page> make_sniffer_page(std::shared_ptr<canopen_client::Bus> bus);

}  // namespace peltagui::tools::can
