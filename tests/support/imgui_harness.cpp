/*
 * Drives ImGui without a window or renderer and recovers the drawn text from the vertex buffers it
 * leaves behind. Each frame ends by rebuilding one list of text runs, and the lookups search that
 * list, so they need a frame run first and know only the latest one. The input helpers set mouse
 * or character state and then run frames themselves, since ImGui acts on input when a frame is
 * processed.
 */
#include "imgui_harness.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "main/fonts.hpp"

namespace peltagui::testing {

namespace {

// Encodes one character in one to three bytes; the zeroed buffer supplies the terminator. For
// U+00E9 the two-byte branch gives 0xC3 0xA9.
std::string utf8(ImWchar c) {
  char buf[8] = {};
  const unsigned cp = c;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return buf;
}

}  // namespace

ImGuiHarness::ImGuiHarness(ImVec2 display_size) {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // With null names ImGui neither loads nor saves settings or logs, so window positions cannot
  // carry over between test runs.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = display_size;
  io.DeltaTime = 1.0f / 60.0f;
  load_ui_font();
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // Builds the font atlas, which must exist before NewFrame, and fixes the glyph UVs that
  // decode_texts matches. The pixels themselves go unused.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

ImGuiHarness::~ImGuiHarness() { ImGui::DestroyContext(context_); }

void ImGuiHarness::set_display_size(ImVec2 size) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().DisplaySize = size;
}

void ImGuiHarness::frame(const DrawFn& draw) {
  ImGui::SetCurrentContext(context_);
  // The fixed step keeps ImGui's timing independent of the machine's speed.
  ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  decode_texts();
}

void ImGuiHarness::frames(int count, const DrawFn& draw) {
  for (int i = 0; i < count; ++i) frame(draw);
}

void ImGuiHarness::decode_texts() {
  texts_.clear();
  // Text drawn in a font other than the first is not recognised.
  const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  // Every glyph quad starts with the glyph's top-left UV; that identifies the code point.
  std::map<std::pair<float, float>, const ImFontGlyph*> by_uv;
  for (const auto& glyph : font->Glyphs) {
    if (glyph.Visible) by_uv.emplace(std::make_pair(glyph.U0, glyph.V0), &glyph);
  }
  // Spaces leave no quad in the buffer, so they are worked out from the gaps between glyphs,
  // measured in this width.
  const float space = font->FindGlyph(' ')->AdvanceX;
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr) return;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    const auto& vtx = list->VtxBuffer;
    DrawnText current;
    float pen_end = 0.0f;
    float line_top = 0.0f;
    bool open = false;
    auto close = [&] {
      if (open) texts_.push_back(current);
      open = false;
    };
    for (int i = 0; i + 3 < vtx.Size;) {
      const auto it = by_uv.find({vtx[i].uv.x, vtx[i].uv.y});
      // Vertex i + 2 is the quad's opposite corner. Other shapes need not use four vertices, so a
      // mismatch advances by one to find the next glyph wherever it starts.
      if (it == by_uv.end() || vtx[i + 2].uv.x != it->second->U1 || vtx[i + 2].uv.y != it->second->V1) {
        ++i;
        continue;
      }
      const ImFontGlyph& g = *it->second;
      // Removing the glyph's own offsets gives the pen position and line top, which letters of
      // different shapes on one line share.
      const float pen = vtx[i].pos.x - g.X0;
      const float top = vtx[i].pos.y - g.Y0;
      bool joined = false;
      if (open && std::fabs(top - line_top) < 0.5f) {
        const float gap = pen - pen_end;
        const float spaces = gap / space;
        const float whole = std::round(spaces);
        // The gap must be close to zero to three whole spaces. With a space 4 wide, a gap of 8.2
        // is 2.05 spaces, only 0.2 off, and appends two; a gap of 6 is 2 off and starts a new run.
        if (gap > -0.5f && std::fabs(spaces - whole) * space < 0.5f && whole <= 3.0f) {
          current.text.append(static_cast<std::size_t>(whole), ' ');
          joined = true;
        }
      }
      if (!joined) {
        close();
        current = DrawnText{};
        current.min = ImVec2(pen, top);
        current.color = vtx[i].col;
        line_top = top;
        open = true;
      }
      current.text += utf8(static_cast<ImWchar>(g.Codepoint));
      pen_end = pen + g.AdvanceX;
      current.max = ImVec2(pen_end, top + font->FontSize);
      i += 4;
    }
    // A run never continues into the next draw list.
    close();
  }
}

std::optional<DrawnText> ImGuiHarness::find(std::string_view text) const {
  for (const auto& t : texts_)
    if (t.text == text) return t;
  return std::nullopt;
}

std::optional<DrawnText> ImGuiHarness::find_below(std::string_view heading, std::string_view text) const {
  // Only the first drawn match of the heading serves as the anchor, even if it appears again.
  const auto head = find(heading);
  if (!head) return std::nullopt;
  std::optional<DrawnText> best;
  for (const auto& t : texts_)
    if (t.text == text && t.min.y > head->min.y && std::abs(t.min.x - head->min.x) < 40.0f &&
        (!best || t.min.y < best->min.y))
      best = t;
  return best;
}

std::vector<std::string> ImGuiHarness::row_of(const DrawnText& anchor) const {
  std::vector<DrawnText> row;
  for (const auto& t : texts_)
    if (t.min.y == anchor.min.y) row.push_back(t);
  std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.min.x < b.min.x; });
  std::vector<std::string> out;
  for (const auto& t : row) out.push_back(t.text);
  return out;
}

std::optional<DrawnText> ImGuiHarness::find_containing(std::string_view part) const {
  for (const auto& t : texts_)
    if (t.text.find(part) != std::string::npos) return t;
  return std::nullopt;
}

std::size_t ImGuiHarness::count(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& t : texts_)
    if (t.text == text) ++n;
  return n;
}

std::string ImGuiHarness::dump() const {
  std::string out;
  for (const auto& t : texts_) {
    out += t.text;
    out += '\n';
  }
  return out;
}

void ImGuiHarness::click_at(ImVec2 position, const DrawFn& draw) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = position;
  frame(draw);
  // Press and release get separate frames because ImGui detects clicks from changes in button
  // state between frames.
  io.MouseDown[0] = true;
  frame(draw);
  io.MouseDown[0] = false;
  frame(draw);
  frame(draw);
}

void ImGuiHarness::wheel_at(ImVec2 position, float notches, const DrawFn& draw) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = position;
  frame(draw);  // hover first, as a real pointer would
  io.MouseWheel = notches;
  frame(draw);
  io.MouseWheel = 0.0f;
  frame(draw);
}

bool ImGuiHarness::click(std::string_view text, const DrawFn& draw) {
  // The position comes from the last frame, and the first match wins among duplicates. Without a
  // match no frame is run.
  const auto target = find(text);
  if (!target) return false;
  click_at(target->center(), draw);
  return true;
}

void ImGuiHarness::type(std::string_view text, const DrawFn& draw) {
  ImGui::SetCurrentContext(context_);
  // The copy supplies the terminating null that a string_view need not have.
  ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
  frame(draw);
}

}  // namespace peltagui::testing
