// The simulated USB-CAN adapter answers on the master side of a pseudo-terminal, which Windows
// does not have: starting one fails with not_supported (the demo mode then offers no simulated
// USB-CAN adapter). No adapter object is ever made, so the members below are never reached.

#include <system_error>

#include "sim/slcan_adapter_sim.hpp"

namespace sim {

struct SlcanAdapterSim::Core {
  std::string port_name;
};

tl::expected<std::unique_ptr<SlcanAdapterSim>, std::error_code> SlcanAdapterSim::start() {
  return tl::unexpected(std::make_error_code(std::errc::not_supported));
}

SlcanAdapterSim::SlcanAdapterSim(std::shared_ptr<Core> core) : core_(std::move(core)) {}
SlcanAdapterSim::~SlcanAdapterSim() = default;
const std::string& SlcanAdapterSim::port_name() const noexcept { return core_->port_name; }
void SlcanAdapterSim::set_on_transmit(std::function<void(const drivers::CanFrame&)>) {}
bool SlcanAdapterSim::inject(const drivers::CanFrame&) { return false; }
void SlcanAdapterSim::attach(const std::shared_ptr<VirtualBus>&) {}
void SlcanAdapterSim::detach() {}
void SlcanAdapterSim::set_silent(bool) {}
void SlcanAdapterSim::set_answer_bell(bool) {}
void SlcanAdapterSim::set_split_lines(bool) {}
void SlcanAdapterSim::set_responder(Responder) {}
void SlcanAdapterSim::send_raw(std::string_view) {}
void SlcanAdapterSim::unplug() {}
void SlcanAdapterSim::set_timestamps(bool) {}
void SlcanAdapterSim::set_status(std::uint8_t) {}
std::vector<std::string> SlcanAdapterSim::commands() const { return {}; }
bool SlcanAdapterSim::channel_open() const { return false; }
std::optional<std::uint8_t> SlcanAdapterSim::bit_rate_digit() const { return std::nullopt; }
std::uint64_t SlcanAdapterSim::frames_transmitted() const { return 0; }

}  // namespace sim
