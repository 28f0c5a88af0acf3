/*
 * Loads, caches and renders templates. The constructors register the builtin filters and tests,
 * and can also set a template directory. resolve_path maps a "/"-separated name to a regular file
 * under that directory. get_template reads that file, checks that it is UTF-8, parses it with the
 * current filter and test maps and caches the result by name. render_ast runs an Interpreter over
 * an AST with the dict context as its root scope. render goes through the cache, while
 * render_string parses its source each time and never caches it.
 */
#include "korvel/generators/template/environment.hpp"

#include "korvel/generators/template/interpreter.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::generators {

namespace {

// trim_blocks drops the newline after a block tag, and keep_trailing_newline=false drops one final
// newline of the template.
LexerOptions lexer_options() {
  LexerOptions options;
  options.trim_blocks = true;
  options.keep_trailing_newline = false;
  return options;
}

}  // namespace

TemplateEnvironment::TemplateEnvironment() {
  register_builtin_filters(m_filters);
  register_builtin_tests(m_tests);
}

// Delegating first means the builtins are registered before the directory is set.
TemplateEnvironment::TemplateEnvironment(std::filesystem::path template_dir) : TemplateEnvironment() {
  m_template_dir = std::move(template_dir);
  m_has_loader = true;
}

TemplateEnvironment::~TemplateEnvironment() = default;

void TemplateEnvironment::add_filter(const std::string& name, FilterFn filter) {
  m_filters[name] = std::move(filter);
  // parse_template receives m_filters, so ASTs cached earlier were parsed without this filter and
  // must be parsed again.
  m_cache.clear();
}

void TemplateEnvironment::add_filter(const std::string& name, std::function<Value(const Value&)> filter) {
  // Adapts a one-argument function by ignoring the interpreter and the call arguments.
  add_filter(name, FilterFn([filter = std::move(filter)](Interpreter&, const Value& v, CallArgs&) {
               return filter(v);
             }));
}

void TemplateEnvironment::add_test(const std::string& name, TestFn test) {
  m_tests[name] = std::move(test);
  m_cache.clear();
}

// Unlike add_filter and add_test, this leaves the parsed-template cache alone.
void TemplateEnvironment::add_global(const std::string& name, Value value) {
  m_globals.set(std::string_view(name), std::move(value));
}

const Value* TemplateEnvironment::find_global(std::string_view name) const { return m_globals.find(name); }

// Template names are "/"-separated paths inside the directory; ".." pieces are refused so a
// name cannot leave it.
std::optional<std::filesystem::path> TemplateEnvironment::resolve_path(
    const std::string& template_name) const {
  if (!m_has_loader) return std::nullopt;
  std::filesystem::path path = m_template_dir;
  // For example, "sub/./a.j2" becomes dir/sub/a.j2 and "a//b" skips the empty piece, but "a/../b"
  // or any piece with a backslash or NUL gives nullopt.
  for (const auto& piece : util::split(template_name, '/')) {
    if (piece == ".." || piece.find('\\') != std::string::npos || piece.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    if (piece.empty() || piece == ".") continue;
    path /= piece;
  }
  std::error_code ec;
  // The error_code overload doesn't throw, so a filesystem error counts as not found, just as a
  // directory does.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::string TemplateEnvironment::not_found_message(const std::string& template_name) const {
  for (const auto& piece : util::split(template_name, '/')) {
    // A name with a ".." piece is reported bare, without the directory.
    if (piece == "..") return template_name;
  }
  std::string out;
  util::append_python_repr(out, template_name);
  out += " not found in search path: ";
  // Without a loader, the search path is written as the repr of an empty string.
  util::append_python_repr(out, m_has_loader ? m_template_dir.string() : std::string());
  return out;
}

bool TemplateEnvironment::has_template(const std::string& template_name) const {
  // A cached name counts as present without checking the file system again.
  if (m_cache.count(template_name)) return true;
  return resolve_path(template_name).has_value();
}

std::shared_ptr<const TemplateAst> TemplateEnvironment::get_template(const std::string& template_name) {
  auto it = m_cache.find(template_name);
  if (it != m_cache.end()) return it->second;
  auto path = resolve_path(template_name);
  if (!path) throw TemplateError(template_name, 1, not_found_message(template_name));
  std::string source;
  try {
    source = util::read_file(*path);
  } catch (const util::FileError& e) {
    throw TemplateError(template_name, 1, e.what());
  }
  if (!util::is_valid_utf8(source)) throw TemplateError(template_name, 1, "template is not valid UTF-8");
  std::shared_ptr<const TemplateAst> ast =
      parse_template(source, template_name, lexer_options(), m_filters, m_tests);
  m_cache.emplace(template_name, ast);
  return ast;
}

std::string TemplateEnvironment::render_ast(const std::shared_ptr<const TemplateAst>& ast,
                                            const Value& context) {
  auto root = std::make_shared<Scope>();
  if (context.is_dict()) {
    // The root scope only points at the caller's dict, which stays alive for the whole render. A
    // none or undefined context leaves no variables.
    root->context = &context.as_dict();
  } else if (!context.is_none() && !context.is_undefined()) {
    throw TemplateError(ast->name, 1, "the template context must be a dict, not " + context.type_name());
  }
  Interpreter interp(*this);
  std::string out;
  out.reserve(4096);
  try {
    interp.render_template(ast, root, out);
  } catch (const RenderError& e) {
    // Errors outside any statement (e.g. recursion limits) still name the template.
    throw TemplateError(ast->name, 1, e.what());
  }
  return out;
}

std::string TemplateEnvironment::render(const std::string& template_name, const Value& context) {
  return render_ast(get_template(template_name), context);
}

std::string TemplateEnvironment::render_string(std::string_view source, const Value& context,
                                               const std::string& name) {
  std::shared_ptr<const TemplateAst> ast = parse_template(source, name, lexer_options(), m_filters, m_tests);
  return render_ast(ast, context);
}

std::string finalize_output(std::string_view rendered) {
  // For example, "a\n\n  " becomes "a\n".
  std::string out = util::py_rstrip(rendered);
  out += '\n';
  return out;
}

Value py_repr_filter(const Value& value) { return Value(py_repr(value)); }

}  // namespace korvel::generators
