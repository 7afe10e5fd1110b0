#pragma once

#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

namespace peltagui {

struct UiContext;
class Page;

// What a page asks the application to do after it has drawn.
namespace nav {
struct Stay {};
struct Push {
  std::unique_ptr<Page> page;
};
struct Replace {
  std::unique_ptr<Page> page;
};
struct Back {};
struct PopN {
  std::size_t n;
};
}  // namespace nav

using Navigation = std::variant<nav::Stay, nav::Push, nav::Replace, nav::Back, nav::PopN>;

// One screen of the application. `show` draws it for one frame on the GUI thread.
class Page {
 public:
  virtual ~Page() = default;
  virtual Navigation show(UiContext& context) = 0;
  // Called when this page is on top again because the page above it answered Back.
  virtual void on_return() {}
};

// The page stack: never empty, element 0 is the home page and is never removed.
class PageStack {
 public:
  explicit PageStack(std::unique_ptr<Page> home);

  [[nodiscard]] std::size_t size() const noexcept { return pages_.size(); }
  [[nodiscard]] Page& top() noexcept { return *pages_.back(); }
  [[nodiscard]] Page& at(std::size_t i) noexcept { return *pages_[i]; }

  // Carries out a page's answer. Runs after the page has finished drawing.
  void apply(Navigation navigation);
  // The top bar's back button: removes the top page without calling on_return.
  void pop_top();

 private:
  std::vector<std::unique_ptr<Page>> pages_;
};

}  // namespace peltagui
