#pragma once

// What every simulated device family is made of: one SDO object set driven by the family's tables
// (identity and measure objects, word records with defaults, limits and the refused list, the
// alarm flags, the action object) and one boot loader (erase with a busy period, image descriptor,
// page addresses, pages, a check of the written flash against the descriptor, start) configured
// by the family's boot-loader objects. The shell owns the CANopen node, the device's lock, the
// injected faults and the model thread. A family keeps only its own model (measures physics,
// state machine, PDOs, unlocks) and its tables.
//
//   sim::WordRecord settings{{.index = 0x3001, .specs = {sim::u32_word(5, 1, 10)}}};
//   sim::DeviceShell shell(bus, {.node_id = 0x40, .heartbeat_ms = 500},
//                          {.objects = {sim::text_object({0x1008, 0}, [] { return "X-1"; })},
//                           .records = {&settings},
//                           .boot_loader = sim::BootLoaderTable{...}});
//   shell.start_model(20ms, [&] { ... });  // the family's model step, every tick
//
// Every read of a served object goes: vanish fault, delay fault, injected answer, then the
// family's live value; every write: vanish fault, then the family's or the shell's handler. Both
// run under the device's lock (`lock()`), which the family's own methods take as well.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "canopen/sdo.hpp"
#include "sim/boot_flash.hpp"
#include "sim/canopen_node.hpp"
#include "sim/object_dictionary.hpp"
#include "sim/virtual_bus.hpp"

namespace sim {

using Answer = tl::expected<Bytes, canopen::AbortCode>;
using Accepted = tl::expected<void, canopen::AbortCode>;
using ObjectKey = std::pair<std::uint16_t, std::uint8_t>;

// Where the families keep their application objects: the measure groups at :01.., the
// configuration and factory records, the alarm flags, the action object.
namespace objects {
inline constexpr std::uint16_t measures = 0x3000;
inline constexpr std::uint16_t config = 0x3001;
inline constexpr std::uint16_t factory = 0x3002;
inline constexpr std::uint16_t alarms = 0x3003;
inline constexpr std::uint16_t actions = 0x3004;
}  // namespace objects

// Little-endian 32-bit words, as records and measure groups carry them.
[[nodiscard]] Bytes words_bytes(std::span<const std::uint32_t> words);
[[nodiscard]] std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at);

// ---- Records ----

enum class WordType : std::uint8_t { U32, I32, F32 };

// One variable of a record: its default and its limits (absent: none), as words of its type.
struct WordSpec {
  std::uint32_t value = 0;
  std::optional<std::uint32_t> minimum;
  std::optional<std::uint32_t> maximum;
  WordType type = WordType::U32;
};
[[nodiscard]] WordSpec u32_word(std::uint32_t value, std::optional<std::uint32_t> minimum,
                                std::optional<std::uint32_t> maximum);
[[nodiscard]] WordSpec i32_word(std::int32_t value, std::int32_t minimum, std::int32_t maximum);
[[nodiscard]] WordSpec f32_word(float value, std::optional<float> minimum, std::optional<float> maximum);

enum class RecordForm : std::uint8_t {
  Words,    // a write is the values, one word each
  Counted,  // a write is 01 00 01 00, the count, then the values
};

// A record object: values at :01, minima at :02 and maxima at :03 (a presence byte and a word
// each), defaults at :04, the refused variables of the last write at :05.
struct RecordTable {
  std::uint16_t index = 0;
  std::vector<WordSpec> specs;
  std::uint32_t refused_offset = 2;  // a refused variable is listed as its address plus this
  RecordForm form = RecordForm::Words;
  // The abort of a write with values outside their limits.
  canopen::AbortCode::Kind refusal = canopen::AbortCode::Kind::InvalidValueParameter;
};

struct WordRecord {
  explicit WordRecord(RecordTable t);

  RecordTable table;
  std::vector<std::uint32_t> values;
  std::vector<std::uint32_t> refused;

  [[nodiscard]] Bytes limits(bool minimum) const;
  [[nodiscard]] Bytes defaults() const;
  // The refused numbers of these values (empty: all inside their limits).
  [[nodiscard]] std::vector<std::uint32_t> check(std::span<const std::uint32_t> words) const;
  // Whether the variable at `address` may take `value`.
  [[nodiscard]] bool within(std::size_t address, std::uint32_t value) const;
  // A whole-record write in the table's form: all values inside their limits are stored;
  // otherwise nothing is, and the refused ones are listed.
  Accepted write(std::span<const std::uint8_t> data);
};

// ---- Objects ----

// An object the shell serves. Access follows the hooks: read-only, write-only or both.
struct ObjectSpec {
  ObjectKey key;
  DataType type = DataType::Domain;
  std::function<Answer()> read;                                // under the device's lock
  std::function<Accepted(std::span<const std::uint8_t>)> write;  // under the device's lock
};
[[nodiscard]] ObjectSpec text_object(ObjectKey key, std::function<std::string()> text);
[[nodiscard]] ObjectSpec words_object(ObjectKey key, std::function<std::vector<std::uint32_t>()> group);
// One byte per flag, 1 when set (an alarm object).
[[nodiscard]] ObjectSpec flags_object(ObjectKey key, std::span<const bool> flags);

// ---- Boot loader ----

