/*
 * Tests the self-update panel at two levels. The Panel tests draw it alone from states written by
 * hand, so every status can be shown without a network or threads, and record the action a click
 * returns. The VersionMenu tests run the whole application with a real self-update against a local
 * release server, and follow a release from the menu to the replaced file. In those, work goes on
 * in other threads, so a test must let it finish and draw again before it reads the screen.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "imgui_harness.hpp"
#include "main/app.hpp"
#include "update/update_panel.hpp"
#include "update_fixture.hpp"

namespace {

using peltagui::update::PanelAction;
using peltagui::update::PanelState;
using self_update::SelfUpdateStatus;
using self_update::testing::Route;

// The panel's text colour as it ends up in the drawn vertices, 1.0 becoming 255 in each channel.
constexpr ImU32 yellow = IM_COL32(255, 255, 0, 255);

// The panel alone in a window wide enough for every text on one line.
struct Panel : ::testing::Test {
  peltagui::testing::ImGuiHarness ui;
  PanelState state;
  PanelAction last = PanelAction::None;
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(700.0f, 400.0f));
    ImGui::Begin("panel");
    // A click takes more than one frame, as the button reacts when the mouse is released, and the
    // other frames return None. Keeping the last real action stops those frames from erasing it.
    if (const PanelAction action = peltagui::update::draw_update_panel(state); action != PanelAction::None)
      last = action;
    ImGui::End();
  };
};

TEST_F(Panel, ShowsWhatEachStatusOffers) {
  const struct {
    SelfUpdateStatus status;
    const char* row;  // what follows the version on offer
    PanelAction click;
  } cases[] = {
      {SelfUpdateStatus::Idle, "Descargar", PanelAction::Download},
      {SelfUpdateStatus::Searching, "Descargar", PanelAction::Download},
      {SelfUpdateStatus::SearchFailed, "Descargar", PanelAction::Download},
      {SelfUpdateStatus::NewerAvailable, "Descargar", PanelAction::Download},
      {SelfUpdateStatus::DownloadFailed, "Descargar", PanelAction::Download},
      {SelfUpdateStatus::Downloading, "Descargando 42.50%", PanelAction::None},
      {SelfUpdateStatus::Downloaded, "Aplicar", PanelAction::Apply},
      {SelfUpdateStatus::Applied, "La actualización se aplica en el siguiente arranque", PanelAction::None},
      {SelfUpdateStatus::UpToDate, "Ya es la última versión", PanelAction::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.status));
    // Progress and version are the same in every case, so what differs on the screen comes from
    // the status alone.
    state = PanelState{c.status, 42.5f, "0.3.3-beta"};
    ui.frames(2, draw);
    const bool searching = c.status == SelfUpdateStatus::Searching;
    EXPECT_EQ(ui.shows("Buscando actualizationes..."), searching) << ui.dump();
    EXPECT_EQ(ui.shows("Buscar actualización"), !searching) << ui.dump();
    const auto offered = ui.find("Versión disponible: 0.3.3-beta");
    ASSERT_TRUE(offered) << ui.dump();
    EXPECT_EQ(offered->color, yellow);
    const auto row = ui.find(c.row);
    ASSERT_TRUE(row) << ui.dump();
    // The row must lie under the version line; the one point of slack allows the two boxes to
    // touch.
    EXPECT_GT(row->min.y, offered->max.y - 1.0f);
    // Exactly one of the things that can follow the version is there.
    std::size_t rows = 0;
    for (const char* text : {"Descargar", "Aplicar", "La actualización se aplica en el siguiente arranque",
                             "Ya es la última versión"})
      rows += ui.count(text);
    // The download row carries a percentage, so it is matched by its beginning and counted apart.
    // Downloading gives 0 + 1 and Applied gives 1 + 0; two offers at once would give 2.
    EXPECT_EQ(rows + (ui.find_containing("Descargando") ? 1u : 0u), 1u) << ui.dump();

    // Cleared so that the action of the previous case cannot pass for this one. Clicking a plain
    // text must leave it at None.
    last = PanelAction::None;
    ui.click(c.row, draw);
    EXPECT_EQ(last, c.click);
  }
}

TEST_F(Panel, WithoutAReleaseOnlyTheSearchIsOffered) {
  for (const auto status : {SelfUpdateStatus::Idle, SelfUpdateStatus::SearchFailed}) {
    state = PanelState{status, 0.0f, std::nullopt};
    ui.frames(2, draw);
    // The dump is compared whole, with the window title first, so any extra text such as a
    // download button without a version fails.
    EXPECT_EQ(ui.dump(), "panel\nBuscar actualización\n");
    last = PanelAction::None;
    ASSERT_TRUE(ui.click("Buscar actualización", draw));
    EXPECT_EQ(last, PanelAction::Check);
  }
  state = PanelState{SelfUpdateStatus::Searching, 0.0f, std::nullopt};
  ui.frames(2, draw);
  EXPECT_EQ(ui.dump(), "panel\nBuscando actualizationes...\n");
}

TEST_F(Panel, ADownloadCanBeCancelledAndABlockedApplySaysWhy) {
  state = PanelState{SelfUpdateStatus::Downloading, 10.0f, "0.3.3"};
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("Cancelar", draw)) << ui.dump();
  EXPECT_EQ(last, PanelAction::Cancel);

  state = PanelState{SelfUpdateStatus::Downloaded, 100.0f, "0.3.3"};
  ui.frames(2, draw);
  EXPECT_FALSE(ui.find_containing("No se puede aplicar")) << ui.dump();
  // Changes this one flag in the same state, so the new text can come from nothing else.
  state.apply_blocked = true;
  ui.frames(2, draw);
  EXPECT_TRUE(ui.shows(peltagui::update::apply_blocked_text)) << ui.dump();
  EXPECT_TRUE(ui.shows("Aplicar")) << "it stays offered";
}

// The third value is 2.048 and shows as 2.05. The last shows that rounding can reach 100.00%
// slightly before the download is complete.
TEST(PanelText, ProgressHasExactlyTwoDecimals) {
  EXPECT_EQ(peltagui::update::progress_text(0.0f), "Descargando 0.00%");
  EXPECT_EQ(peltagui::update::progress_text(100.0f), "Descargando 100.00%");
  EXPECT_EQ(peltagui::update::progress_text(100.0f * 4096.0f / 200000.0f), "Descargando 2.05%");
  EXPECT_EQ(peltagui::update::progress_text(99.999f), "Descargando 100.00%");
}

// The whole road in the window's "Versión" menu, against the local release server.
struct VersionMenu : self_update::testing::UpdateFixture {
  std::shared_ptr<logging::LogBuffer> logs = std::make_shared<logging::LogBuffer>();
  peltagui::Services services;
  const logging::BuildInfo build{"0.3.2", "abc1234", "2024-05-17 09:30:00.123456789 UTC"};
  peltagui::UiContext context{services, build};
  std::unique_ptr<peltagui::App> app;
  peltagui::testing::ImGuiHarness ui;
  std::function<void()> draw = [this] { app->update(context); };
  std::filesystem::path installed = temp.path() / "installed";

  // The release is put on the server before the self-update is made, and the self-update is in the
  // services before the application receives them. The executable is a file in the temporary
  // directory, so the test can read back what applying did to it.
  void SetUp() override {
    self_update::testing::write_file(installed, "old build");
    offer("0.3.3", self_update::testing::program(50'000));
    auto o = options();
    o.executable = installed;
    services.update = make(o);
    app = std::make_unique<peltagui::App>(logs, services);
  }
  // Draws until the self-update's threads are done, then once more to show the outcome.
  void settle() {
    // Waiting draws nothing, so the screen is out of date until the frames that follow.
    services.update->wait_idle();
    ui.frames(2, draw);
  }
};

TEST_F(VersionMenu, SearchDownloadAndApplyFromTheMenu) {
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("Versión", draw));
  EXPECT_TRUE(ui.shows("Versión: 0.3.2")) << ui.dump();
  const auto offered = ui.find("Versión disponible: 0.3.3");
  ASSERT_TRUE(offered) << ui.dump();
  EXPECT_EQ(offered->color, yellow);
  EXPECT_GT(offered->min.y, ui.find("Versión: 0.3.2")->max.y) << "the panel follows the build lines";

  ASSERT_TRUE(ui.click("Descargar", draw));
  settle();
  EXPECT_EQ(services.update->state().status, SelfUpdateStatus::Downloaded);
  ASSERT_TRUE(ui.click("Aplicar", draw)) << ui.dump();
  // Checked without settling first: applying runs inside the frame that handles the click, so the
  // status has already changed.
  EXPECT_EQ(services.update->state().status, SelfUpdateStatus::Applied);
  EXPECT_EQ(self_update::testing::read_file(installed), self_update::testing::program(50'000));
  // The popup is 250 points wide: the long text wraps over lines.
  EXPECT_TRUE(ui.find_containing("La actualización se aplica")) << ui.dump();
  EXPECT_FALSE(ui.shows("Aplicar"));

  // Another search from the menu asks the server, but nothing leaves `Applied` in this run: the
  // panel keeps naming the applied release and offers nothing to download.
  offer("0.3.4", "x");
  ASSERT_TRUE(ui.click("Buscar actualización", draw));
  settle();
  EXPECT_EQ(services.update->state().status, SelfUpdateStatus::Applied);
  EXPECT_TRUE(ui.shows("Versión disponible: 0.3.3")) << ui.dump();
  EXPECT_TRUE(ui.find_containing("La actualización se aplica")) << ui.dump();
  EXPECT_FALSE(ui.shows("Descargar"));
}

TEST_F(VersionMenu, CancelarEndsADripFedDownload) {
  const std::string content = self_update::testing::program(5'000);
  offer("0.3.3", content);
  // 5,000 bytes at one per 50 ms make the 250 s mentioned below, which leaves ample time to find
  // and click the cancel button.
  server.set("/PeltaGUI/peltagui-new", Route{200, content, Route::Mode::Drip, std::chrono::milliseconds(50)});
  services.update->check_for_update();
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("Versión", draw));
  ASSERT_TRUE(ui.click("Descargar", draw));
  // Drawn until the download shows (the drip would take 250 s to send it all).
  for (int i = 0; i < 2000 && !ui.find_containing("Descargando"); ++i) {
    // Drawing goes on while the download thread starts. The loop gives up after 2,000 rounds of at
    // least 10 ms, about 20 s, and the assertion after it reports the failure.
    ui.frames(1, draw);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ui.frames(2, draw);  // the menu takes a frame to grow to its new rows
  ASSERT_TRUE(ui.find_containing("Descargando")) << ui.dump();
  ASSERT_TRUE(ui.click("Cancelar", draw)) << ui.dump();
  settle();
  // A cancelled download ends in the same status as a failed one, which is why the download is
  // offered again. The log entry is what tells them apart.
  EXPECT_EQ(services.update->state().status, SelfUpdateStatus::DownloadFailed);
  EXPECT_TRUE(ui.shows("Descargar")) << ui.dump();
  EXPECT_TRUE(log->contains(logging::Level::Info, "peltagui::update", "Download cancelled"));
}

}  // namespace
