#include "main/startup.hpp"

#include "drivers/bit_rate.hpp"
#include "logging/log.hpp"

namespace peltagui {

std::shared_ptr<logging::LogBuffer> start_logging(std::FILE* out) {
  auto buffer = std::make_shared<logging::LogBuffer>(logging::LogBuffer::default_capacity);
  logging::set_logger(std::make_shared<logging::AppLogger>(buffer, out));
  return buffer;
}

void log_version_line(const logging::BuildInfo& info) { LOG_INFO("peltagui", "{}", logging::version_line(info)); }

}  // namespace peltagui

#include "sim/demo_network.hpp"

namespace peltagui {

std::shared_ptr<const connection::Sources> adapter_sources(bool simulate) {
  auto sources = std::make_shared<connection::Sources>();
  if (simulate) {
    sources->simulated = {"bus"};
    sources->open_simulated = [](const std::string&, std::uint32_t bit_rate) -> connection::BusResult {
      if (!drivers::find_bit_rate(bit_rate))
        return tl::unexpected(canopen_client::ClientError{canopen_client::ClientError::InvalidBaudRate{bit_rate}});
      return canopen_client::Bus::create(sim::open_demo_driver());
    };
  }
  return sources;
}

generics::ToolPageResult make_tool_page(generics::ToolKind, std::shared_ptr<canopen_client::Bus>) {
  // No tool page is available in this build yet: connecting only proves the adapter.
  return std::unique_ptr<Page>();
}

}  // namespace peltagui