struct BootLoaderTable {
  ObjectKey erase;       // write 1: erase; reads 1 while erasing, then 0
  ObjectKey descriptor;  // the 12-byte image descriptor: start, length, CRC-32
  ObjectKey address;     // where the next page goes
  std::vector<ObjectKey> pages;  // each takes one whole page
  ObjectKey check;       // a read checks the flash against the descriptor: 1 or 0
  ObjectKey start;       // write 1: the checked image runs
  // The family's own objects of the boot loader (an unlock): their writes are noted and they go
  // silent with the boot loader.
  std::vector<ObjectSpec> own;
  // Flags as U8 entries and the address as a U32 entry; otherwise domains taking 4-byte words.
  bool typed = false;
  std::uint32_t first_page = 0x08002000;
  std::function<std::uint32_t()> last_page;  // the highest address a page may start at (under the lock)
  // Each page goes to the address written just before it; otherwise the address moves on by a page
  // after each, and a page past the last is refused.
  bool address_per_page = true;
  bool descriptor_after_erase = true;          // a descriptor before the erase has ended is refused
  bool pages_pass_without_descriptor = false;  // no descriptor: the check passes once a page is stored
  bool fresh_after_start = false;              // a start resets the boot loader (its flash stays)
  // A write of four bytes is noted with its value; otherwise with its size. The address is always
  // noted in hexadecimal.
  bool note_word_values = true;
  std::chrono::milliseconds erase_time{300};
  std::function<bool()> erase_allowed;  // an erase is refused while this says no (under the lock)
  std::function<void()> started;        // the checked image runs now (under the lock)
};

// ---- The device ----

struct DeviceTables {
  std::vector<ObjectSpec> objects;     // identity, measures, alarms and the family's own
  std::vector<WordRecord*> records;    // kept by the family's model
  std::optional<std::uint16_t> action_index;  // write-only :00, handled by `act`
  std::function<Accepted(std::span<const std::uint8_t>)> act;  // under the lock
  std::function<void(const WordRecord&)> stored;  // a record write was stored (under the lock)
  // After an accepted write of a record or action, without the lock (the family sends what
  // became due).
  std::function<void()> changed;
  std::optional<BootLoaderTable> boot_loader;
};

class DeviceShell {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds the tables' objects to the node before it boots.
  DeviceShell(std::shared_ptr<VirtualBus> bus, NodeConfig node, DeviceTables tables);
  // Stops the model thread, lets stalled faults go, then the node.
  ~DeviceShell();
  DeviceShell(const DeviceShell&) = delete;
  DeviceShell& operator=(const DeviceShell&) = delete;

  // Runs `step` every `tick` on a thread of the shell (without the lock) until destruction.
  void start_model(std::chrono::milliseconds tick, std::function<void()> step);

  [[nodiscard]] CanOpenNode& node() noexcept { return node_; }
  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  // What `look` gives under the lock: a snapshot of the model for a test.
  template <typename F>
  [[nodiscard]] auto locked(F look) const {
    const auto held = lock();
    return look();
  }

  // ---- Fault injection ----
  // Every read of the object gives this answer until cleared with nothing.
  void answer_with(std::uint16_t index, std::uint8_t subindex, std::optional<Answer> answer);
  // The next `count` reads of the object are answered `delay` late.
  void delay_reads(std::uint16_t index, std::uint8_t subindex, unsigned count, std::chrono::milliseconds delay);
  // The device vanishes at the `skip`+1-th transfer to the object: no answer, no heartbeat.
  void vanish_at(std::uint16_t index, std::uint8_t subindex, unsigned skip);
  void keep_erasing(bool forever);
  void corrupt_next_page();
  // The boot loader's objects go unanswered; the rest of the device goes on.
  void silence_boot_loader(bool silent);

  // ---- What a test can see ----
  [[nodiscard]] std::vector<std::uint32_t> record_values(std::uint16_t index) const;
  [[nodiscard]] std::vector<Bytes> actions() const;
  [[nodiscard]] std::vector<std::string> boot_writes() const;
  [[nodiscard]] std::vector<std::uint32_t> pages() const;
  [[nodiscard]] Bytes flash(std::uint32_t address, std::uint32_t length) const;

 private:
  struct Boot {
    enum class Erase { None, Busy, Done } erase = Erase::None;
    Clock::time_point erase_done{};
    bool erase_forever = false;
    std::optional<Bytes> descriptor;
    std::optional<std::uint32_t> address;  // of the next page
    BootFlash flash;
    bool corrupt_next = false;
    bool passed = false;
    std::vector<std::string> writes;
  };
  using Lock = std::unique_lock<std::mutex>;
  using Writer = std::function<Accepted(std::span<const std::uint8_t>)>;

  void add_objects(ObjectDictionary& od);
  void add_records(ObjectDictionary& od);
  void add_boot_loader(ObjectDictionary& od);
  void add(ObjectDictionary& od, ObjectSpec spec, bool noted = false);
  Answer serve_read(ObjectKey key, const std::function<Answer()>& read);
  Accepted serve_write(ObjectKey key, const Writer& write, std::span<const std::uint8_t> data, bool noted);
  // True (after stalling until destruction) when the vanish fault strikes at this object.
  bool vanishes(Lock& lock, ObjectKey key);
  [[nodiscard]] bool erased(Clock::time_point now);
  [[nodiscard]] bool flag(std::span<const std::uint8_t> data) const;
  [[nodiscard]] std::string note(ObjectKey key, std::span<const std::uint8_t> data) const;
  Accepted store_page(std::span<const std::uint8_t> data);

  DeviceTables tables_;

  mutable std::mutex mutex_;  // the device's state: the family's model and everything below
  std::condition_variable released_changed_;
  bool released_ = false;  // the destructor lets stalled faults go
  std::map<ObjectKey, Answer> overrides_;
  std::map<ObjectKey, std::pair<unsigned, std::chrono::milliseconds>> delays_;  // reads left, delay
  std::optional<std::pair<ObjectKey, unsigned>> vanish_;  // the object and transfers to let pass
  std::vector<Bytes> actions_;
  Boot boot_;

  CanOpenNode node_;
  std::jthread model_;  // last member: stopped first
};

}  // namespace sim
