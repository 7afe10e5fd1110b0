#pragma once

// Value texts of the EDS reader, both ways, by the entry's data type. They live in the
// canopen_text library so that the command line converts values exactly as the reader does.

#include "canopen_text/value_text.hpp"

namespace peltagui::tools::can {

using canopen_text::Bytes;
using canopen_text::bytes_to_text;
using canopen_text::format_real;
using canopen_text::text_to_bytes;
using canopen_text::ValueParseError;

}  // namespace peltagui::tools::can
