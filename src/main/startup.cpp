#include "main/startup.hpp"

#include "logging/log.hpp"

namespace peltagui {

std::shared_ptr<logging::LogBuffer> start_logging(std::FILE* out) {
  auto buffer = std::make_shared<logging::LogBuffer>(logging::LogBuffer::default_capacity);
  logging::set_logger(std::make_shared<logging::AppLogger>(buffer, out));
  return buffer;
}

void log_version_line(const logging::BuildInfo& info) { LOG_INFO("peltagui", "{}", logging::version_line(info)); }

}  // namespace peltagui
