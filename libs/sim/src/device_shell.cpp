/*
 * Turns tables that describe a device into a simulated CANopen node: objects, records of 32-bit
 * words, an action object and an optional boot loader become dictionary entries with hooks into
 * this code. A request comes in on the node's thread; serve_read or serve_write takes the mutex,
 * applies the faults set for that object, and then runs its reader or writer under the lock. Boot
 * loader writes go through a small state machine of erase, address, pages, check and start. Tests
 * set faults and look at results through methods that take the same mutex.
 */
#include "sim/device_shell.hpp"

#include <algorithm>
#include <bit>
#include <set>

#include <fmt/format.h>

#include "common/stop.hpp"

namespace sim {

namespace {

using Kind = canopen::AbortCode::Kind;

Accepted refuse(Kind kind) { return tl::unexpected(canopen::AbortCode(kind)); }

// Appends the low byte first: 0x00000102 becomes 02 01 00 00. word_at() reads it back.
void put(Bytes& out, std::uint32_t w) {
  for (unsigned shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(w >> shift));
}

// Takes the bits as a float without converting the number: 0x3F800000 is 1.0.
float real(std::uint32_t w) { return std::bit_cast<float>(w); }

// Words are kept as raw bits, so the type decides the comparison: 0xFFFFFFFF is below 0 as I32,
// where it means -1, but not as U32.
bool below(std::uint32_t value, std::uint32_t limit, WordType type) {
  switch (type) {
    case WordType::F32: return !(real(value) >= real(limit));  // NaN is out of every range
    case WordType::I32: return static_cast<std::int32_t>(value) < static_cast<std::int32_t>(limit);
    case WordType::U32: return value < limit;
  }
  return false;
}

bool above(std::uint32_t value, std::uint32_t limit, WordType type) {
  switch (type) {
    // Negated like its counterpart in below(), so NaN also fails a record word that has only a
    // maximum.
    case WordType::F32: return !(real(value) <= real(limit));
    case WordType::I32: return static_cast<std::int32_t>(value) > static_cast<std::int32_t>(limit);
    case WordType::U32: return value > limit;
  }
  return false;
}

}  // namespace

Bytes words_bytes(std::span<const std::uint32_t> words) {
  Bytes out;
  for (const auto w : words) put(out, w);
  return out;
}

// Does not check the length: at + 4 must not exceed the size. Callers in this file test it
// beforehand.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8U |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16U | static_cast<std::uint32_t>(bytes[at + 3]) << 24U;
}

// A limit without a value means that side is not checked.
WordSpec u32_word(std::uint32_t value, std::optional<std::uint32_t> minimum, std::optional<std::uint32_t> maximum) {
  return {value, minimum, maximum, WordType::U32};
}

WordSpec i32_word(std::int32_t value, std::int32_t minimum, std::int32_t maximum) {
  // The casts keep the bit pattern, so -5 is stored as 0xFFFFFFFB; above() and below() cast it
  // back.
  return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(minimum), static_cast<std::uint32_t>(maximum),
          WordType::I32};
}

// Value and limits are stored as their bit patterns, to be compared as floats later.
WordSpec f32_word(float value, std::optional<float> minimum, std::optional<float> maximum) {
  const auto word = [](std::optional<float> v) {
    return v ? std::optional(std::bit_cast<std::uint32_t>(*v)) : std::nullopt;
  };
  return {std::bit_cast<std::uint32_t>(value), word(minimum), word(maximum), WordType::F32};
}

// ---- Records ----

WordRecord::WordRecord(RecordTable t) : table(std::move(t)) {
  // A record starts with its defaults. values and table.specs have the same length and order from
  // here on, which check() relies on.
  for (const auto& spec : table.specs) values.push_back(spec.value);
}

// Five bytes per word: a flag that tells whether there is a limit, then the limit itself. A
// maximum of 10 gives 01 0A 00 00 00; no limit gives five zero bytes.
Bytes WordRecord::limits(bool minimum) const {
  Bytes out;
  for (const auto& spec : table.specs) {
    const auto& limit = minimum ? spec.minimum : spec.maximum;
    out.push_back(limit ? 1 : 0);
    put(out, limit.value_or(0));
  }
  return out;
}

