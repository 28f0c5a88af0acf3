#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::util {

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegexMatch {
  // Group 0 is the whole match; an unset group is std::nullopt.
  std::vector<std::optional<std::string>> groups;
  std::size_t start = 0;
  std::size_t end = 0;
  const std::optional<std::string>& operator[](std::size_t i) const { return groups.at(i); }
};

enum class RegexFlags { none = 0, ignore_case = 1 };

// A compiled PCRE2 pattern (UTF mode). Python `re` syntax is close enough for the patterns of
// this tool and for user sheet filters.
class Regex {
 public:
  // Throws RegexError whose message is the compiler's ("missing closing parenthesis at
  // position 1").
  explicit Regex(std::string_view pattern, RegexFlags flags = RegexFlags::none);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // re.match: anchored at the start of the text.
  std::optional<RegexMatch> match(std::string_view text) const;
  // re.fullmatch.
  std::optional<RegexMatch> full_match(std::string_view text) const;
  // re.search.
  std::optional<RegexMatch> search(std::string_view text, std::size_t start = 0) const;
  bool matches_start(std::string_view text) const { return match(text).has_value(); }
  // re.sub with a literal replacement or a callback.
  std::string replace(std::string_view text, std::string_view replacement) const;
  template <typename F>
  std::string replace_with(std::string_view text, F callback) const {
    std::string out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      auto m = search(text, pos);
      if (!m) break;
      out.append(text.substr(pos, m->start - pos));
      out += callback(*m);
      if (m->end == m->start) {
        if (m->end < text.size()) out += text[m->end];
        pos = m->end + 1;
      } else {
        pos = m->end;
      }
    }
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
  }
  const std::string& pattern() const { return m_pattern; }

 private:
  std::optional<RegexMatch> run(std::string_view text, std::size_t start, unsigned options) const;
  std::string m_pattern;
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace korvel::util
