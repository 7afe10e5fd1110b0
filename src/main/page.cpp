/*
 * Keeps the pages in a vector whose last element is the one on top, and turns each navigation
 * answer into pushes and pops there. A null page is ignored, and each removal first checks that
 * more than one page is left, so the home page stays.
 */
#include "main/page.hpp"

#include <utility>

#include "common/overloaded.hpp"

namespace peltagui {

PageStack::PageStack(std::unique_ptr<Page> home) { pages_.push_back(std::move(home)); }

void PageStack::pop_top() {
  if (pages_.size() > 1) pages_.pop_back();
}

void PageStack::apply(Navigation navigation) {
  std::visit(common::overloaded{
                 [](nav::Stay&) {},
                 [this](nav::Push& p) {
                   if (p.page) pages_.push_back(std::move(p.page));
                 },
                 [this](nav::Replace& r) {
                   if (!r.page) return;
                   // The home page is never replaced away: replacing it pushes instead.
                   if (pages_.size() > 1) pages_.pop_back();
                   pages_.push_back(std::move(r.page));
                 },
                 [this](nav::Back&) {
                   if (pages_.size() <= 1) return;
                   pages_.pop_back();
                   // Comes after the pop, so that back() is the page just uncovered.
                   pages_.back()->on_return();
                 },
                 [this](nav::PopN& p) {
                   for (std::size_t i = 0; i < p.n && pages_.size() > 1; ++i) pages_.pop_back();
                 },
             },
             navigation);
}

}  // namespace peltagui
