#pragma once

// Standard input and output carry the same bytes on every platform: lines end in "\n" also on
// Windows, whose C run-time would otherwise write "\r\n" (and read "\r\n" back as "\n"), so that
// output written to a file (a candump log, JSON, Intel HEX) is the same file everywhere.
// Platform code: standard_streams_posix.cpp (nothing to do), standard_streams_windows.cpp.

namespace peltagui::cli {

void use_binary_standard_streams();

}  // namespace peltagui::cli
