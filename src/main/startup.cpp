#include "main/startup.hpp"

#include "logging/log.hpp"
#include "tools/can/canopen_generic.hpp"
#include "tools/can/canopen_sniffer.hpp"
#include "tools/can/eds_file_select.hpp"

namespace peltagui {

std::shared_ptr<logging::LogBuffer> start_logging(std::FILE* out) {
  auto buffer = std::make_shared<logging::LogBuffer>(logging::LogBuffer::default_capacity);
  logging::set_logger(std::make_shared<logging::AppLogger>(buffer, out));
  return buffer;
}

void log_version_line(const logging::BuildInfo& info) { LOG_INFO("peltagui", "{}", logging::version_line(info)); }

std::shared_ptr<self_update::SelfUpdate> start_self_update(const logging::BuildInfo& info) {
  // What an earlier replacement could not remove while the old executable ran.
  if (const auto executable = self_update::running_executable()) self_update::remove_replaced_executable(*executable);
  auto file = self_update::prepare_working_file();
  std::optional<self_update::WorkingFile> working;
  if (file)
    working.emplace(std::move(*file));
  else
    LOG_ERROR("peltagui::update", "Error opening the working file {}", file.error());
  return std::make_shared<self_update::SelfUpdate>(self_update::default_options(std::string(info.version)),
                                                   std::move(working));
}

generics::ToolPageFactory tool_page_factory(std::shared_ptr<FileDialog> dialog) {
  return [dialog = std::move(dialog)](generics::ToolKind kind,
                                      std::shared_ptr<canopen_client::Bus> bus) -> generics::ToolPageResult {
    using generics::ToolKind;
    switch (kind) {
      case ToolKind::Sniffer: return tools::can::make_sniffer_page(std::move(bus));
      case ToolKind::DiagTool: return tools::can::make_diag_tool_page(std::move(bus));
      case ToolKind::EdsReader: return tools::can::make_eds_select_page(std::move(bus), dialog);
      case ToolKind::Qdr450:
      case ToolKind::QdrRack:
      case ToolKind::Tellurix: break;
    }
    // No page for this tool in this build yet: connecting only proves the adapter.
    return std::unique_ptr<Page>();
  };
}

}  // namespace peltagui