// Comes from the table and not from the current values, so it stays the same after writes.
Bytes WordRecord::defaults() const {
  Bytes out;
  for (const auto& spec : table.specs) put(out, spec.value);
  return out;
}

// Returns the addresses of the words outside their limits, empty if all fit. The offset shifts the
// numbering: with an offset of 1 the third word is reported as 3. The caller must pass at least
// one word per spec.
std::vector<std::uint32_t> WordRecord::check(std::span<const std::uint32_t> words) const {
  std::vector<std::uint32_t> out;
  for (std::size_t a = 0; a < table.specs.size(); ++a) {
    const auto& s = table.specs[a];
    if ((s.minimum && below(words[a], *s.minimum, s.type)) || (s.maximum && above(words[a], *s.maximum, s.type)))
      out.push_back(static_cast<std::uint32_t>(a) + table.refused_offset);
  }
  return out;
}

// Tells whether a single word would be accepted, without changing the record. Other words that are
// out of range do not matter. The address must lie inside the record.
bool WordRecord::within(std::size_t address, std::uint32_t value) const {
  std::vector<std::uint32_t> trial = values;
  trial[address] = value;
  const auto bad = check(trial);
  return std::find(bad.begin(), bad.end(), address + table.refused_offset) == bad.end();
}

// Takes the whole record or nothing: the values are replaced only after all words have passed.
Accepted WordRecord::write(std::span<const std::uint8_t> data) {
  const std::size_t count = table.specs.size();
  if (table.form == RecordForm::Counted) {
    // The counted form puts 8 bytes in front: 01 00 01 00 and then the number of words. A record
    // of 2 words is thus 16 bytes long.
    if (data.size() < 8 || data[0] != 1 || data[1] != 0 || data[2] != 1 || data[3] != 0)
      return refuse(Kind::GeneralParamIncompatibility);
    if (word_at(data, 4) != count) return refuse(Kind::DataLengthMismatch);
    data = data.subspan(8);
  }
  if (data.size() != count * 4) return refuse(Kind::DataLengthMismatch);
  std::vector<std::uint32_t> words;
  for (std::size_t at = 0; at < data.size(); at += 4) words.push_back(word_at(data, at));
  // Kept so that the client can read which words were refused. An accepted write empties the list,
  // while a wrong length leaves the earlier one.
  refused = check(words);
  if (!refused.empty()) return refuse(table.refusal);
  values = std::move(words);
  return {};
}

// ---- Objects ----

ObjectSpec text_object(ObjectKey key, std::function<std::string()> text) {
  // The function is called on each read, so the text may change over time.
  return {key, DataType::VisibleString, [text = std::move(text)]() -> Answer { return text_bytes(text()); }, {}};
}

ObjectSpec words_object(ObjectKey key, std::function<std::vector<std::uint32_t>()> group) {
  return {key, DataType::Domain, [group = std::move(group)]() -> Answer { return words_bytes(group()); }, {}};
}

// Holds a view and not a copy: reads show the flags as they are then, and the array must outlive
// the device.
ObjectSpec flags_object(ObjectKey key, std::span<const bool> flags) {
  return {key, DataType::Domain,
          [flags]() -> Answer {
            Bytes out;
            for (const bool f : flags) out.push_back(f ? 1 : 0);
            return out;
          },
          {}};
}

// ---- The device ----

DeviceShell::DeviceShell(std::shared_ptr<VirtualBus> bus, NodeConfig node, DeviceTables tables)
    : tables_(std::move(tables)), node_(std::move(bus), [&] {
        // The node calls this inside its own constructor, before its thread starts. tables_ must
        // therefore be initialized before node_, which the order of their declarations decides. A
        // callback already set in the config is replaced.
        node.objects = [this](ObjectDictionary& od) { add_objects(od); };
        return std::move(node);
      }()) {}

