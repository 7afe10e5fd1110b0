/*
 * Gives each update state its display text, which is the state's name, followed in brackets by the
 * percentage while sending or the reason of a failure.
 */
#include "device_common/update_state.hpp"

namespace device_common::update_states {

std::string debug_string(const NotSupported&) { return "NotSupported"; }
std::string debug_string(const NotInitiaded&) { return "NotInitiaded"; }
std::string debug_string(const Initiated&) { return "Initiated"; }
std::string debug_string(const Waiting&) { return "Waiting"; }
std::string debug_string(const WaitingForcedOff&) { return "WaitingForcedOff"; }
std::string debug_string(const Erasing&) { return "Erasing"; }
std::string debug_string(const Sending& state) { return fmt::format("Sending({})", state.percent); }
std::string debug_string(const Checking&) { return "Checking"; }
std::string debug_string(const End&) { return "End"; }
// The debug format adds quotes and escapes those inside, so the text a"b shows as Failed("a\"b").
std::string debug_string(const Failed& state) { return fmt::format("Failed({:?})", state.text); }

}  // namespace device_common::update_states
