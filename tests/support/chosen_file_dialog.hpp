#pragma once

// A file dialog for the page tests: every pick is answered at once with `answer` (nothing: the
// user cancelled), and the requests are kept so a test can look at what the page asked for.

#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "platform/file_dialog.hpp"

namespace peltagui::testing {

struct ChosenFileDialog final : FileDialog {
  FilePickResult answer;
  std::vector<FilePickRequest> requests;
  FilePick pick_file(FilePickRequest request) override {
    requests.push_back(std::move(request));
    auto [reply, pick] = common::channel<FilePickResult>();
    (void)reply.send(answer);
    return std::move(pick);
  }
};

}  // namespace peltagui::testing
