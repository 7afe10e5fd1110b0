/*
 * Turns findings into readable messages and decides whether a finding concerns a given object
 * entry.
 */
#include "eds/finding.hpp"

namespace eds {

std::string_view name(Finding::Kind kind) noexcept {
  switch (kind) {
    case Finding::HeaderComment: return "HeaderComment";
    case Finding::InlineComment: return "InlineComment";
    case Finding::DuplicateKey: return "DuplicateKey";
    case Finding::AccessWord: return "AccessWord";
    case Finding::HexSubIndexNames: return "HexSubIndexNames";
    case Finding::SparseSubIndices: return "SparseSubIndices";
    case Finding::ObjectTypeInferred: return "ObjectTypeInferred";
    case Finding::MissingObjectSection: return "MissingObjectSection";
    case Finding::ShortObjectList: return "ShortObjectList";
  }
  return "Unknown";
}

std::string debug_string(const Finding& finding) {
  std::string out;
  if (finding.line != 0) out = fmt::format("line {} ", finding.line);
  if (!finding.section.empty()) out += fmt::format("[{}] ", finding.section);
  if (!out.empty()) out.back() = ':', out += ' ';
  out += finding.text;
  return out;
}

// A finding without a sub-index matches every subindex of its object.
bool touches(const Finding& finding, std::uint16_t index, std::uint8_t subindex) noexcept {
  return finding.index == index && (!finding.subindex || *finding.subindex == subindex);
}

}  // namespace eds
