/*
 * Takes CAN frames from bus listeners on each GUI frame and shows them as a table, per-node
 * network state, SDO transfers and trends; a candump trace can take the place of the live views.
 * Two listeners feed the filtered, pausable table, while a third feeds the analysis, which ignores
 * pause and filter. Frames that pass a pause also go into an unfiltered history, from which the
 * rows are rebuilt when the filter changes. The page first polls its dialog, loader and recorder,
 * then collects, updates the analysis and draws, so the views show the state of the same pass.
 */
#include "tools/can/canopen_sniffer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "can_trace/explain.hpp"
#include "drivers/bit_rate.hpp"
#include "logging/log.hpp"
#include "main/tool_registry.hpp"
#include "main/ui_context.hpp"

namespace peltagui::tools::can {

namespace {
using canopen::CanOpenMessage;
namespace chrono = std::chrono;
constexpr const char* log_target = "peltagui::sniffer";
}  // namespace

// The meter counts the frame even when it did not decode; the network and transfer trackers need a
// message and are skipped without one.
void TrafficAnalysis::add(const drivers::CanFrame& frame, const std::optional<CanOpenMessage>& message, bool sent,
                          can_trace::TraceTime when) {
  meter.add(frame, sent);
  if (!message) return;
  network.add(when, *message);
  transfers.add(when, *message);
}

// Does its work only when the meter closes a measuring window, and returns true just then; until
// that happens no point is added to the history. The figures may be dereferenced because update
// has just reported new ones.
bool TrafficAnalysis::update(Clock::time_point now) {
  if (!meter.update(now)) return false;
  const auto& figures = *meter.figures();
  history.add("bus/load", now, figures.load_percent);
  history.add("bus/frames", now, figures.received_per_second + figures.sent_per_second);
  const double seconds = std::chrono::duration<double>(now - window_start_).count();
  window_start_ = now;
  for (const auto& [id, node] : network.nodes()) {
    // Both counts are running totals, so a rate is the growth since the last window: 1500 frames
    // then and 1750 now over 0.5 s give 500 frames/s.
    const std::uint64_t frames = node.frames_from + node.frames_to;
    // A node not seen before has all its frames in this window: the counts start with the analysis.
    auto& before = node_frames_[id];
    // The check keeps a window of zero length from dividing by zero; the count below is stored
    // either way, so the next difference starts from here.
    if (seconds > 0) history.add(fmt::format("node/{}", id), now, static_cast<double>(frames - before) / seconds);
    before = frames;
  }
  return true;
}

// Sets the analysis and its own subscription together, because collect() tests only analysis_
// before it uses traffic_. Calling it again replaces both, and the counts start over. Frames sent
// before the call are not part of the figures.
void SnifferState::enable_analysis(std::uint32_t bits_per_second) {
  analysis_ = std::make_unique<TrafficAnalysis>(bits_per_second, can_trace::TrafficMeter::Clock::now());
  traffic_ = bus_->subscribe_traffic();
}

// Both listeners subscribe through the member, since the parameter has been moved from by then;
// bus_ therefore has to be declared before them.
SnifferState::SnifferState(std::shared_ptr<canopen_client::Bus> bus)
    : bus_(std::move(bus)), received_(bus_->subscribe()), sent_(bus_->subscribe_sent()) {}

// Counts what the table's two listeners hold; the queue of the analysis is not included.
std::size_t SnifferState::waiting() const { return received_.size() + sent_.size(); }

// Empties the listeners into the analysis, the history and the rows. The result is the number of
// frames taken from the two table listeners, including those dropped by a pause or the filter, but
// not those taken for the analysis.
std::size_t SnifferState::collect() {
  struct Taken {
    drivers::CanFrame frame;
    chrono::sys_time<chrono::milliseconds> utc;
    bool sent;
    std::optional<CanOpenMessage> message;
    // Tells "not decoded yet" from "decoded, but no CANopen message": the message is empty in both
    // cases.
    bool decoded;
  };
  // Only the newest `sniffer_capacity` frames kept can stay; older ones are overwritten here
  // before anything else is decoded or stored.
  std::array<Taken, sniffer_capacity> taken{};
  // count covers each frame taken, kept only those meant for the rows. kept is not wrapped, so it
  // gives both the slot to write and, later, where the oldest surviving frame is.
  std::size_t count = 0;
  std::size_t kept = 0;
  // What is waiting for the analysis now, in bus order; later frames wait for the next call.
  if (analysis_) {
    for (std::size_t left = traffic_->size(); left > 0; --left) {
      auto traffic = traffic_->try_recv();
      if (!traffic) break;
      auto decoded = canopen::decode(traffic->frame);
      // The time is that of taking the frame, not of its arrival on the bus. A frame that does not
      // decode is still passed on, with an empty message, so that the meter counts it.
      analysis_->add(traffic->frame, decoded ? std::optional(std::move(*decoded)) : std::nullopt, traffic->sent,
                     chrono::floor<chrono::microseconds>(chrono::system_clock::now()));
    }
  }
  // A frame is decoded as it is taken only when the filter needs it; otherwise only the ones that
  // end up in the ring are, once.
  const bool decode_each = !filter_.passes_all();
  // Returns false only when the listener had nothing to give. A frame that is then dropped by the
  // pause or the filter still gives true, because it used up one of the frames the loop below has
  // counted.
  const auto take = [&](canopen_client::Listener& listener, bool sent) {
    auto frame = listener.try_recv();
    if (!frame) return false;
    ++count;
    const auto now = chrono::system_clock::now();
    std::optional<CanOpenMessage> message;
    if (decode_each) {
      if (auto decoded = canopen::decode(*frame)) message = std::move(*decoded);
    }
    // While paused the listeners are still emptied, but the frame goes neither into the history
    // nor into the rows; only its count is kept, for the mark set on resuming.
    if (paused_) {
      ++taken_while_paused_;
      return true;
    }
    const auto utc = chrono::floor<chrono::milliseconds>(now);
    // Stored before the filter is asked, so that set_filter() can later bring back frames the
    // present filter hides. The closing 0 marks a real frame; a pause's mark has a count there.
    history_.push({*frame, utc, sent, 0});
    if (decode_each && !filter_.accepts(*frame, message)) return true;
    // With room for N frames, the frame numbered N goes to slot 0 and replaces the oldest. The
    // message is moved only now, after the filter has looked at it.
    taken[kept % sniffer_capacity] = {*frame, utc, sent, std::move(message), decode_each};
    ++kept;
    return true;
  };

  // What is waiting now bounds the work; frames that arrive meanwhile are left for the next call.
  std::size_t sent_left = sent_.size();
  std::size_t received_left = received_.size();
  // Takes one frame from each listener in turn so that neither direction is bunched together: 2
  // sent and 3 received waiting give Tx, Rx, Tx, Rx, Rx. This order is an interleaving, not the
  // measured order on the bus.
  while (sent_left > 0 || received_left > 0) {
    bool any = false;
    if (sent_left > 0) {
      const bool got = take(sent_, true);
      // A listener that gives nothing is done for this call, whatever its size said before;
      // without this the loop could go on asking it.
      sent_left = got ? sent_left - 1 : 0;
      any = got;
    }
    if (received_left > 0) {
      const bool got = take(received_, false);
      received_left = got ? received_left - 1 : 0;
      any = any || got;
    }
    if (!any) break;
  }
  if (kept == 0) return count;

  // Read once for the whole batch, so all its rows use the same offset from UTC.
  const auto offset = LocalTime::now().utc_offset;
  const std::size_t stored = kept < sniffer_capacity ? kept : sniffer_capacity;
  // Starts at the oldest frame still held and wraps with the modulo. With room for N and N + 3
  // kept, i runs from 3 to N + 2, which visits slots 3 to N - 1 and then 0, 1, 2: oldest first.
  for (std::size_t i = kept - stored; i < kept; ++i) {
    Taken& t = taken[i % sniffer_capacity];
    if (!t.decoded) {
      if (auto decoded = canopen::decode(t.frame)) t.message = std::move(*decoded);
    }
    entries_.push({std::move(t.message), LocalTime{t.utc, offset}, t.frame, t.sent, 0});
  }
  return count;
}

// One frame reads "--- 1 frame while paused, not shown ---"; other counts use the plural.
std::string not_shown_text(std::size_t not_shown) {
  return fmt::format("--- {} {} while paused, not shown ---", not_shown, not_shown == 1 ? "frame" : "frames");
}

// Only the change from paused to running leaves a mark, and only when frames were dropped
// meanwhile. The mark goes into the history as well as the rows, so that it is still there after
// the filter has rebuilt them.
void SnifferState::set_paused(bool paused) {
  if (paused_ && !paused && taken_while_paused_ > 0) {
    const auto utc = chrono::floor<chrono::milliseconds>(chrono::system_clock::now());
    history_.push({drivers::CanFrame{}, utc, false, taken_while_paused_});
    entries_.push({std::nullopt, LocalTime{utc, LocalTime::now().utc_offset}, drivers::CanFrame{}, false,
                   taken_while_paused_});
  }
  taken_while_paused_ = 0;
  paused_ = paused;
}

// Rebuilds the rows from the history and leaves the new filter in force for the frames collect()
// takes later. Messages are decoded again here because the history keeps only the raw frames.
void SnifferState::set_filter(const can_trace::TraceFilter& filter) {
  filter_ = filter;
  // Newest first until the rows are full, then back into oldest-first order.
  const auto offset = LocalTime::now().utc_offset;
  std::vector<SnifferEntry> chosen;
  chosen.reserve(sniffer_capacity);
  // i is one past the entry looked at, which lets an unsigned counter run down to the first entry
  // without wrapping. The walk ends early once there are enough rows, so older frames are not
  // decoded.
  for (std::size_t i = history_.size(); i > 0 && chosen.size() < sniffer_capacity; --i) {
    const TakenFrame& taken = history_[i - 1];
    // Marks of 3 and 5 frames with only hidden frames between them become one mark of 8. As the
    // walk goes from new to old, the joined mark keeps the time of the later pause.
    if (taken.not_shown > 0) {
      // A pause's mark stays whatever the filter; two marks with no row between them become one.
      if (!chosen.empty() && chosen.back().not_shown > 0)
        chosen.back().not_shown += taken.not_shown;
      else
        chosen.push_back({std::nullopt, LocalTime{taken.utc, offset}, taken.frame, false, taken.not_shown});
      continue;
    }
    std::optional<CanOpenMessage> message;
    if (auto decoded = canopen::decode(taken.frame)) message = std::move(*decoded);
    if (!filter_.accepts(taken.frame, message)) continue;
    chosen.push_back({std::move(message), LocalTime{taken.utc, offset}, taken.frame, taken.sent, 0});
  }
  entries_.clear();
  // chosen is newest first, so it is pushed backwards to make the newest row the last one, which
  // is where the table looks for it.
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) entries_.push(std::move(*it));
}

