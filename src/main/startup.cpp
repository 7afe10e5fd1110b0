/*
 * Sets up logging, writes the version line and builds the self-updater; the logger has to be
 * installed first for the later lines to reach the buffer.
 */
#include "main/startup.hpp"

#include "logging/log.hpp"

namespace peltagui {

std::shared_ptr<logging::LogBuffer> start_logging(std::FILE* out) {
  auto buffer = std::make_shared<logging::LogBuffer>(logging::LogBuffer::default_capacity);
  // Logger and caller share this one buffer, so the caller can read the lines the logger stores.
  logging::set_logger(std::make_shared<logging::AppLogger>(buffer, out));
  return buffer;
}

void log_version_line(const logging::BuildInfo& info) { LOG_INFO("peltagui", "{}", logging::version_line(info)); }

std::shared_ptr<self_update::SelfUpdate> start_self_update(const logging::BuildInfo& info) {
  // What an earlier replacement could not remove while the old executable ran.
  if (const auto executable = self_update::running_executable()) self_update::remove_replaced_executable(*executable);
  auto file = self_update::prepare_working_file();
  std::optional<self_update::WorkingFile> working;
  // A failure is only logged: the updater is then built with an empty `working`.
  if (file)
    working.emplace(std::move(*file));
  else
    LOG_ERROR("peltagui::update", "Error opening the working file {}", file.error());
  return std::make_shared<self_update::SelfUpdate>(self_update::default_options(std::string(info.version)),
                                                   std::move(working));
}

}  // namespace peltagui
