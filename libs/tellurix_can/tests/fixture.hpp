#pragma once

// A device object on a virtual bus with the simulated device, quick rhythms, the log captured, and
// every event recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "logging/log.hpp"
#include "sim/tellurix_device.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "tellurix_can/device.hpp"

namespace tellurix_test {

using namespace std::chrono_literals;

// What the device object reported, in order, with a wait for a condition on it.
class Recorder final : public tellurix_can::TellurixEvents {
 public:
  struct Log {
    std::vector<std::string> texts;
    std::vector<std::pair<std::uint8_t, bool>> alarms;
    std::vector<std::uint8_t> events;
    std::vector<tellurix_can::PdoStatus> statuses;
    std::vector<tellurix_can::UpdateState> states;
    unsigned measures = 0;
    unsigned alarm_polls = 0;
    unsigned serials = 0;
    unsigned versions = 0;
    unsigned configs = 0;
  };
  // Runs on every update state, on the updating thread (tests stop an update from here).
  std::function<void(const tellurix_can::UpdateState&)> on_state;

  template <typename P>
  bool wait(P predicate, std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return predicate(log_); });
  }
  Log copy() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

  void on_status(const tellurix_can::PdoStatus& s) override { note([&](Log& l) { l.statuses.push_back(s); }); }
  void on_alarm(const tellurix_can::Alarms&, std::uint8_t id, bool active) override {
    note([&](Log& l) { l.alarms.emplace_back(id, active); });
  }
  void on_alarms(const tellurix_can::Alarms&) override { note([](Log& l) { ++l.alarm_polls; }); }
  void on_event(std::uint8_t code) override { note([&](Log& l) { l.events.push_back(code); }); }
  void on_text(const std::string& text) override { note([&](Log& l) { l.texts.push_back(text); }); }
  void on_serial(std::uint32_t) override { note([](Log& l) { ++l.serials; }); }
  void on_version(const std::vector<std::uint8_t>&) override { note([](Log& l) { ++l.versions; }); }
  void on_measures(const tellurix_can::Measures&) override { note([](Log& l) { ++l.measures; }); }
  void on_config(const tellurix_can::ConfigRecord&) override { note([](Log& l) { ++l.configs; }); }
  void on_update_state(const tellurix_can::UpdateState& s) override {
    note([&](Log& l) { l.states.push_back(s); });
    if (on_state) on_state(s);
  }

 private:
  template <typename F>
  void note(F f) {
    {
      std::lock_guard lock(mutex_);
      f(log_);
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Log log_;
};

// For conditions on the simulated device, which reports nothing: looks every few milliseconds.
template <typename P>
bool eventually(P predicate, std::chrono::milliseconds within = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The SDO time-out of the tool's node handle: long enough for a simulated device whose threads get
// little processor time on a loaded machine (under Wine answers took longer than 150 ms there).
inline constexpr std::chrono::milliseconds node_sdo_timeout{2000};

inline tellurix_can::Timing quick_timing() {
  return {.poll_period = 20ms, .min_sleep = 5ms, .response_timeout = 100ms, .heartbeat_limit = 2s};
}

struct DeviceOnBus : ::testing::Test {
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scope{log};
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  std::unique_ptr<sim::TellurixDeviceSim> sim;
  std::shared_ptr<sim::VirtualBusDriver> driver;  // the tool's adapter
  std::shared_ptr<canopen_client::Bus> bus;
  std::shared_ptr<tellurix_can::TellurixDevice> device;
  Recorder* events = nullptr;  // owned by the device

  sim::TellurixDeviceConfig sim_config() {
    sim::TellurixDeviceConfig config;
    config.noise = false;
    config.erase_time = 20ms;
    config.tick = 10ms;
    config.status_period = 100ms;
    return config;
  }

  // The simulated device alone; `start_device` then puts the device object on the bus.
  void make_sim(sim::TellurixDeviceConfig config) {
    sim = std::make_unique<sim::TellurixDeviceSim>(vbus, std::move(config));
  }
  void start_device(bool wait = true, bool record = true, tellurix_can::Timing timing = quick_timing(),
                    std::chrono::milliseconds sdo_timeout = node_sdo_timeout) {
    driver = std::make_shared<sim::VirtualBusDriver>(vbus);
    bus = canopen_client::Bus::create(driver);
    auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{sim->node_id()}}, sdo_timeout);
    ASSERT_TRUE(node);
    auto recorder = record ? std::make_unique<Recorder>() : nullptr;
    events = recorder.get();
    device = tellurix_can::TellurixDevice::start(
        tellurix_can::TellurixDevice::create(*node, std::move(recorder), timing));
    if (wait) {
      ASSERT_TRUE(device->wait_initialized(5s));
    }
  }
  void start(sim::TellurixDeviceConfig config, bool wait = true, bool record = true) {
    make_sim(std::move(config));
    start_device(wait, record);
  }
  void start() { start(sim_config()); }

  void TearDown() override {
    device.reset();  // the device's threads end before the simulated device goes
    bus.reset();
    driver.reset();
    sim.reset();
  }
};

}  // namespace tellurix_test
