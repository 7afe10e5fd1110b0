#include "device_common/group_reader.hpp"

#include "logging/log.hpp"

namespace device_common {

void GroupReader::log_failure(std::string_view prefix, const canopen_client::ClientError& error) const {
  if (error.is<canopen_client::ClientError::Cancelled>()) return;  // the owner let go; not a bus failure
  LOG_ERROR(target_, "{}{}", prefix, error);
}

}  // namespace device_common
