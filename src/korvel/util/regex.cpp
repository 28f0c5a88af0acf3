#define PCRE2_CODE_UNIT_WIDTH 8
#include "korvel/util/regex.hpp"

#include <pcre2.h>

namespace korvel::util {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, RegexFlags flags)
    : m_pattern(pattern), m_impl(std::make_unique<Impl>()) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // PCRE2_MATCH_INVALID_UTF lets subjects with invalid UTF-8 be matched instead of rejected.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (flags == RegexFlags::ignore_case) options |= PCRE2_CASELESS;
  m_impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                               &error_code, &error_offset, nullptr);
  if (!m_impl->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error_code, buffer, sizeof(buffer));
    // The offset counts bytes into the pattern, where compilation stopped.
    throw RegexError(std::string(reinterpret_cast<char*>(buffer)) + " at position " +
                     std::to_string(error_offset));
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::run(std::string_view text, std::size_t start, unsigned options) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(m_impl->code, nullptr), &pcre2_match_data_free);
  int rc = pcre2_match(m_impl->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options,
                       data.get(), nullptr);
  // Any negative code, errors as well as no match, becomes no match.
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  uint32_t count = pcre2_get_ovector_count(data.get());
  RegexMatch m;
  m.start = ov[0];
  m.end = ov[1];
  // Group i spans ov[2i] to ov[2i+1]; the count covers every group of the pattern, so trailing
  // unset groups still appear as nullopt.
  for (uint32_t i = 0; i < count; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(std::string(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
    }
  }
  return m;
}

std::optional<RegexMatch> Regex::match(std::string_view text) const { return run(text, 0, PCRE2_ANCHORED); }

std::optional<RegexMatch> Regex::full_match(std::string_view text) const {
  return run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::optional<RegexMatch> Regex::search(std::string_view text, std::size_t start) const {
  // An offset past the end returns no match before PCRE2 sees it.
  if (start > text.size()) return std::nullopt;
  return run(text, start, 0);
}

std::string Regex::replace(std::string_view text, std::string_view replacement) const {
  // The replacement is inserted as it is; no group references are expanded.
  return replace_with(text, [&](const RegexMatch&) { return std::string(replacement); });
}

}  // namespace korvel::util
