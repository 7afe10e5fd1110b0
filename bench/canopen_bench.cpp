// Decode and encode throughput of the canopen codecs over a mix of bus traffic, in frames per second.

#include <array>
#include <vector>

#include <benchmark/benchmark.h>

#include "canopen/message.hpp"

namespace {

// Times the canopen codecs on fixed frames held in memory, with no bus or driver involved. Two
// benchmarks share the traffic() mix, one decoding it and the other encoding the messages decoded
// from it, while the remaining two run the SDO codec alone on small arrays. Inputs are built
// before the timed loop, and the frame count is reported after it, once state.iterations() is
// final.
void set_rate(benchmark::State& state, std::size_t frames_per_iteration) {
  // kIsRate divides the total by the measured time: 1000 passes over 14 frames in 1 ms give 14
  // million frames/s.
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(frames_per_iteration), benchmark::Counter::kIsRate);
}

// A typical bus mix: heartbeats, PDOs, SDO requests and answers, SYNC, EMCY, TIME, LSS, one bad frame.
std::vector<drivers::CanFrame> traffic() {
  auto f = [](std::uint32_t id, std::vector<std::uint8_t> bytes) { return drivers::CanFrame::make(id, bytes); };
  return {
      f(0x705, {0x05}),
      f(0x185, {0x01, 0xA0, 0x0F, 0x00, 0x10, 0x27, 0x00, 0x00}),
      f(0x285, {0x11, 0x22}),
      f(0x605, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}),
      f(0x585, {0x4B, 0x00, 0x10, 0x01, 0x2A, 0x00, 0x00, 0x00}),
      f(0x585, {0x0B, 1, 2, 3, 4, 5, 6, 7}),
      f(0x585, {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06}),
      f(0x080, {0x01}),
      f(0x085, {0x10, 0x81, 0x01, 2, 3, 4, 5, 6}),
      f(0x100, {0x00, 0x5C, 0x26, 0x05, 0x0A, 0x00}),
      f(0x7E5, {0x5E, 0, 0, 0, 0, 0, 0, 0}),
      f(0x7E4, {0x5E, 0x05, 0, 0, 0, 0, 0, 0}),
      f(0x000, {0x01, 0x05}),
      f(0x68A, {}),
  };
}

void BM_Decode(benchmark::State& state) {
  const auto frames = traffic();
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a decode whose result is otherwise unused.
    for (const auto& frame : frames) benchmark::DoNotOptimize(canopen::decode(frame));
  }
  // Counts all 14 frames, including any that decode rejects, since their decoding is timed too.
  set_rate(state, frames.size());
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  std::vector<canopen::CanOpenMessage> messages;
  for (const auto& frame : traffic()) {
    // Frames that fail to decode are left out, so the encoder gets only valid messages and may
    // have fewer than 14.
    if (auto m = canopen::decode(frame)) messages.push_back(*m);
  }
  for (auto _ : state) {
    for (const auto& m : messages) benchmark::DoNotOptimize(canopen::encode(m));
  }
  // Uses the number of messages kept, not the size of traffic(), so skipped frames don't inflate
  // the rate.
  set_rate(state, messages.size());
}
BENCHMARK(BM_Encode);

void BM_SdoDecodeResponse(benchmark::State& state) {
  const std::array<canopen::SdoFrameBytes, 4> answers{{{0x4B, 0x00, 0x10, 0x01, 0x2A, 0x00, 0x00, 0x00},
                                                       {0x0B, 1, 2, 3, 4, 5, 6, 7},
                                                       {0x60, 0x00, 0x10, 0x00, 0, 0, 0, 0},
                                                       {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06}}};
  for (auto _ : state) {
    for (const auto& a : answers) benchmark::DoNotOptimize(canopen::decode_response(a));
  }
  set_rate(state, answers.size());
}
BENCHMARK(BM_SdoDecodeResponse);

void BM_SdoEncodeRequest(benchmark::State& state) {
  const std::array<std::uint8_t, 4> value{1, 2, 3, 4};
  const std::array<canopen::SdoRequest, 3> requests{canopen::SdoRequest::upload(0x1000, 0),
                                                    canopen::SdoRequest::download_expedited(0x2000, 1, value),
                                                    canopen::SdoRequest::upload_segment(true)};
  for (auto _ : state) {
    for (const auto& r : requests) benchmark::DoNotOptimize(canopen::encode_request(r));
  }
  // One pass encodes three requests, so each iteration adds 3 to the frame total.
  set_rate(state, requests.size());
}
BENCHMARK(BM_SdoEncodeRequest);

}  // namespace
