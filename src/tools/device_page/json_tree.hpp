#pragma once

// A device's measures as a tree: each JSON object is a collapsible node named by its key, every
// other member a row of two columns, "• " and the key, then the value.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device_common/records.hpp"

namespace peltagui::tools::device_page {

using device_common::Json;

// The value column of a row: numbers as JSON prints them (an f32 in its shortest form), texts
// without quotes, booleans "true"/"false", null "null".
[[nodiscard]] std::string value_text(const Json& value);

// Rows the user may choose (the numeric ones: a device's series of its history), each named by
// its path of keys joined with "/" ("meas/v_output"). A chosen row is drawn selected; a click on
// one calls `toggle`.
struct RowChoice {
  std::function<bool(std::string_view path)> chosen;
  std::function<void(std::string_view path)> toggle;
};

// Draws the members of `object` (nodes start open); with `choice`, numeric rows can be clicked.
void draw_json_tree(const Json& object, const RowChoice* choice = nullptr, const std::string& path = {});

// The "Measures" section of a device page: "Processing" until the first pass, then the tree;
// greyed, under "Last values read", while the device does not answer (`stale`).
void draw_measures(const std::optional<Json>& tree, bool stale, const RowChoice* choice = nullptr);

}  // namespace peltagui::tools::device_page
