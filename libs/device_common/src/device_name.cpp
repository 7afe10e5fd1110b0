/*
 * Copies the bytes of object 0x1008 unchanged into a string; a failed read gives nullopt.
 */
#include "device_common/device_name.hpp"

namespace device_common {

std::optional<std::string> read_device_name(canopen_client::Node& node) {
  auto name = node.read(0x1008, 0, node.timeout());
  if (!name) return std::nullopt;
  return std::string(name->begin(), name->end());
}

}  // namespace device_common
