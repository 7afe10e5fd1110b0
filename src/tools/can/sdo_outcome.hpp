#pragma once

// The outcome of a page's SDO transfer in the words a technician reads beside the control: a
// refusal with what the device said, a time-out, a lost adapter. The log keeps the debug forms.

#include <string>

#include "canopen/sdo.hpp"
#include "canopen_client/error.hpp"

namespace peltagui::tools::can {

// "object does not exist", "value too high", ...; the abort's name for the rarer codes.
[[nodiscard]] std::string abort_words(canopen::AbortCode code);

// "Refused: object does not exist (abort code 06020000)", "No answer in time", "CAN adapter lost:
// Driver(...)", "Cancelled"; other errors as their debug form.
[[nodiscard]] std::string outcome_words(const canopen_client::ClientError& error);

}  // namespace peltagui::tools::can