void SnifferState::show() {
  collect();
  draw();
}

namespace {

// Holds references, not copies: whatever a row function returns must point at a frame and a
// message that live until the row has been drawn.
struct RowCells {
  LocalTime time;
  bool sent;
  const drivers::CanFrame& frame;
  const std::optional<CanOpenMessage>& message;
  std::size_t not_shown = 0;  // a pause's mark instead of a frame
};

// The table of frames: five cells per row and no header row, only the visible rows formatted.
// `row(i)` gives the cells of row i, oldest first.
template <typename RowFn>
void draw_frame_table(const char* id, std::size_t rows, const RowFn& row) {
  constexpr ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV |
                                    ImGuiTableFlags_BordersOuter | ImGuiTableFlags_SizingFixedFit;
  // When BeginTable returns false nothing may be drawn and EndTable must not be called, hence the
  // early return.
  if (!ImGui::BeginTable(id, 5, flags, ImVec2(0.0f, 0.0f))) return;
  const auto width_of = [](const char* sample) { return ImGui::CalcTextSize(sample).x; };
  // The fixed columns fit their widest content (D is the widest hexadecimal digit of the font).
  ImGui::TableSetupColumn("##time", ImGuiTableColumnFlags_WidthFixed, width_of("0000-00-00 00:00:00.000"));
  ImGui::TableSetupColumn("##direction", ImGuiTableColumnFlags_WidthFixed, std::max(width_of("Tx"), width_of("Rx")));
  ImGui::TableSetupColumn("##identifier", ImGuiTableColumnFlags_WidthFixed, width_of("0xDDD"));
  ImGui::TableSetupColumn("##data", ImGuiTableColumnFlags_WidthFixed, width_of("DD DD DD DD DD DD DD DD"));
  ImGui::TableSetupColumn("##meaning", ImGuiTableColumnFlags_WidthStretch);

  // Follow the newest row while the view is at the bottom; stay put once the user scrolls up.
  const bool follow = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
  // The clipper works out positions from one row height, so each row has to stay a single line of
  // text.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const RowCells cells = row(static_cast<std::size_t>(i));
      ImGui::TableNextRow();
      const auto cell = [](int column, const std::string& text) {
        ImGui::TableSetColumnIndex(column);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
      };
      cell(0, time_text(cells.time));
      // A pause's mark fills only the time and the last column; its frame is a default one and
      // must not be shown as traffic.
      if (cells.not_shown > 0) {
        ImGui::TableSetColumnIndex(4);
        ImGui::TextColored(ImVec4(1.0f, 1.0f, 0.0f, 1.0f), "%s", not_shown_text(cells.not_shown).c_str());
        continue;
      }
      ImGui::TableSetColumnIndex(1);
      ImGui::TextUnformatted(cells.sent ? "Tx" : "Rx");
      cell(2, identifier_text(cells.frame.id));
      cell(3, data_text(cells.frame));
      cell(4, meaning_text(cells.message));
    }
  }
  // follow was read before the rows were submitted, so new rows do not count as the user having
  // scrolled up. Called after the last row, with 1.0 for the bottom edge, it brings the end of the
  // table into view.
  if (follow) ImGui::SetScrollHereY(1.0f);
  ImGui::EndTable();
}

}  // namespace