// The model's thread ends first. Then released_ frees the node's thread if it is waiting in
// serve_read() or vanishes(); without that, the node's destructor would wait for it and never
// finish.
DeviceShell::~DeviceShell() {
  common::request_stop(model_);
  if (model_.joinable()) model_.join();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a thread just about to wait cannot miss the change.
    released_ = true;
  }
  released_changed_.notify_all();
}

// The first step comes after one tick. Steps run on their own thread and without mutex_ held.
// Calling this again stops and joins the earlier model first.
void DeviceShell::start_model(std::chrono::milliseconds tick, std::function<void()> step) {
  model_ = std::jthread([tick, step = std::move(step)](std::stop_token stop) {
    while (common::sleep_for(tick, stop)) step();
  });
}

void DeviceShell::add_objects(ObjectDictionary& od) {
  // Works on a copy of each spec, so the tables stay whole while the copy's functions are moved
  // into the hooks.
  for (auto spec : tables_.objects) add(od, std::move(spec));
  add_records(od);
  if (tables_.action_index) {
    // Write-only. An action is remembered only if the device accepted it, so actions() lists no
    // refused ones.
    add(od, {{*tables_.action_index, 0}, DataType::Domain, {}, [this](std::span<const std::uint8_t> data) {
               auto done = tables_.act(data);
               if (done) actions_.emplace_back(data.begin(), data.end());
               return done;
             }});
  }
  if (tables_.boot_loader) add_boot_loader(od);
}

// Each record takes five subindices: 1 holds the values and can be written, 2 and 3 the lower and
// upper limits, 4 the defaults, and 5 the addresses refused by the last check.
void DeviceShell::add_records(ObjectDictionary& od) {
  // The hooks keep this pointer, so the records must live as long as the device.
  for (WordRecord* record : tables_.records) {
    const auto index = record->table.index;
    add(od, {{index, 1}, DataType::Domain, [record]() -> Answer { return words_bytes(record->values); },
             [this, record](std::span<const std::uint8_t> data) {
               auto done = record->write(data);
               // Runs with mutex_ held, so the callback must not call methods of this class that
               // lock it.
               if (done && tables_.stored) tables_.stored(*record);
               return done;
             }});
    add(od, {{index, 2}, DataType::Domain, [record]() -> Answer { return record->limits(true); }, {}});
    add(od, {{index, 3}, DataType::Domain, [record]() -> Answer { return record->limits(false); }, {}});
    add(od, {{index, 4}, DataType::Domain, [record]() -> Answer { return record->defaults(); }, {}});
    add(od, {{index, 5}, DataType::Domain, [record]() -> Answer { return words_bytes(record->refused); }, {}});
  }
}

// Wraps the table's functions so that each access passes through the lock and the faults. noted
// marks boot loader objects, whose writes are logged.
void DeviceShell::add(ObjectDictionary& od, ObjectSpec spec, bool noted) {
  const auto key = spec.key;
  ObjectHooks hooks;
  if (spec.read)
    hooks.on_read = [this, key, read = std::move(spec.read)] { return serve_read(key, read); };
  if (spec.write)
    hooks.on_write = [this, key, noted, write = std::move(spec.write)](std::span<const std::uint8_t> data) {
      return serve_write(key, write, data, noted);
    };
  // Access follows from which functions the spec has; with neither it is read-only.
  const auto access = !hooks.on_write ? Access::ReadOnly : hooks.on_read ? Access::ReadWrite : Access::WriteOnly;
  od.add(key.first, key.second, spec.type, access, {}, std::move(hooks));
}

// Faults come in a fixed order: vanishing, then the delay, then a set answer. An object can thus
// be both delayed and overridden.
Answer DeviceShell::serve_read(ObjectKey key, const std::function<Answer()>& read) {
  Lock lock(mutex_);
  // vanishes() returns true only when the device is being destroyed, so this abort just ends the
  // call.
  if (vanishes(lock, key)) return tl::unexpected(canopen::AbortCode(Kind::GeneralError));
  if (const auto it = delays_.find(key); it != delays_.end() && it->second.first > 0) {
    // Each delayed read uses up one of the count; at 0 the object answers at once again.
    --it->second.first;
    // The node's thread waits, as a busy device would; the destructor cuts the wait short.
    released_changed_.wait_for(lock, it->second.second, [this] { return released_; });
  }
  // The override may be an error as well as a value. The real reader is not called then.
  if (const auto it = overrides_.find(key); it != overrides_.end()) return it->second;
  return read();
}

