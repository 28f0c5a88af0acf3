#pragma once

#include <stdexcept>
#include <string>

namespace korvel::generators {

// A syntax or render error of a template. `what()` is "{template}, line {line}: {message}".
class TemplateError : public std::runtime_error {
 public:
  TemplateError(std::string template_name, int line, std::string message)
      : std::runtime_error(template_name + ", line " + std::to_string(line) + ": " + message),
        m_template_name(std::move(template_name)),
        m_line(line),
        m_message(std::move(message)) {}

  const std::string& template_name() const { return m_template_name; }
  int line() const { return m_line; }
  // The message without the location.
  const std::string& message() const { return m_message; }

 private:
  std::string m_template_name;
  int m_line;
  std::string m_message;
};

}  // namespace korvel::generators
