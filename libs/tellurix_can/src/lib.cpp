// The device object: creation, start, the cache getters and the update hooks.

#include "logging/log.hpp"
#include "tellurix_can/device.hpp"
#include "targets.hpp"

namespace tellurix_can {

void TellurixEvents::on_text(const std::string& text) { LOG_INFO(targets::lib, "TelluRix|{}", text); }

namespace {

device_common::MessageThread::Config message_config(std::uint8_t node_id, const Timing& timing) {
  return {.node_id = node_id,
          .heartbeat_limit = timing.heartbeat_limit,
          .pdo_target = targets::pdo,
          .heartbeat_target = targets::heartbeat};
}

}  // namespace

TellurixDevice::TellurixDevice(std::shared_ptr<canopen_client::Node> node, std::unique_ptr<TellurixEvents> events,
                               Timing timing)
    : node_(std::move(node)),
      events_(events ? std::move(events) : std::make_unique<TellurixEvents>()),
      timing_(timing),
      sdo_responses_(node_->bus()->subscribe(canopen_client::accept_node(node_->node_id()))),
      reader_(*node_, sdo_responses_, timing_.response_timeout, targets::sdo),
      messages_(node_->bus(), node_->bus()->subscribe(canopen_client::accept_node(node_->node_id())),
                message_config(node_->node_id(), timing_)),
      poller_(targets::sdo, {timing_.poll_period, timing_.min_sleep}) {}

std::unique_ptr<TellurixDevice> TellurixDevice::create(std::shared_ptr<canopen_client::Node> node,
                                                       std::unique_ptr<TellurixEvents> events, Timing timing) {
  return std::unique_ptr<TellurixDevice>(new TellurixDevice(std::move(node), std::move(events), timing));
}

std::shared_ptr<TellurixDevice> TellurixDevice::start(std::unique_ptr<TellurixDevice> device) {
  std::shared_ptr<TellurixDevice> shared = std::move(device);
  // The threads get the object itself, never a shared reference: only owners keep it alive.
  shared->messages_.start(shared->message_handlers());
  shared->poller_.start(shared->polling_plan(), [d = shared.get()] { d->events_->on_text("Stop SDO processing"); });
  return shared;
}

TellurixDevice::~TellurixDevice() {
  // The message thread ends at once; the polling thread after the transfer under way.
  messages_.stop();
  poller_.stop();
}

template <typename T>
std::optional<T> TellurixDevice::when_initialized(const device_common::Guarded<T>& group) const {
  if (!poller_.initialized()) return std::nullopt;
  return group.copy();
}

std::optional<Measures> TellurixDevice::measures() const { return when_initialized(meas_); }
std::optional<Control> TellurixDevice::control() const { return when_initialized(control_); }
std::optional<Raw> TellurixDevice::raw() const { return when_initialized(adc_); }
std::optional<Inmediate> TellurixDevice::inmediate() const { return when_initialized(inmediate_); }
std::optional<Additional> TellurixDevice::additional() const { return when_initialized(additional_); }
std::optional<ConfigRecord> TellurixDevice::config() const { return when_initialized(config_); }
std::optional<FactoryRecord> TellurixDevice::factory() const { return when_initialized(factory_); }

bool TellurixDevice::wait_initialized(std::chrono::milliseconds within) const {
  return poller_.wait_initialized(within);
}

void TellurixDevice::restart_polling() {
  app_id_.set({});
  poller_.reset();
}

void TellurixDevice::set_update_state(UpdateState state) {
  LOG_DEBUG(targets::update, "Tellurix update progress: {}", state);
  update_state_.set(state);
  events_->on_update_state(state);
}

std::optional<UpdateState> TellurixDevice::begin_update() {
  return update_state_.update([](UpdateState& state) -> std::optional<UpdateState> {
    if (!may_start(state)) return state;
    LOG_INFO(targets::update, "TelluRix start update");
    state = UpdateState{UpdateState::Initiated{}};
    return std::nullopt;
  });
}

std::optional<UpdateState> TellurixDevice::refuse_update(std::string text) {
  const UpdateState failed{UpdateState::Failed{std::move(text)}};
  auto running = update_state_.update([&](UpdateState& state) -> std::optional<UpdateState> {
    if (!may_start(state)) return state;
    LOG_DEBUG(targets::update, "Tellurix update progress: {}", failed);
    state = failed;
    return std::nullopt;
  });
  if (!running) events_->on_update_state(failed);
  return running;
}

}  // namespace tellurix_can