Accepted DeviceShell::serve_write(ObjectKey key, const Writer& write, std::span<const std::uint8_t> data, bool noted) {
  Accepted done;
  {
    Lock lock(mutex_);
    if (vanishes(lock, key)) return refuse(Kind::GeneralError);
    // Logged before the write is tried, so refused writes show up in the log too.
    if (noted) boot_.writes.push_back(note(key, data));
    done = write(data);
  }
  // Called after the lock is released, so it may use methods that take it. Boot loader writes do
  // not trigger it.
  if (done && !noted && tables_.changed) tables_.changed();
  return done;
}

// Makes the device fall silent at a chosen access: with a skip count of 2, two accesses pass and
// the third one does not return until destruction.
bool DeviceShell::vanishes(Lock& lock, ObjectKey key) {
  if (!vanish_ || vanish_->first != key) return false;
  if (vanish_->second > 0) {
    --vanish_->second;
    return false;
  }
  vanish_.reset();
  // set_silent() takes the node's own mutex. Releasing this one first means the two are not held
  // together here.
  lock.unlock();
  // Lifting the silence later does not bring the device back, because the node's thread remains
  // stuck in the wait below.
  node_.set_silent(true);
  lock.lock();
  // The node's thread stays here, so this transfer is never answered either.
  released_changed_.wait(lock, [this] { return released_; });
  return true;
}

// ---- Boot loader ----

bool DeviceShell::erased(Clock::time_point now) {
  // No timer ends an erase: it becomes done when someone asks after its time is up. Before any
  // erase was ordered the result is false too.
  if (boot_.erase == Boot::Erase::Busy && !boot_.erase_forever && now >= boot_.erase_done)
    boot_.erase = Boot::Erase::Done;
  return boot_.erase == Boot::Erase::Done;
}

// A command flag is the single byte 01 on a typed device, otherwise the word 01 00 00 00. Other
// values and lengths are refused by the callers.
bool DeviceShell::flag(std::span<const std::uint8_t> data) const {
  if (tables_.boot_loader->typed) return data.size() == 1 && data[0] == 1;
  return data.size() == 4 && word_at(data, 0) == 1;
}

// Makes a log line from the object and a detail: the address in hex for a 4-byte write to the
// address index, the number for other words if the table asks for it, otherwise the length. A
// 12-byte write to 0x2100:01 reads "2100:01 12".
std::string DeviceShell::note(ObjectKey key, std::span<const std::uint8_t> data) const {
  const auto& table = *tables_.boot_loader;
  const bool word = data.size() == 4;
  const std::string detail = word && key.first == table.address.first ? fmt::format("0x{:08X}", word_at(data, 0))
                             : word && table.note_word_values       ? fmt::format("{}", word_at(data, 0))
                                                                     : fmt::format("{}", data.size());
  return fmt::format("{:04X}:{:02X} {}", key.first, key.second, detail);
}

// Stores one page at the current address. Either the client sends an address ahead of each page
// and it is used up here, or it sends one and the address moves on by itself.
Accepted DeviceShell::store_page(std::span<const std::uint8_t> data) {
  const auto& table = *tables_.boot_loader;
  auto& address = boot_.address;
  if (!erased(Clock::now())) return refuse(Kind::DataCannotBeTransferedPresentState);
  if (data.size() != BootFlash::page_size) return refuse(Kind::DataLengthMismatch);
  if (table.address_per_page && !address) return refuse(Kind::DataCannotBeTransferedPresentState);
  // After the last page the address lies past the end, so a further page is refused here.
  if (!table.address_per_page && (!address || *address > table.last_page())) return refuse(Kind::ValueTooHigh);
  Bytes bytes(data.begin(), data.end());
  // Flips one bit in the middle of the page as stored, while the client is told all went well. A
  // page refused above does not use up the fault.
  if (std::exchange(boot_.corrupt_next, false)) bytes[BootFlash::page_size / 2] ^= 0x01;
  boot_.flash.store(*address, std::move(bytes));
  if (table.address_per_page)
    address.reset();
  else
    *address += BootFlash::page_size;
  return {};
}

