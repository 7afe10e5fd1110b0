#pragma once

// A device's measures as a tree: each JSON object is a collapsible node named by its key, every
// other member a row of two columns, "• " and the key, then the value.

#include <optional>
#include <string>

#include "device_common/records.hpp"

namespace peltagui::tools::device_page {

using device_common::Json;

// The value column of a row: numbers as JSON prints them (an f32 in its shortest form), texts
// without quotes, booleans "true"/"false", null "null".
[[nodiscard]] std::string value_text(const Json& value);

// Draws the members of `object` (nodes start open).
void draw_json_tree(const Json& object);

// The "Measures" section of a device page: "Processing" until the first pass, then the tree;
// greyed, under "Last values read", while the device does not answer (`stale`).
void draw_measures(const std::optional<Json>& tree, bool stale);

}  // namespace peltagui::tools::device_page
