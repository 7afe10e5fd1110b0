// The device object: creation, start, the cache getters, the version read and the update hooks.

#include "logging/log.hpp"
#include "qdr450_canopen/device.hpp"
#include "targets.hpp"

namespace qdr450_canopen {

void DeviceEvents::on_text(const std::string& text, std::uint32_t code) {
  LOG_INFO(targets::lib, "QDR450_{}|{}", code, text);
}

namespace {

device_common::MessageThread::Config message_config(std::uint8_t node_id, const Timing& timing) {
  return {.node_id = node_id,
          .heartbeat_limit = timing.heartbeat_limit,
          .pdo_target = targets::pdo,
          .heartbeat_target = targets::heartbeat};
}

}  // namespace

Qdr450Device::Qdr450Device(std::shared_ptr<canopen_client::Node> node, std::unique_ptr<DeviceEvents> events,
                           Timing timing)
    : node_(std::move(node)),
      events_(events ? std::move(events) : std::make_unique<DeviceEvents>()),
      timing_(timing),
      // Only the module's own frames: a rack puts two dozen devices on one bus.
      sdo_responses_(node_->bus()->subscribe(canopen_client::accept_node(node_->node_id()))),
      reader_(*node_, sdo_responses_, timing_.response_timeout, targets::sdo),
      messages_(node_->bus(), node_->bus()->subscribe(canopen_client::accept_node(node_->node_id())),
                message_config(node_->node_id(), timing_)),
      poller_(targets::sdo, {timing_.poll_period, timing_.min_sleep}) {}

std::unique_ptr<Qdr450Device> Qdr450Device::create(std::shared_ptr<canopen_client::Node> node,
                                                   std::unique_ptr<DeviceEvents> events, Timing timing) {
  return std::unique_ptr<Qdr450Device>(new Qdr450Device(std::move(node), std::move(events), timing));
}

std::shared_ptr<Qdr450Device> Qdr450Device::start(std::unique_ptr<Qdr450Device> device) {
  device->read_version();
  std::shared_ptr<Qdr450Device> shared = std::move(device);
  // The threads get the object itself, never a shared reference: only owners keep it alive.
  shared->messages_.start(shared->message_handlers());
  shared->poller_.start(shared->polling_plan(), [d = shared.get()] { d->events_->on_text("Stop SDO processing", 0); });
  return shared;
}

Qdr450Device::~Qdr450Device() {
  // Both at once, then wait for both.
  messages_.request_stop();
  poller_.request_stop();
  messages_.stop();
  poller_.stop();
}

template <typename T>
std::optional<T> Qdr450Device::when_initialized(const device_common::Guarded<T>& group) const {
  if (!poller_.initialized()) return std::nullopt;
  return group.copy();
}

std::optional<Measures> Qdr450Device::measures() const { return when_initialized(meas_); }
std::optional<Control> Qdr450Device::control() const { return when_initialized(control_); }
std::optional<Raw> Qdr450Device::raw() const { return when_initialized(raw_); }
std::optional<Inmediate> Qdr450Device::inmediate() const { return when_initialized(inmediate_); }
std::optional<Additional> Qdr450Device::additional() const { return when_initialized(additional_); }
std::optional<ConfigRecord> Qdr450Device::config() const { return when_initialized(config_); }
std::optional<FactoryRecord> Qdr450Device::factory() const { return when_initialized(factory_); }

std::optional<Bytes> Qdr450Device::firmware_version_string() const {
  auto bytes = firmware_version_string_.copy();
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<Bytes> Qdr450Device::version() const { return version_.copy(); }

bool Qdr450Device::wait_initialized(std::chrono::milliseconds within) const {
  return poller_.wait_initialized(within);
}

void Qdr450Device::read_version(const std::stop_token& stop) {
  auto read = node_->read(0x100A, 0, node_->timeout(), canopen_client::TransferControl{stop, {}});
  if (!read) {
    if (read.error().is<canopen_client::ClientError::Cancelled>()) return;  // the owner is letting go
    LOG_ERROR(targets::lib, "Error requesting version {}", read.error());
    version_.set(std::nullopt);
    return;
  }
  const bool changed = version_.update([&](std::optional<Bytes>& stored) {
    const bool differs = stored.has_value() && *stored != *read;
    stored = *read;
    return differs;
  });
  if (changed) events_->on_version(*read);
}

void Qdr450Device::restart_polling() {
  firmware_version_string_.set({});
  poller_.reset();
}

void Qdr450Device::set_update_state(UpdateState state) {
  update_state_.set(state);
  events_->on_update_state(state);
  LOG_DEBUG(targets::update, "Qdr update progress: {}", state);
}

bool Qdr450Device::move_update_state(const UpdateState& next) {
  const bool moved = update_state_.update([&](UpdateState& state) {
    if (in_progress(state)) return false;
    state = next;
    return true;
  });
  if (moved) {
    events_->on_update_state(next);
    LOG_DEBUG(targets::update, "Qdr update progress: {}", next);
  }
  return moved;
}

bool Qdr450Device::begin_update() { return move_update_state(UpdateState{UpdateState::Erasing{}}); }

bool Qdr450Device::refuse_update(std::string text) {
  return move_update_state(UpdateState{UpdateState::Failed{std::move(text)}});
}

}  // namespace qdr450_canopen
