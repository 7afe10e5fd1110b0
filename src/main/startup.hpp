#pragma once

#include <cstdio>
#include <memory>

#include "logging/build_info.hpp"
#include "logging/log_buffer.hpp"
#include "self_update/self_update.hpp"

namespace peltagui {

// Creates the 200-line log buffer and installs the application logger over it.
std::shared_ptr<logging::LogBuffer> start_logging(std::FILE* out = stdout);

// The first line of every run: version, hash and build date at INFO with target `peltagui`.
void log_version_line(const logging::BuildInfo& info);

// Prepares this instance's working file and starts the self-update, whose first release check
// begins at once on its own thread.
[[nodiscard]] std::shared_ptr<self_update::SelfUpdate> start_self_update(const logging::BuildInfo& info);

}  // namespace peltagui
