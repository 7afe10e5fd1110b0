#pragma once

// The node ids the CAN tools address by SDO.

#include <cstdint>

#include <tl/expected.hpp>

#include "canopen_client/error.hpp"

namespace peltagui::tools::can {

inline constexpr unsigned first_node_id = 1;
inline constexpr unsigned last_node_id = 127;

// 1..127 as the node id; anything else gives `InvalidNodeId` so that no frame is sent for it
// (0 is nobody's, 128 and up do not fit the 7 bits of the SDO identifiers).
[[nodiscard]] inline tl::expected<std::uint8_t, canopen_client::ClientError> checked_node_id(unsigned id) {
  if (id < first_node_id || id > last_node_id)
    return tl::unexpected(canopen_client::ClientError{canopen_client::ClientError::InvalidNodeId{id}});
  return static_cast<std::uint8_t>(id);
}

}  // namespace peltagui::tools::can
