#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::generators {

enum class TokenType {
  data,
  var_begin,
  var_end,
  block_begin,
  block_end,
  name,
  string,
  integer,
  floating,
  op,
  eof
};

struct Token {
  TokenType type = TokenType::eof;
  std::string value;  // data text, name, decoded string, operator text
  int line = 1;
  std::int64_t int_value = 0;
  double float_value = 0.0;
};

struct LexerOptions {
  bool trim_blocks = true;
  bool keep_trailing_newline = false;
};

// Splits template source into tokens: text, tag delimiters and the expression tokens inside
// tags. Comments vanish; raw blocks become text. Line endings are normalised to "\n". The last
// token is always eof. Throws TemplateError.
std::vector<Token> tokenize(std::string_view source, const std::string& template_name,
                            const LexerOptions& options);

// Human description of a token as used in syntax error messages ("end of print statement").
std::string describe_token(const Token& token);

}  // namespace korvel::generators