// Builds the boot loader's objects from the table. The usual course is erase, descriptor and
// address, pages, then a read of the check object and a start.
void DeviceShell::add_boot_loader(ObjectDictionary& od) {
  const auto& table = *tables_.boot_loader;
  const auto flag_type = table.typed ? DataType::U8 : DataType::Domain;
  // Objects with two roles (the check read and a page written at the same object) are one entry.
  std::map<ObjectKey, ObjectSpec> objects;
  const auto role = [&](ObjectKey key, DataType type, std::function<Answer()> read, Writer write) {
    // The first role creates the entry and later ones add to it, so a read and a write from
    // different roles can share an object. If their types differ, Domain wins.
    auto& spec = objects.try_emplace(key, ObjectSpec{key, type, {}, {}}).first->second;
    if (type == DataType::Domain) spec.type = type;
    if (read) spec.read = std::move(read);
    if (write) spec.write = std::move(write);
  };

  role(table.erase, flag_type,
       [this]() -> Answer {
         // erased() comes first because it may turn a finished erase from busy to done. The object
         // reads 1 while busy, and 0 both before any erase and after it.
         const bool busy = !erased(Clock::now()) && boot_.erase == Boot::Erase::Busy;
         return Bytes{static_cast<std::uint8_t>(busy ? 1 : 0)};
       },
       [this](std::span<const std::uint8_t> data) -> Accepted {
         const auto& t = *tables_.boot_loader;
         if (!flag(data)) return refuse(Kind::InvalidValueParameter);
         if (t.erase_allowed && !t.erase_allowed()) return refuse(Kind::DataCannotBeTransferedPresentState);
         boot_.erase = Boot::Erase::Busy;
         boot_.erase_done = Clock::now() + t.erase_time;
         // The flash is emptied at once, although the erase is reported as busy until its time has
         // passed. Descriptor, address and check result go with it, so a new update starts from
         // nothing.
         boot_.flash.erase();
         boot_.descriptor.reset();
         boot_.address.reset();
         boot_.passed = false;
         return {};
       });

  role(table.descriptor, DataType::Domain, {}, [this](std::span<const std::uint8_t> data) -> Accepted {
    if (tables_.boot_loader->descriptor_after_erase && !erased(Clock::now()))
      return refuse(Kind::DataCannotBeTransferedPresentState);
    // Only the length is checked here. The content is compared with the flash when the check
    // object is read.
    if (data.size() != 12) return refuse(Kind::DataLengthMismatch);
    boot_.descriptor = Bytes(data.begin(), data.end());
    return {};
  });

  role(table.address, table.typed ? DataType::U32 : DataType::Domain, {},
       [this](std::span<const std::uint8_t> data) -> Accepted {
         const auto& t = *tables_.boot_loader;
         if (data.size() != 4) return refuse(Kind::DataLengthMismatch);
         const auto address = word_at(data, 0);
         // The address must be the start of a page between the first and the last one.
         if (address < t.first_page || address > t.last_page() || address % BootFlash::page_size != 0)
           return refuse(Kind::ValueTooHigh);
         boot_.address = address;
         return {};
       });

  for (const auto& key : table.pages)
    role(key, DataType::Domain, {}, [this](std::span<const std::uint8_t> data) { return store_page(data); });

  role(table.check, flag_type,
       [this]() -> Answer {
         const auto& t = *tables_.boot_loader;
         const auto& b = boot_;
         // With a descriptor the flash has to match it. Without one the check passes only if the
         // table allows that and at least one page was stored.
         const bool image = b.descriptor ? b.flash.matches(*b.descriptor)
                                         : t.pages_pass_without_descriptor && !b.flash.empty();
         // Reading the check is what sets this, and the start needs it. A client that skips the
         // check cannot start the image.
         boot_.passed = erased(Clock::now()) && image;
         return Bytes{static_cast<std::uint8_t>(boot_.passed ? 1 : 0)};
       },
       {});

  role(table.start, flag_type, {}, [this](std::span<const std::uint8_t> data) -> Accepted {
    const auto& t = *tables_.boot_loader;
    if (!flag(data)) return refuse(Kind::InvalidValueParameter);
    if (!boot_.passed) return refuse(Kind::DataCannotBeTransferedPresentState);
    if (t.fresh_after_start) {
      // The boot loader starts afresh; what it wrote stays in flash.
      Boot fresh;
      // Only flash and write log are carried over, so faults such as an endless erase or a corrupt
      // page end here too.
      fresh.flash = std::move(boot_.flash);
      fresh.writes = std::move(boot_.writes);
      boot_ = std::move(fresh);
    }
    // Another start needs another read of the check object.
    boot_.passed = false;
    if (t.started) t.started();
    return {};
  });

  // Added once all roles are merged, so no object is registered twice by the roles.
  for (auto& [key, spec] : objects) add(od, std::move(spec), true);
  for (auto spec : table.own) add(od, std::move(spec), true);
}

