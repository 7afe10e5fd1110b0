#pragma once

// Whether an SDO transfer of the client library ends when its stop is requested, found once per
// test process by asking a node that is not on the bus. Page tests that leave a page during a
// transfer of a silent node need it: without it the page's worker ends only with the transfer's
// time-out, and such tests say so and skip.

#include <chrono>
#include <memory>
#include <stop_token>
#include <variant>

#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace peltagui::testing {

inline bool transfers_stop_on_request() {
  static const bool stops = [] {
    auto wire = std::make_shared<sim::VirtualBus>();
    auto bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));
    auto node = canopen_client::Node::create(bus, canopen_client::NodeSelector{canopen_client::NodeSelector::Id{0x7E}});
    if (!node) return false;
    std::stop_source stop;
    stop.request_stop();
    const auto read =
        (*node)->read(0x1000, 0, std::chrono::seconds(2), canopen_client::TransferControl{stop.get_token(), {}});
    return !read && std::holds_alternative<canopen_client::ClientError::Cancelled>(read.error().value);
  }();
  return stops;
}

inline constexpr const char* transfers_do_not_stop =
    "SDO transfers do not stop on request in this build: leaving a page waits for the transfer's time-out";

}  // namespace peltagui::testing
