#include <algorithm>

#include "sim/canlib_standin.hpp"
#include "sim/canlib_standin_bus.hpp"

namespace sim {

namespace {

void forward_written(void* user, int /*channel*/, long id, const std::uint8_t* data, unsigned int dlc) {
  drivers::CanFrame frame;
  frame.id = static_cast<std::uint32_t>(id);
  frame.len = std::min<std::size_t>(dlc, frame.data.size());
  std::copy_n(data, frame.len, frame.data.begin());
  static_cast<BusPort*>(user)->send(frame);
}

}  // namespace

CanlibStandinAttachment::CanlibStandinAttachment(const std::shared_ptr<VirtualBus>& bus, int channel)
    : channel_(channel), port_(bus->attach()) {
  port_->set_on_frame([channel](const drivers::CanFrame& frame) {
    canlib_standin_queue_frame(channel, static_cast<long>(frame.id), frame.data.data(),
                               static_cast<unsigned int>(frame.payload().size()));
  });
  canlib_standin_set_write_callback(channel, forward_written, port_.get());
}

CanlibStandinAttachment::~CanlibStandinAttachment() {
  // Waits for a running canWriteWait that uses the port; then nothing from the bus comes in.
  canlib_standin_set_write_callback(channel_, nullptr, nullptr);
  port_->set_on_frame({});
}

std::unique_ptr<CanlibStandinAttachment> attach_canlib_standin(const std::shared_ptr<VirtualBus>& bus, int channel) {
  // An unknown channel refuses the (empty) callback; only then is nothing attached.
  if (canlib_standin_set_write_callback(channel, nullptr, nullptr) != 0) return nullptr;
  return std::make_unique<CanlibStandinAttachment>(bus, channel);
}

std::string canlib_standin_location() {
  std::string path(canlib_standin_library_path(nullptr, 0), '\0');
  canlib_standin_library_path(path.data(), path.size() + 1);
  return path;
}

}  // namespace sim