// Makes the node ignore the boot loader's objects, as if it had none. This goes by index, so other
// subindices at the same index fall silent too.
void DeviceShell::silence_boot_loader(bool silent) {
  std::set<std::uint16_t> indices;
  if (silent && tables_.boot_loader) {
    const auto& t = *tables_.boot_loader;
    for (const auto& key : {t.erase, t.descriptor, t.address, t.check, t.start}) indices.insert(key.first);
    for (const auto& key : t.pages) indices.insert(key.first);
    for (const auto& spec : t.own) indices.insert(spec.key.first);
  }
  // Replaces the node's list, including indices set there by other means. An empty list makes the
  // objects answer again.
  node_.ignore_indices({indices.begin(), indices.end()});
}

// ---- Faults and what a test sees ----

void DeviceShell::answer_with(std::uint16_t index, std::uint8_t subindex, std::optional<Answer> answer) {
  std::lock_guard lock(mutex_);
  // A set answer stays until it is replaced, or removed by passing none.
  if (answer)
    overrides_.insert_or_assign({index, subindex}, std::move(*answer));
  else
    overrides_.erase({index, subindex});
}

void DeviceShell::delay_reads(std::uint16_t index, std::uint8_t subindex, unsigned count,
                              std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier setting for the object, along with what was left of its count.
  delays_[{index, subindex}] = {count, delay};
}

// Only one such fault can be set at a time; a new one takes the place of the old.
void DeviceShell::vanish_at(std::uint16_t index, std::uint8_t subindex, unsigned skip) {
  std::lock_guard lock(mutex_);
  vanish_ = std::pair{ObjectKey{index, subindex}, skip};
}

void DeviceShell::keep_erasing(bool forever) {
  std::lock_guard lock(mutex_);
  // Once this is lifted, the erase counts as done at the next query, provided its normal time has
  // passed.
  boot_.erase_forever = forever;
}

void DeviceShell::corrupt_next_page() {
  std::lock_guard lock(mutex_);
  boot_.corrupt_next = true;
}

std::vector<std::uint32_t> DeviceShell::record_values(std::uint16_t index) const {
  std::lock_guard lock(mutex_);
  for (const WordRecord* record : tables_.records)
    if (record->table.index == index) return record->values;
  // An unknown index gives an empty list, not an error.
  return {};
}

// Returns a copy, as the node's thread may add to the list at any moment.
std::vector<Bytes> DeviceShell::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

std::vector<std::string> DeviceShell::boot_writes() const {
  std::lock_guard lock(mutex_);
  return boot_.writes;
}

std::vector<std::uint32_t> DeviceShell::pages() const {
  std::lock_guard lock(mutex_);
  return boot_.flash.pages();
}

Bytes DeviceShell::flash(std::uint32_t address, std::uint32_t length) const {
  std::lock_guard lock(mutex_);
  return boot_.flash.read(address, length);
}

}  // namespace sim