// Draws what collect() last stored and takes nothing from the bus itself. The cells refer straight
// into entries_, which does not change while the table is drawn.
void SnifferState::draw() const {
  draw_frame_table("##sniffer", entries_.size(), [&](std::size_t i) {
    const SnifferEntry& entry = entries_[i];
    return RowCells{entry.time, entry.sent, entry.frame, entry.message, entry.not_shown};
  });
}

namespace {

// Drops spaces and tabs at both ends; the result is a view into the caller's text, and empty when
// there was nothing else.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The prefix is removed by hand because from_chars does not accept "0x" in base 16. The whole text
// has to be used up: "0x580" gives 1408, while "58G", a bare "0x", a sign or a value beyond 32
// bits gives nothing.
std::optional<std::uint32_t> parse_hex(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Has three outcomes: no limit for a blank text, a range, or an error message. "580" becomes 580
// to 580 and "580-5FF" the range between; "580-" fails because its second half is empty, and
// "5FF-580" because it runs backwards. 7FF is the largest 11-bit identifier.
tl::expected<std::optional<can_trace::IdRange>, std::string> parse_id_field(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  const auto dash = text.find('-');
  // Without a dash, find gives npos and the substring is the whole text, which then serves as both
  // ends.
  const auto first = parse_hex(text.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : parse_hex(text.substr(dash + 1));
  if (!first || !last || *first > 0x7FF || *last > 0x7FF || *first > *last)
    return tl::unexpected(fmt::format(
        "invalid identifier range \"{}\": expected a hexadecimal identifier or first-last, up to 7FF", text));
  return can_trace::IdRange{*first, *last};
}

// A blank field means no node limit and is settled here. Anything else is trimmed and handed to
// the trace filter's parser, so " 5 " is read as "node=5" and errors carry that parser's message.
tl::expected<std::optional<std::uint8_t>, std::string> parse_node_field(std::string_view text) {
  if (trimmed(text).empty()) return std::nullopt;
  // The command line's rule and words for a node.
  auto parsed = can_trace::parse_filter(fmt::format("node={}", trimmed(text)));
  if (!parsed) return tl::unexpected(parsed.error());
  return parsed->node();
}

// Starts from the filter in force and overwrites only the parts whose field parses. With "800" in
// the identifier field the earlier range stays, an error is returned beside it, and changes to the
// node or the kinds still apply. A blank field takes its limit away.
FilterFields::Applied FilterFields::apply(can_trace::TraceFilter in_force) const {
  Applied out{std::move(in_force), std::nullopt, std::nullopt};
  if (auto n = parse_node_field(node))
    out.filter.set_node(*n);
  else
    out.node_error = n.error();
  if (auto range = parse_id_field(ids))
    out.filter.set_ids(*range);
  else
    out.ids_error = range.error();
  // The check boxes are found by the value of the kind, so the size of the array and the
  // enumeration have to agree.
  for (const auto kind : can_trace::message_kinds) out.filter.set_kind(kind, kinds[static_cast<std::size_t>(kind)]);
  return out;
}

SnifferPage::SnifferPage(std::shared_ptr<canopen_client::Bus> bus, std::shared_ptr<FileDialog> dialog)
    : dialog_(std::move(dialog)), sniffer_(std::move(bus)) {
  // Needed before the page is first shown: the toolbar, the network view and the transfer view
  // dereference the analysis without testing it.
  sniffer_.enable_analysis(default_bit_rate);
  for (std::size_t i = 0; i < drivers::bit_rates.size(); ++i)
    if (drivers::bit_rates[i].bits_per_second == default_bit_rate) bit_rate_index_ = static_cast<int>(i);
  // A name of its own for each recording, in the working directory unless the user types a path.
  const auto now = chrono::floor<chrono::seconds>(chrono::system_clock::now() + LocalTime::now().utc_offset);
  // now already includes the offset from UTC, so these are the local day and time. What is left
  // after taking off the whole days is the time of day: 14:07:09 appears as 140709 in the name.
  const auto day = chrono::floor<chrono::days>(now);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss clock{now - day};
  record_path_ = fmt::format("peltagui-{:04}{:02}{:02}-{:02}{:02}{:02}.log", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// An earlier recording ends even if the new one cannot be started. On failure there is no recorder
// and the message stays in the toolbar until a later start succeeds.
void SnifferPage::start_recording(const std::filesystem::path& path) {
  recorder_.reset();  // one file at a time: the earlier one is complete once its recorder is gone
  auto recorder = can_trace::TraceRecorder::start(sniffer_.bus(), path);
  if (!recorder) {
    record_error_ = fmt::format("{}", recorder.error());
    LOG_ERROR(log_target, "Recording not started: {}", recorder.error());
    return;
  }
  record_error_.reset();
  recorder_ = std::move(*recorder);
}

// Only starts the loading; poll() picks up the result. A trace already on show stays until then,
// and a load still under way is replaced.
void SnifferPage::open_trace(const std::filesystem::path& path) {
  trace_error_.reset();
  trace_path_ = path;
  loader_ = std::make_unique<can_trace::AnalysisLoader>(path);
}

// Also gives up a load in progress. The rows are indices into the trace, so they go with it, and
// shrink_to_fit asks for their memory back, which clear alone would keep. With trace_ empty the
// views turn to the live bus again.
void SnifferPage::close_trace() {
  loader_.reset();
  trace_.reset();
  trace_rows_.clear();
  trace_rows_.shrink_to_fit();
}

// The sniffer holds the one filter that is in force, and both the live rows and the trace rows
// follow it. Error texts are renewed before the comparison, so a field that has just become
// invalid is reported even though the filter stays the same.
void SnifferPage::apply_filter() {
  auto applied = fields_.apply(sniffer_.filter());
  node_error_ = std::move(applied.node_error);
  ids_error_ = std::move(applied.ids_error);
  if (applied.filter == sniffer_.filter()) return;  // the rows stay as they are
  sniffer_.set_filter(applied.filter);
  if (trace_) trace_rows_ = can_trace::filter_rows(*trace_, applied.filter);
}

// Looks at the file dialog, the loader and the recorder without waiting for any of them. A file
// picked is handed to a loader in the same call.
void SnifferPage::poll() {
  if (pick_) {
    auto answer = pick_->try_recv();
    // Empty means the dialog is still open. Any other error means no answer will come, so the pick
    // is dropped as well; otherwise "Open trace" would stay disabled for good.
    if (answer || answer.error() != common::RecvError::Empty) {
      if (answer && answer->has_value()) open_trace(**answer);  // a cancelled pick changes nothing
      pick_.reset();
    }
  }
  if (loader_) {
    if (auto done = loader_->try_take()) {
      loader_.reset();
      if (*done) {
        trace_ = std::make_unique<can_trace::AnalysedTrace>(std::move(**done));
        // Uses the filter in force now, since it may have been changed while the file was being
        // read.
        trace_rows_ = can_trace::filter_rows(*trace_, sniffer_.filter());
      } else {
        trace_error_ = fmt::format("{}", done->error());
        LOG_ERROR(log_target, "Trace not opened: {}", done->error());
      }
    }
  }
  // A write error ends the recording. Its text is stored before the recorder is destroyed and
  // stays visible in the toolbar.
  if (recorder_) {
    if (auto error = recorder_->error()) {
      record_error_ = fmt::format("{}", *error);
      recorder_.reset();
    }
  }
}

void SnifferPage::draw_toolbar() {
  // The button is there during loading too, where it abandons the load. Pausing concerns only the
  // live table, so it is not offered while a trace is shown or loaded.
  if (trace_ || loader_) {
    if (ImGui::Button("Back to the live bus")) close_trace();
  } else {
    if (ImGui::Button(sniffer_.paused() ? "Resume" : "Pause")) sniffer_.set_paused(!sniffer_.paused());
  }
  ImGui::SameLine();
  // Keeps a second dialog or load from being started while one is pending.
  ImGui::BeginDisabled(loader_ != nullptr || pick_.has_value());
  if (ImGui::Button("Open trace")) {
    if (dialog_) {
      pick_ = dialog_->pick_file({"Open a CAN trace", {FileFilter{"candump log (*.log)", {"*.log", "*.txt"}},
                                                        FileFilter{"Every file", {"*"}}}});
    } else {
      LOG_WARN(log_target, "No file dialog on this platform");
    }
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (recorder_) {
    // Destroying the recorder is what ends the recording.
    if (ImGui::Button("Stop recording")) recorder_.reset();
  } else if (ImGui::Button("Record")) {
    start_recording(record_path_);
  }
  ImGui::SameLine();
  ImGui::SetNextItemWidth(ImGui::CalcTextSize("peltagui-00000000-000000.log--").x);
  // The path is locked while recording, so that the field keeps naming the file in use.
  ImGui::BeginDisabled(recorder_ != nullptr);
  ImGui::InputText("##record_path", &record_path_);
  ImGui::EndDisabled();
  ImGui::SameLine();
  // Room for the longest label, the square arrow button (as wide as a frame is high) and the
  // padding on both sides.
  ImGui::SetNextItemWidth(ImGui::CalcTextSize("1000Kbit").x + ImGui::GetFrameHeight() +
                          2 * ImGui::GetStyle().FramePadding.x);
  const auto& rate = drivers::bit_rates[static_cast<std::size_t>(bit_rate_index_)];
  if (ImGui::BeginCombo("##bit_rate", std::string(rate.label).c_str())) {
    for (std::size_t i = 0; i < drivers::bit_rates.size(); ++i) {
      if (ImGui::Selectable(std::string(drivers::bit_rates[i].label).c_str(), static_cast<int>(i) == bit_rate_index_)) {
        bit_rate_index_ = static_cast<int>(i);
        // Only the meter is told of the new rate; nothing here changes the rate of the bus.
        sniffer_.analysis()->meter.set_bit_rate(drivers::bit_rates[i].bits_per_second);
      }
    }
    ImGui::EndCombo();
  }

  // Live figures, and what the recording and the trace are doing.
  const auto& analysis = *sniffer_.analysis();
  // There are no figures until the first window has closed, so dashes are shown until then; the
  // totals are available from the start.
  const auto& figures = analysis.meter.figures();
  const std::string live =
      figures ? fmt::format("Rx {:.0f}/s  Tx {:.0f}/s  Load {:.1f} %", figures->received_per_second,
                            figures->sent_per_second, figures->load_percent)
              : std::string("Rx -/s  Tx -/s  Load - %");
  ImGui::TextUnformatted(fmt::format("{}   Frames: {} Rx, {} Tx", live, analysis.meter.total_received(),
                                     analysis.meter.total_sent())
                             .c_str());
  if (recorder_) {
    ImGui::SameLine();
    ImGui::TextUnformatted(
        fmt::format("   Recording to {}: {} frames", recorder_->path(), recorder_->frames_written()).c_str());
  }
  if (record_error_) {
    ImGui::SameLine();
    ImGui::TextColored(ImVec4(1.0f, 1.0f, 0.0f, 1.0f), "   %s", record_error_->c_str());
  }
  // A load under way takes precedence, so opening another trace shows its progress instead of the
  // line about the trace still on show.
  if (loader_) {
    ImGui::ProgressBar(loader_->progress(), ImVec2(ImGui::CalcTextSize("0000000000000000000000000").x, 0.0f));
    ImGui::SameLine();
    ImGui::TextUnformatted(fmt::format("Reading {}", path_to_text(trace_path_)).c_str());
  } else if (trace_) {
    const auto& t = trace_->trace;
    ImGui::TextUnformatted(fmt::format("Trace {}: {} frames, {} shown{}", path_to_text(trace_path_),
                                       t.records.size(), trace_rows_.size(),
                                       t.bad_line_count > 0 ? fmt::format(", {} lines without a frame",
                                                                          t.bad_line_count)
                                                            : std::string{})
                               .c_str());
  }
  if (trace_error_) ImGui::TextColored(ImVec4(1.0f, 1.0f, 0.0f, 1.0f), "%s", trace_error_->c_str());
}

void SnifferPage::draw_filter() {
  bool changed = false;
  // A text field applies once its editing ends (Enter, or leaving it), not at every key: a range
  // typed digit by digit passes through values that would empty the table.
  const auto text_field = [&changed](const char* id, std::string& text, const char* sample, bool invalid,
                                     const char* help) {
    ImGui::SetNextItemWidth(ImGui::CalcTextSize(sample).x);
    // invalid is a copy taken before the field is drawn, so the pushes here and the pops below
    // match even if the edit changes the error state afterwards.
    if (invalid) {
      ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(1.0f, 0.3f, 0.3f, 1.0f));
      ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 2.0f);
    }
    ImGui::InputText(id, &text);
    // Asks about the item drawn last, so it has to come directly after the input field.
    changed |= ImGui::IsItemDeactivatedAfterEdit();
    if (invalid) {
      ImGui::PopStyleVar();
      ImGui::PopStyleColor();
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", help);
  };
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Filter:");
  ImGui::SameLine();
  ImGui::TextUnformatted("Node");
  ImGui::SameLine();
  text_field("##filter_node", fields_.node, "0x7F--", node_error_.has_value(),
             "1 to 127, or 0x01 to 0x7F. Applied on Enter or when leaving the field.");
  ImGui::SameLine();
  ImGui::TextUnformatted("Ids");
  ImGui::SameLine();
  text_field("##filter_ids", fields_.ids, "0x000-0x7FF--", ids_error_.has_value(),
             "Hexadecimal, with or without 0x: 580 or 580-5FF. Applied on Enter or when leaving the field.");
  for (const auto kind : can_trace::message_kinds) {
    ImGui::SameLine();
    const std::string label(can_trace::kind_label(kind));
    changed |= ImGui::Checkbox(label.c_str(), &fields_.kinds[static_cast<std::size_t>(kind)]);
  }
  // Applied once after all the controls, so several changes in one pass rebuild the rows only
  // once, and the errors below already belong to the new text.
  if (changed) apply_filter();
  for (const auto* error : {&node_error_, &ids_error_}) {
    if (*error) ImGui::TextColored(ImVec4(1.0f, 1.0f, 0.0f, 1.0f), "%s", (*error)->c_str());
  }
}

void SnifferPage::draw_trace_table() const {
  const auto offset = LocalTime::now().utc_offset;
  // Lives outside the row function because the cells keep a reference to it; each row overwrites
  // it after the one before has been drawn.
  std::optional<CanOpenMessage> message;  // decoded as the row is drawn; only visible rows are
  draw_frame_table("##trace", trace_rows_.size(), [&](std::size_t i) {
    // trace_rows_ holds the positions of the records that pass the filter, so row i is not record
    // i unless nothing is filtered out.
    const auto& record = trace_->trace.records[trace_rows_[i]];
    auto decoded = canopen::decode(record.frame);
    message = decoded ? std::optional(std::move(*decoded)) : std::nullopt;
    // A candump log has no direction: every frame is what the logger saw on the bus.
    return RowCells{LocalTime{chrono::floor<chrono::milliseconds>(record.time), offset}, false, record.frame, message, 0};
  });
}

void SnifferPage::draw_network() {
  // The live bus over time: its load and rates, and a node's rate when its row is clicked.
  if (!trace_) {
    const auto& history = sniffer_.analysis()->history;
    // Done once, at the first drawing, so that a series the user takes out later is not switched
    // on again.
    if (!trends_started_) {
      for (const char* key : {"bus/load", "bus/frames"}) trends_.toggle(key);
      trends_started_ = true;
    }
    trends_.draw(
        history,
        [](std::string_view key) {
          // Load is the one series in percent; the bus and node rates share frames/s.
          return device_page::SeriesInfo{key == "bus/load" ? "%" : "frames/s", {}};
        },
        "sniffer", dialog_);
  }
  const auto& network = trace_ ? trace_->network : sniffer_.analysis()->network;
  // For a trace, ages are measured at its end. With today's clock each heartbeat in an old file
  // would look long overdue.
  const auto now = trace_ ? trace_->end : chrono::floor<chrono::microseconds>(chrono::system_clock::now());
  constexpr ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV |
                                    ImGuiTableFlags_BordersOuter | ImGuiTableFlags_SizingFixedFit;
  if (!ImGui::BeginTable("##network", 6, flags)) return;
  // Freezes no column and one row, so the header stays in place while the nodes scroll.
  ImGui::TableSetupScrollFreeze(0, 1);
  const auto fixed = [](const char* name, const char* sample) {
    ImGui::TableSetupColumn(name, ImGuiTableColumnFlags_WidthFixed,
                            std::max(ImGui::CalcTextSize(name).x, ImGui::CalcTextSize(sample).x));
  };
  fixed("Node", "127");
  fixed("NMT state", "PreOperational");
  fixed("Since heartbeat", "0000.0 s heartbeat lost");
  ImGui::TableSetupColumn("Last EMCY", ImGuiTableColumnFlags_WidthStretch);
  fixed("Frames", "0000000 from, 0000000 to");
  fixed("Frames/s", "00000.0");
  ImGui::TableHeadersRow();
  for (const auto& [id, node] : network.nodes()) {
    const auto row = network.row_text(node, now);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    if (trace_) {
      ImGui::TextUnformatted(row.node.c_str());
    } else {
      // A click puts the node's frames per second in "Trends" (another takes it out).
      const std::string key = fmt::format("node/{}", id);
      // The part after "##" is not displayed but gives each row an identity of its own. Spanning
      // all columns makes the whole row clickable.
      if (ImGui::Selectable((row.node + "##" + key).c_str(), trends_.chosen(key), ImGuiSelectableFlags_SpanAllColumns))
        trends_.toggle(key);
    }
    ImGui::TableSetColumnIndex(1);
    ImGui::TextUnformatted(row.state.c_str());
    ImGui::TableSetColumnIndex(2);
    if (row.lost) {
      ImGui::TextColored(ImVec4(1.0f, 0.3f, 0.3f, 1.0f), "%s", row.since.c_str());
    } else {
      ImGui::TextUnformatted(row.since.c_str());
    }
    ImGui::TableSetColumnIndex(3);
    ImGui::TextUnformatted(row.emcy.c_str());
    ImGui::TableSetColumnIndex(4);
    ImGui::TextUnformatted(row.frames.c_str());
    ImGui::TableSetColumnIndex(5);
    // Rates come from the live history, so a trace shows "-", as does a live node before its first
    // measured window.
    const auto rate = trace_ ? std::nullopt : sniffer_.analysis()->history.latest(fmt::format("node/{}", id));
    ImGui::TextUnformatted(rate ? fmt::format("{:.1f}", rate->mean).c_str() : "-");
  }
  ImGui::EndTable();
}

// Draws either the trace's transfers or the live ones. The list holds pointers to them, and text
// is made only for the visible rows.
void SnifferPage::draw_transfers() const {
  const auto rows = trace_ ? trace_->transfers.transfers() : sniffer_.analysis()->transfers.transfers();
  constexpr ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV |
                                    ImGuiTableFlags_BordersOuter | ImGuiTableFlags_SizingFixedFit;
  if (!ImGui::BeginTable("##transfers", 8, flags)) return;
  ImGui::TableSetupScrollFreeze(0, 1);
  const auto fixed = [](const char* name, const char* sample) {
    ImGui::TableSetupColumn(name, ImGuiTableColumnFlags_WidthFixed,
                            std::max(ImGui::CalcTextSize(name).x, ImGui::CalcTextSize(sample).x));
  };
  fixed("Node", "127");
  fixed("Access", "Write");
  fixed("Object", "0xDDDD:DD");
  fixed("Size", "0000 of 0000");
  // The three stretching columns share what the fixed ones leave in the ratio 2:1:4: of 700
  // pixels, Data gets 200, Text 100 and Result 400.
  ImGui::TableSetupColumn("Data", ImGuiTableColumnFlags_WidthStretch, 2.0f);
  ImGui::TableSetupColumn("Text", ImGuiTableColumnFlags_WidthStretch, 1.0f);
  ImGui::TableSetupColumn("Result", ImGuiTableColumnFlags_WidthStretch, 4.0f);
  fixed("Duration", "00000.0 ms");
  ImGui::TableHeadersRow();
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const auto row = can_trace::row_text(*rows[static_cast<std::size_t>(i)]);
      ImGui::TableNextRow();
      int column = 0;
      // The order here has to match the columns set up above, since the cells are placed by
      // counting.
      for (const std::string* cell : {&row.node, &row.direction, &row.object, &row.size, &row.data, &row.text,
                                      &row.result, &row.duration}) {
        ImGui::TableSetColumnIndex(column++);
        ImGui::TextUnformatted(cell->data(), cell->data() + cell->size());
      }
    }
  }
  ImGui::EndTable();
}

// poll() comes first so that a trace just loaded is drawn at once, and collect() comes before the
// update so that a window closing now includes the frames just taken.
Navigation SnifferPage::show(UiContext&) {
  poll();
  // Live traffic is taken every frame, also while a trace is shown: counters and the live views
  // stay current, and the listeners never grow.
  sniffer_.collect();
  auto* analysis = sniffer_.analysis();
  analysis->update(can_trace::TrafficMeter::Clock::now());
  // Called on every pass rather than on traffic, so time also moves on for open transfers while
  // the bus is silent.
  analysis->transfers.expire(chrono::floor<chrono::microseconds>(chrono::system_clock::now()));

  draw_toolbar();
  draw_filter();
  if (ImGui::BeginTabBar("##sniffer_views")) {
    if (ImGui::BeginTabItem("Frames")) {
      // Tested after the toolbar has run, so a click on "Back to the live bus" takes effect in
      // this same pass.
      if (trace_) {
        draw_trace_table();
      } else {
        sniffer_.draw_table();
      }
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Network")) {
      draw_network();
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("SDO transfers")) {
      draw_transfers();
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  return nav::Stay{};
}

// The dialog may be null; "Open trace" then only logs a warning.
std::unique_ptr<Page> make_sniffer_page(std::shared_ptr<canopen_client::Bus> bus, std::shared_ptr<FileDialog> dialog) {
  return std::make_unique<SnifferPage>(std::move(bus), std::move(dialog));
}

}  // namespace peltagui::tools::can

namespace peltagui {

// The stated return type lets the page pointer convert to the result the registry expects. The
// page takes over the bus handle it is given and uses the file dialog from the services.
void register_sniffer_tool(ToolRegistry& registry) {
  registry.add({ToolGroup::Tooling, 30, "CANOpen sniffer",
                ToolEntry::OnBus{ToolKind::Sniffer, 250000,
                                 [](std::shared_ptr<canopen_client::Bus> bus, Services& services) -> ToolPageResult {
                                   return tools::can::make_sniffer_page(std::move(bus), services.file_dialog);
                                 }}});
}

}  // namespace peltagui
