/*
 * Turns a template's token stream into a tree of statements and expressions, then binds each
 * filter and test name in that tree to an entry of the supplied maps. A recursive-descent Parser
 * reads the tokens through one cursor. Statement parsers hand their bodies to parse_statements and
 * subparse, which stop at the innermost expected end tag. Expression parsers descend through
 * precedence levels from conditional expressions down to primaries. Shared stacks hold the end
 * tags being looked for, the open tag names used in error messages, and name sets that macros and
 * call blocks use to detect varargs, kwargs and caller. The Expr destructor frees deep trees
 * without deep recursion.
 */
#include "korvel/generators/template/parser.hpp"

#include <set>

#include "korvel/generators/template/template_error.hpp"
#include "korvel/util/python_text.hpp"

namespace korvel::generators {

namespace {

// Deepest nesting of expressions and blocks; deeper templates fail cleanly instead of
// exhausting the stack.
constexpr int k_max_nesting = 200;

using EndTokens = std::vector<std::string>;

// Single-use recursive-descent parser. run() parses the whole token vector and then resolves
// filters and tests. Every error is thrown as a TemplateError carrying the template name and a
// line.
class Parser {
 public:
  // The name and both maps are kept by reference, so they must outlive the parser. The maps must
  // also outlive the returned tree, because resolve stores pointers to their entries.
  Parser(std::vector<Token> tokens, const std::string& name, const FilterMap& filters, const TestMap& tests)
      : m_tokens(std::move(tokens)), m_name(name), m_filters(filters), m_tests(tests) {}

  // Resolution waits until the whole body is parsed. The root starts in strict mode, so an unknown
  // filter or test at top level is an error.
  std::unique_ptr<TemplateAst> run() {
    auto ast = std::make_unique<TemplateAst>();
    ast->name = m_name;
    ast->body = subparse(nullptr);
    resolve(ast->body, false);
    return ast;
  }

 private:
  // ---- token stream -------------------------------------------------------------------
  const Token& current() const { return m_tokens[m_pos]; }
  // Peeks one token ahead. At the last token it returns that token again instead of reading past
  // the end.
  const Token& look() const { return m_tokens[std::min(m_pos + 1, m_tokens.size() - 1)]; }
  // Consumes and returns the current token. The cursor never moves past the last token, so
  // repeated calls at the end keep returning it. The reference stays valid because m_tokens is
  // never changed after construction.
  const Token& next() {
    const Token& t = m_tokens[m_pos];
    if (m_pos + 1 < m_tokens.size()) ++m_pos;
    return t;
  }
  bool is_op(const Token& t, std::string_view op) const { return t.type == TokenType::op && t.value == op; }
  bool is_name(const Token& t, std::string_view name) const {
    return t.type == TokenType::name && t.value == name;
  }
  bool skip_op(std::string_view op) {
    if (!is_op(current(), op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view name) {
    if (!is_name(current(), name)) return false;
    next();
    return true;
  }

  [[noreturn]] void fail(const std::string& message, int line) { throw TemplateError(m_name, line, message); }
  [[noreturn]] void fail(const std::string& message) { fail(message, current().line); }

  // Reports a missing token. At end of input the message says so; otherwise it names the token
  // actually found.
  [[noreturn]] void fail_expected(const std::string& expected) {
    if (current().type == TokenType::eof)
      fail("unexpected end of template, expected " + util::python_repr(expected) + ".");
    fail("expected token " + util::python_repr(expected) + ", got " +
         util::python_repr(describe_token(current())));
  }
  const Token& expect_op(std::string_view op) {
    if (!is_op(current(), op)) fail_expected(std::string(op));
    return next();
  }
  const Token& expect_name(std::string_view name) {
    if (!is_name(current(), name)) fail_expected(std::string(name));
    return next();
  }
  const Token& expect_any_name() {
    if (current().type != TokenType::name) fail_expected("name");
    return next();
  }
  // A temporary token of the wanted type exists only so that describe_token can name that type in
  // the error.
  const Token& expect_type(TokenType type) {
    if (current().type != type) {
      Token t;
      t.type = type;
      fail_expected(describe_token(t));
    }
    return next();
  }

  // ---- statements ---------------------------------------------------------------------
  Body subparse(const EndTokens* end_tokens) {
    // Collects text, output and statements until end of input or until a block opens with one of
    // end_tokens. It leaves the cursor on that end-tag name without consuming it.
    Body body;
    if (end_tokens) m_end_stack.push_back(*end_tokens);
    // Pops this level's end tokens on every exit, including a throw, so m_end_stack always matches
    // the active nesting.
    struct Pop {
      Parser* p;
      bool active;
      ~Pop() {
        if (active) p->m_end_stack.pop_back();
      }
    } pop{this, end_tokens != nullptr};
    while (current().type != TokenType::eof) {
      const Token& t = current();
      if (t.type == TokenType::data) {
        auto s = std::make_unique<Stmt>(Stmt::Kind::text, t.line);
        s->text = t.value;
        next();
        body.push_back(std::move(s));
      } else if (t.type == TokenType::var_begin) {
        next();
        auto s = std::make_unique<Stmt>(Stmt::Kind::output, current().line);
        s->expr = parse_tuple(false, true, nullptr, false);
        s->line = s->expr->line;
        expect_type(TokenType::var_end);
        body.push_back(std::move(s));
      } else if (t.type == TokenType::block_begin) {
        next();
        // Only the end tags of this level stop the body. An end tag of an outer level falls
        // through to parse_statement and is reported as an unknown tag.
        if (end_tokens && current().type == TokenType::name) {
          for (const auto& end : *end_tokens) {
            if (current().value == end) return body;
          }
        }
        body.push_back(parse_statement());
        expect_type(TokenType::block_end);
      } else {
        // Reached for any token type other than data, var_begin and block_begin that appears
        // between tags.
        fail("internal parser error");
      }
    }
    return body;
  }

  // Shared body reader for block tags. It skips an optional ':', requires the tag's closing
  // delimiter, then reads the body. With drop_needle the end-tag name is consumed. Without it the
  // caller consumes and inspects that name itself, as for/else and if/elif do. The block_end after
  // the end tag is left for subparse's caller.
  Body parse_statements(const EndTokens& end_tokens, bool drop_needle) {
    skip_op(":");
    expect_type(TokenType::block_end);
    Body body = subparse(&end_tokens);
    // subparse returns at eof only when no end tag was found, so reaching eof here means the block
    // was never closed.
    if (current().type == TokenType::eof) fail_eof(&end_tokens);
    if (drop_needle) next();
    return body;
  }

  // The current level's end tokens are added to a copy of the stack, so the message includes the
  // tags that would have closed this block.
  [[noreturn]] void fail_eof(const EndTokens* end_tokens) {
    auto stack = m_end_stack;
    if (end_tokens) stack.push_back(*end_tokens);
    fail_unknown(nullptr, stack, current().line);
  }

  // Builds the message for an unknown tag or an unclosed block. The hint lists only the innermost
  // level's end tags, joined with ' or '. For example, an endif inside a for that sits inside an
  // if is found in the expected set and gets the 'nesting mistake' wording, which lists only
  // endfor and else.
  [[noreturn]] void fail_unknown(const std::string* name, const std::vector<EndTokens>& stack, int line) {
    std::set<std::string> expected;
    for (const auto& tokens : stack) expected.insert(tokens.begin(), tokens.end());
    std::string looking;
    if (!stack.empty()) {
      for (const auto& t : stack.back()) {
        if (!looking.empty()) looking += " or ";
        looking += util::python_repr(t);
      }
    }
    std::string message =
        name ? "Encountered unknown tag " + util::python_repr(*name) + "." : "Unexpected end of template.";
    if (!looking.empty()) {
      if (name && expected.count(*name)) {
        message +=
            " You probably made a nesting mistake. Jinja is expecting this tag, but currently looking for " +
            looking + ".";
      } else {
        message += " Jinja was looking for the following tags: " + looking + ".";
      }
    }
    // The unknown tag itself is not on m_tag_stack yet, because parse_statement fails before
    // pushing it. The tag named here is therefore the enclosing one.
    if (!m_tag_stack.empty())
      message +=
          " The innermost block that needs to be closed is " + util::python_repr(m_tag_stack.back()) + ".";
    fail(message, line);
  }

  // Counts recursion through parse_statement, parse_not and parse_unary against k_max_nesting. The
  // constructor undoes its own increment before failing, because a destructor does not run when a
  // constructor throws.
  struct NestingGuard {
    Parser& p;
    explicit NestingGuard(Parser& parser) : p(parser) {
      if (++p.m_nesting > k_max_nesting) {
        --p.m_nesting;
        p.fail("maximum recursion depth exceeded");
      }
    }
    ~NestingGuard() { --p.m_nesting; }
  };

  // Parses one tag after its opening delimiter. The cursor is on the tag name, and each handler
  // consumes that name itself.
  StmtPtr parse_statement() {
    NestingGuard nesting(*this);
    const Token& t = current();
    if (t.type != TokenType::name) fail("tag name expected", t.line);
    std::string tag = t.value;
    int line = t.line;
    // Tags in this set but without a handler below, such as extends and autoescape, get the 'not
    // supported' error at the end instead of the unknown-tag error.
    static const std::set<std::string> known = {"for",     "if",     "block",   "print",     "macro",
                                                "include", "from",   "import",  "set",       "with",
                                                "call",    "filter", "extends", "autoescape"};
    if (!known.count(tag)) fail_unknown(&tag, m_end_stack, line);
    // Records the open tag for the 'innermost block' hint. The Pop guard removes it on return or
    // throw.
    m_tag_stack.push_back(tag);
    struct Pop {
      Parser* p;
      ~Pop() { p->m_tag_stack.pop_back(); }
    } pop{this};
    if (tag == "for") return parse_for();
    if (tag == "if") return parse_if();
    if (tag == "set") return parse_set();
    if (tag == "macro") return parse_macro();
    if (tag == "call") return parse_call_block();
    if (tag == "filter") return parse_filter_block();
    if (tag == "with") return parse_with();
    if (tag == "include") return parse_include();
    if (tag == "import") return parse_import();
    if (tag == "from") return parse_from();
    if (tag == "block") return parse_block();
    // print takes its line from the tag, unlike {{ }} output, which takes the line of its
    // expression.
    if (tag == "print") {
      next();
      auto s = std::make_unique<Stmt>(Stmt::Kind::output, line);
      s->expr = parse_tuple(false, true, nullptr, false);
      return s;
    }
    fail("the " + util::python_repr(tag) + " tag is not supported by this template engine", line);
  }

  // for target in iterable [if cond] [recursive] ... [else ...] endfor.
  StmtPtr parse_for() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::for_, next().line);
    EndTokens in_rule{"in"};
    // 'in' ends the target tuple, so 'a, b in items' gives a two-name tuple target.
    s->target = parse_assign_target(true, &in_rule, false);
    expect_name("in");
    EndTokens recursive_rule{"recursive"};
    // The iterable is parsed without conditional expressions, so a following 'if' stays free to
    // become the loop filter. 'recursive' also ends the tuple.
    s->expr = parse_tuple(false, false, &recursive_rule, false);
    if (skip_name("if")) s->cond = parse_expression(true);
    s->recursive = skip_name("recursive");
    s->body = parse_statements({"endfor", "else"}, false);
    // Consumes whichever end tag stopped the body. If it was 'else', the else body is read up to
    // endfor, and endfor is consumed.
    if (next().value != "endfor") s->else_body = parse_statements({"endfor"}, true);
    return s;
  }

  // Each loop pass reads one test and its body. The test is parsed without conditional
  // expressions, like a for iterable. The loop repeats while the closing tag is elif. After else
  // it reads the final body up to endif; after endif it simply stops.
  StmtPtr parse_if() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::if_, next().line);
    while (true) {
      ExprPtr test = parse_tuple(false, false, nullptr, false);
      Body body = parse_statements({"elif", "else", "endif"}, false);
      s->branches.emplace_back(std::move(test), std::move(body));
      const Token& t = next();
      if (t.value == "elif") continue;
      if (t.value == "else") s->else_body = parse_statements({"endif"}, true);
      break;
    }
    return s;
  }

  StmtPtr parse_set() {
    int line = next().line;
    // Namespace assignments such as ns.count are allowed only here, in set.
    Target target = parse_assign_target(true, nullptr, true);
    // '{% set x = expr %}' is a plain assignment. Without '=' the tag opens a block whose body is
    // captured up to endset.
    if (skip_op("=")) {
      auto s = std::make_unique<Stmt>(Stmt::Kind::set, line);
      s->target = std::move(target);
      s->expr = parse_tuple(false, true, nullptr, false);
      return s;
    }
    auto s = std::make_unique<Stmt>(Stmt::Kind::set_block, line);
    s->target = std::move(target);
    // The optional filter chain for a block set starts from a null node. Without a '|' the
    // expression is null; with one, the first filter's first argument is null.
    s->expr = parse_filter(nullptr, false);
    s->body = parse_statements({"endset"}, true);
    return s;
  }

  // Reads '(name, name=default, ...)' into s.params. Once a default appears, every later parameter
  // needs one. For example, '(a, b=1, c)' fails at c.
  void parse_signature(Stmt& s) {
    expect_op("(");
    bool has_defaults = false;
    while (!is_op(current(), ")")) {
      if (!s.params.empty()) expect_op(",");
      MacroParam param;
      param.name = expect_any_name().value;
      if (skip_op("=")) {
        param.default_value = parse_expression(true);
        has_defaults = true;
      } else if (has_defaults) {
        fail("non-default argument follows default argument");
      }
      s.params.push_back(std::move(param));
    }
    expect_op(")");
  }

  // The macro body's name references are collected so that note_special_names can set the
  // catch_varargs, catch_kwargs and uses_caller flags. Default values are parsed before the sink
  // is pushed, so names used in them are not counted.
  StmtPtr parse_macro() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::macro, next().line);
    s->name = expect_any_name().value;
    parse_signature(*s);
    std::set<std::string> names;
    // parse_primary inserts into every active sink. An outer macro therefore also sees names used
    // inside nested macros and call blocks.
    m_name_sinks.push_back(&names);
    s->body = parse_statements({"endmacro"}, true);
    m_name_sinks.pop_back();
    note_special_names(*s, names);
    return s;
  }

  // Marks varargs, kwargs or caller as implicitly used when the body references the name and no
  // parameter already declares it.
  void note_special_names(Stmt& s, const std::set<std::string>& names) {
    auto declared = [&](const std::string& n) {
      for (const auto& p : s.params) {
        if (p.name == n) return true;
      }
      return false;
    };
    s.catch_varargs = names.count("varargs") && !declared("varargs");
    s.catch_kwargs = names.count("kwargs") && !declared("kwargs");
    s.uses_caller = names.count("caller") && !declared("caller");
  }

  // call [(params)] callee(args) ... endcall. The optional signature holds the caller's
  // parameters, and the expression must end up as a call node.
  StmtPtr parse_call_block() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::call_block, next().line);
    if (is_op(current(), "(")) parse_signature(*s);
    s->expr = parse_expression(true);
    // A trailing filter or test makes the top node something other than a call, so that form is
    // rejected too.
    if (s->expr->kind != Expr::Kind::call) fail("expected call", s->line);
    std::set<std::string> names;
    m_name_sinks.push_back(&names);
    s->body = parse_statements({"endcall"}, true);
    m_name_sinks.pop_back();
    note_special_names(*s, names);
    return s;
  }

  StmtPtr parse_filter_block() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::filter_block, next().line);
    // start_inline lets the first filter name appear without a leading '|'. That first filter gets
    // a null first argument.
    s->expr = parse_filter(nullptr, true);
    s->body = parse_statements({"endfilter"}, true);
    return s;
  }

  // Reads comma-separated 'target = expr' pairs until the tag closes, then the body up to endwith.
  StmtPtr parse_with() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::with, next().line);
    while (current().type != TokenType::block_end) {
      if (!s->assignments.empty()) expect_op(",");
      Target target = parse_assign_target(true, nullptr, false);
      expect_op("=");
      s->assignments.emplace_back(std::move(target), parse_expression(true));
    }
    s->body = parse_statements({"endwith"}, true);
    return s;
  }

  StmtPtr parse_block() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::block, next().line);
    s->name = expect_any_name().value;
    // 'scoped' and 'required' are accepted and discarded; nothing about them is stored.
    skip_name("scoped");
    skip_name("required");
    s->body = parse_statements({"endblock"}, true);
    // An optional name after endblock must repeat the block's name, as in '{% endblock content
    // %}'.
    if (current().type == TokenType::name) {
      if (current().value != s->name) fail("'" + s->name + "' tag expected, got '" + current().value + "'");
      next();
    }
    return s;
  }

  // Consumes 'with context' or 'without context' only when both words are present. Otherwise it
  // leaves the tokens alone and stores default_value.
  void parse_import_context(Stmt& s, bool default_value) {
    if ((is_name(current(), "with") || is_name(current(), "without")) && is_name(look(), "context")) {
      s.with_context = next().value == "with";
      next();
    } else {
      s.with_context = default_value;
    }
  }

  StmtPtr parse_include() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::include, next().line);
    s->expr = parse_expression(true);
    // 'ignore missing' is taken only as a pair of names.
    if (is_name(current(), "ignore") && is_name(look(), "missing")) {
      s->ignore_missing = true;
      next();
      next();
    }
    // An include shares context by default; parse_import below passes false instead.
    parse_import_context(*s, true);
    return s;
  }

  StmtPtr parse_import() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::import, next().line);
    s->expr = parse_expression(true);
    expect_name("as");
    s->name = expect_any_name().value;
    parse_import_context(*s, false);
    return s;
  }

  StmtPtr parse_from() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::from_import, next().line);
    s->expr = parse_expression(true);
    expect_name("import");
    // Same two-word check as parse_import_context, but it reports whether it matched, so the loop
    // can stop at the context clause.
    auto parse_context = [&] {
      if ((is_name(current(), "with") || is_name(current(), "without")) && is_name(look(), "context")) {
        s->with_context = next().value == "with";
        next();
        return true;
      }
      return false;
    };
    while (true) {
      if (!s->names.empty()) expect_op(",");
      // Fails with an 'expected name' error when the token is not a name.
      if (current().type != TokenType::name) expect_any_name();
      // A context clause may come right after 'import' or after a comma, ending the list; a clause
      // found there can leave the list empty.
      if (parse_context()) break;
      const Token& name = next();
      // Names with a leading underscore cannot be imported. An alias without 'as' is the name
      // itself.
      if (!name.value.empty() && name.value[0] == '_') {
        fail("names starting with an underline can not be imported", name.line);
      }
      std::string alias = name.value;
      if (skip_name("as")) alias = expect_any_name().value;
      s->names.emplace_back(name.value, alias);
      // The list continues only after a comma. Anything else ends it and is left for the caller's
      // block_end check.
      if (parse_context() || !is_op(current(), ",")) break;
    }
    return s;
  }

  // Parses the left side of for, set or with. The namespace form 'name.attr' is checked first.
  // Otherwise a tuple of primaries (or a single primary) is parsed and converted, so only names
  // and nested tuples of names are accepted.
  Target parse_assign_target(bool with_tuple, const EndTokens* extra_end, bool with_namespace) {
    if (with_namespace && current().type == TokenType::name && is_op(look(), ".")) {
      Target t;
      t.kind = Target::Kind::attribute;
      t.name = next().value;
      next();
      t.attribute = expect_any_name().value;
      return t;
    }
    // Tuple targets use simplified parsing, so each item is a bare primary with no operators,
    // postfixes or filters.
    ExprPtr e = with_tuple ? parse_tuple(true, true, extra_end, false) : parse_primary();
    return to_target(*e);
  }

  Target to_target(const Expr& e) {
    Target t;
    if (e.kind == Expr::Kind::name) {
      t.kind = Target::Kind::name;
      t.name = e.name;
      return t;
    }
    if (e.kind == Expr::Kind::tuple) {
      t.kind = Target::Kind::tuple;
      for (const auto& item : e.args) t.items.push_back(to_target(*item));
      return t;
    }
    // Names the rejected node kind for the error; any kind not listed is called 'expression'.
    std::string kind = e.kind == Expr::Kind::literal   ? "const"
                       : e.kind == Expr::Kind::list    ? "list"
                       : e.kind == Expr::Kind::dict    ? "dict"
                       : e.kind == Expr::Kind::getattr ? "getattr"
                       : e.kind == Expr::Kind::getitem ? "getitem"
                       : e.kind == Expr::Kind::call    ? "call"
                                                       : "expression";
    fail("can't assign to " + util::python_repr(kind), e.line);
  }

  // ---- expressions --------------------------------------------------------------------
  bool is_tuple_end(const EndTokens* extra_end) const {
    // Stops a tuple at a closing delimiter, at ')' or at one of the caller's extra end names.
    const Token& t = current();
    if (t.type == TokenType::var_end || t.type == TokenType::block_end || is_op(t, ")")) return true;
    if (extra_end && t.type == TokenType::name) {
      for (const auto& e : *extra_end) {
        if (t.value == e) return true;
      }
    }
    return false;
  }

  // Parses comma-separated items; a comma makes a tuple and a trailing comma is allowed. '(1)'
  // gives the literal itself, '(1,)' gives a one-item tuple, and '()' gives an empty tuple only
  // when explicit_parentheses is set. Elsewhere an empty tuple is an error.
  ExprPtr parse_tuple(bool simplified, bool with_condexpr, const EndTokens* extra_end,
                      bool explicit_parentheses) {
    int line = current().line;
    std::vector<ExprPtr> args;
    bool is_tuple = false;
    while (true) {
      if (!args.empty()) expect_op(",");
      // Checked after each comma, which is what lets a trailing comma end the tuple.
      if (is_tuple_end(extra_end)) break;
      args.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
      if (is_op(current(), ",")) {
        is_tuple = true;
      } else {
        break;
      }
      // The cursor is on the comma here, so a tuple node ends up with the line of its last comma.
      line = current().line;
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args[0]);
      if (!explicit_parentheses)
        fail("Expected an expression, got " + util::python_repr(describe_token(current())));
    }
    auto e = std::make_unique<Expr>(Expr::Kind::tuple, line);
    e->args = std::move(args);
    return e;
  }

  ExprPtr parse_expression(bool with_condexpr) { return with_condexpr ? parse_condexpr() : parse_or(); }

  // Parses 'value if condition [else other]'. args holds value, condition and else, with the else
  // slot null when omitted. The else part recurses, so 'a if b else c if d else e' nests to the
  // right.
  ExprPtr parse_condexpr() {
    int line = current().line;
    ExprPtr expr1 = parse_or();
    while (skip_name("if")) {
      ExprPtr expr2 = parse_or();
      ExprPtr expr3;
      if (skip_name("else")) expr3 = parse_condexpr();
      auto e = std::make_unique<Expr>(Expr::Kind::cond, line);
      e->args.push_back(std::move(expr1));
      e->args.push_back(std::move(expr2));
      e->args.push_back(std::move(expr3));
      expr1 = std::move(e);
      line = current().line;
    }
    return expr1;
  }

  // Shared node builder for two-operand operators; the operator text goes into name.
  ExprPtr binary(Expr::Kind kind, int line, ExprPtr left, ExprPtr right, std::string op = {}) {
    auto e = std::make_unique<Expr>(kind, line);
    e->name = std::move(op);
    e->args.push_back(std::move(left));
    e->args.push_back(std::move(right));
    return e;
  }

  // Precedence, loosest first: or, and, not, comparisons, '+' and '-', '~', then '*', '/', '//'
  // and '%', '**', and unary signs with postfixes and filters. or, and and the arithmetic levels
  // fold their chains to the left, so 'a or b or c' is '(a or b) or c'.
  ExprPtr parse_or() {
    int line = current().line;
    ExprPtr left = parse_and();
    while (skip_name("or")) {
      ExprPtr right = parse_and();
      left = binary(Expr::Kind::or_, line, std::move(left), std::move(right));
      line = current().line;
    }
    return left;
  }

  ExprPtr parse_and() {
    int line = current().line;
    ExprPtr left = parse_not();
    while (skip_name("and")) {
      ExprPtr right = parse_not();
      left = binary(Expr::Kind::and_, line, std::move(left), std::move(right));
      line = current().line;
    }
    return left;
  }

  // 'not' recurses to itself, so 'not not x' gives two nested not_ nodes. The guard bounds long
  // runs of 'not'.
  ExprPtr parse_not() {
    NestingGuard nesting(*this);
    if (is_name(current(), "not")) {
      int line = next().line;
      auto e = std::make_unique<Expr>(Expr::Kind::not_, line);
      e->args.push_back(parse_not());
      return e;
    }
    return parse_compare();
  }

  // A comparison chain becomes one node. For 'a < b <= c', args are a, b, c and ops are '<', '<='.
  ExprPtr parse_compare() {
    int line = current().line;
    ExprPtr expr = parse_math1();
    std::vector<ExprPtr> operands;
    std::vector<std::string> ops;
    while (true) {
      const Token& t = current();
      if (t.type == TokenType::op && (t.value == "==" || t.value == "!=" || t.value == "<" ||
                                      t.value == "<=" || t.value == ">" || t.value == ">=")) {
        ops.push_back(next().value);
      } else if (is_name(t, "in")) {
        next();
        ops.push_back("in");
      } else if (is_name(t, "not") && is_name(look(), "in")) {
        next();
        next();
        ops.push_back("notin");
      } else {
        break;
      }
      operands.push_back(parse_math1());
      line = current().line;
    }
    // With no operator the operand is returned unwrapped, so most expressions get no compare node.
    if (ops.empty()) return expr;
    auto e = std::make_unique<Expr>(Expr::Kind::compare, line);
    e->args.push_back(std::move(expr));
    for (auto& o : operands) e->args.push_back(std::move(o));
    e->ops = std::move(ops);
    return e;
  }

  // Because '+' and '-' sit above concatenation, 'a + b ~ c' parses as 'a + (b ~ c)'.
  ExprPtr parse_math1() {
    int line = current().line;
    ExprPtr left = parse_concat();
    while (is_op(current(), "+") || is_op(current(), "-")) {
      std::string op = next().value;
      ExprPtr right = parse_concat();
      left = binary(Expr::Kind::binary, line, std::move(left), std::move(right), op);
      line = current().line;
    }
    return left;
  }

  // Flattens '~' chains into one concat node, so 'a ~ b ~ c' has three args. A single operand is
  // returned as is.
  ExprPtr parse_concat() {
    int line = current().line;
    std::vector<ExprPtr> args;
    args.push_back(parse_math2());
    while (skip_op("~")) args.push_back(parse_math2());
    if (args.size() == 1) return std::move(args[0]);
    auto e = std::make_unique<Expr>(Expr::Kind::concat, line);
    e->args = std::move(args);
    return e;
  }

  ExprPtr parse_math2() {
    int line = current().line;
    ExprPtr left = parse_pow();
    while (is_op(current(), "*") || is_op(current(), "/") || is_op(current(), "//") ||
           is_op(current(), "%")) {
      std::string op = next().value;
      ExprPtr right = parse_pow();
      left = binary(Expr::Kind::binary, line, std::move(left), std::move(right), op);
      line = current().line;
    }
    return left;
  }

  // '**' also folds to the left, so '2 ** 3 ** 2' is '(2 ** 3) ** 2'.
  ExprPtr parse_pow() {
    int line = current().line;
    ExprPtr left = parse_unary(true);
    while (skip_op("**")) {
      ExprPtr right = parse_unary(true);
      left = binary(Expr::Kind::binary, line, std::move(left), std::move(right), "**");
      line = current().line;
    }
    return left;
  }

  // A leading sign wraps a nested unary parsed without filters. Postfixes and filters then apply
  // to the signed node, so '-x|abs' filters neg(x), and '-2 ** 2' is '(-2) ** 2'.
  ExprPtr parse_unary(bool with_filter) {
    NestingGuard nesting(*this);
    int line = current().line;
    ExprPtr node;
    if (is_op(current(), "-") || is_op(current(), "+")) {
      bool neg = next().value == "-";
      node = std::make_unique<Expr>(neg ? Expr::Kind::neg : Expr::Kind::pos, line);
      node->args.push_back(parse_unary(false));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr literal(Value v, int line) {
    auto e = std::make_unique<Expr>(Expr::Kind::literal, line);
    e->value = std::move(v);
    return e;
  }

  // Parses literals, names, parenthesized tuples, lists and dicts. true/True, false/False and
  // none/None become constants, and any other name becomes a name reference.
  ExprPtr parse_primary() {
    const Token& t = current();
    int line = t.line;
    if (t.type == TokenType::name) {
      const std::string& v = t.value;
      // The comma operator consumes the token before the literal is built. line was copied earlier
      // because t refers into the token vector.
      if (v == "true" || v == "True") return next(), literal(Value(true), line);
      if (v == "false" || v == "False") return next(), literal(Value(false), line);
      if (v == "none" || v == "None") return next(), literal(Value(), line);
      auto e = std::make_unique<Expr>(Expr::Kind::name, line);
      e->name = v;
      // Every active macro and call-block sink records the name, for note_special_names.
      for (auto* sink : m_name_sinks) sink->insert(v);
      next();
      return e;
    }
    if (t.type == TokenType::string) {
      // Adjacent string tokens are joined into one literal, so '"a" "b"' gives "ab".
      std::string text = next().value;
      while (current().type == TokenType::string) text += next().value;
      return literal(Value(std::move(text)), line);
    }
    if (t.type == TokenType::integer) return literal(Value(static_cast<long long>(next().int_value)), line);
    if (t.type == TokenType::floating) return literal(Value(next().float_value), line);
    // Parentheses allow an empty tuple and conditional expressions inside.
    if (is_op(t, "(")) {
      next();
      ExprPtr e = parse_tuple(false, true, nullptr, true);
      expect_op(")");
      return e;
    }
    // A trailing comma before ']' is accepted; '[1, 2,]' has two items.
    if (is_op(t, "[")) {
      next();
      auto e = std::make_unique<Expr>(Expr::Kind::list, line);
      while (!is_op(current(), "]")) {
        if (!e->args.empty()) expect_op(",");
        if (is_op(current(), "]")) break;
        e->args.push_back(parse_expression(true));
      }
      expect_op("]");
      return e;
    }
    if (is_op(t, "{")) {
      next();
      auto e = std::make_unique<Expr>(Expr::Kind::dict, line);
      while (!is_op(current(), "}")) {
        if (!e->args.empty()) expect_op(",");
        if (is_op(current(), "}")) break;
        // Dict args alternate key, value, key, value.
        e->args.push_back(parse_expression(true));
        expect_op(":");
        e->args.push_back(parse_expression(true));
      }
      expect_op("}");
      return e;
    }
    fail("unexpected " + util::python_repr(describe_token(t)));
  }

  // Applies '.attr', '[...]' and '(...)' repeatedly, left to right.
  ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      if (is_op(current(), ".") || is_op(current(), "[")) {
        node = parse_subscript(std::move(node));
      } else if (is_op(current(), "(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Applies '|filter', 'is test' and calls in any order. A '(' here calls the result of a filter
  // or test.
  ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      if (is_op(current(), "|")) {
        node = parse_filter(std::move(node), false);
      } else if (is_name(current(), "is")) {
        node = parse_test(std::move(node));
      } else if (is_op(current(), "(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  // 'x.name' becomes getattr. 'x.0' becomes getitem with an integer literal. 'x[a]' becomes
  // getitem with a, and 'x[a, b]' getitem with a tuple of a and b.
  ExprPtr parse_subscript(ExprPtr node) {
    const Token& t = next();
    int line = t.line;
    if (t.value == ".") {
      const Token& attr = next();
      if (attr.type == TokenType::name) {
        auto e = std::make_unique<Expr>(Expr::Kind::getattr, line);
        e->name = attr.value;
        e->args.push_back(std::move(node));
        return e;
      }
      if (attr.type != TokenType::integer) fail("expected name or number", attr.line);
      auto e = std::make_unique<Expr>(Expr::Kind::getitem, line);
      e->args.push_back(std::move(node));
      e->args.push_back(literal(Value(static_cast<long long>(attr.int_value)), attr.line));
      return e;
    }
    std::vector<ExprPtr> args;
    while (!is_op(current(), "]")) {
      if (!args.empty()) expect_op(",");
      args.push_back(parse_subscribed());
    }
    expect_op("]");
    auto e = std::make_unique<Expr>(Expr::Kind::getitem, line);
    e->args.push_back(std::move(node));
    if (args.size() == 1) {
      e->args.push_back(std::move(args[0]));
    } else {
      auto tuple = std::make_unique<Expr>(Expr::Kind::tuple, line);
      tuple->args = std::move(args);
      e->args.push_back(std::move(tuple));
    }
    return e;
  }

  // Returns a plain expression when no ':' follows it. Otherwise it builds a slice whose args are
  // always three entries, start, stop and step, each null when omitted. For example, 'x[1:]' gives
  // (1, null, null) and 'x[::2]' gives (null, null, 2).
  ExprPtr parse_subscribed() {
    int line = current().line;
    auto slice = std::make_unique<Expr>(Expr::Kind::slice, line);
    if (is_op(current(), ":")) {
      next();
      slice->args.push_back(nullptr);
    } else {
      ExprPtr node = parse_expression(true);
      if (!is_op(current(), ":")) return node;
      next();
      slice->args.push_back(std::move(node));
    }
    auto at_end = [&] { return is_op(current(), "]") || is_op(current(), ","); };
    // A second ':' right away means the stop is empty. It is consumed below as the start of the
    // step.
    if (is_op(current(), ":")) {
      slice->args.push_back(nullptr);
    } else if (!at_end()) {
      slice->args.push_back(parse_expression(true));
    } else {
      slice->args.push_back(nullptr);
    }
    if (is_op(current(), ":")) {
      next();
      slice->args.push_back(at_end() ? nullptr : parse_expression(true));
    } else {
      slice->args.push_back(nullptr);
    }
    return slice;
  }

  // Keeps Python's argument order. Positional args may not follow keywords, '*' or '**'. Keywords
  // may not follow '**'. '*' and '**' may each appear once, with '*' before '**'. A trailing comma
  // is allowed. Errors report the line of the '('.
  void parse_call_args(Expr& e) {
    const Token& open = expect_op("(");
    int line = open.line;
    bool require_comma = false;
    auto ensure = [&](bool ok) {
      if (!ok) fail("invalid syntax for function call expression", line);
    };
    while (!is_op(current(), ")")) {
      if (require_comma) {
        expect_op(",");
        if (is_op(current(), ")")) break;
      }
      if (is_op(current(), "*")) {
        ensure(!e.star_args && !e.star_kwargs);
        next();
        e.star_args = parse_expression(true);
      } else if (is_op(current(), "**")) {
        ensure(!e.star_kwargs);
        next();
        e.star_kwargs = parse_expression(true);
      } else if (current().type == TokenType::name && is_op(look(), "=")) {
        ensure(!e.star_kwargs);
        std::string key = next().value;
        next();
        e.keywords.emplace_back(key, parse_expression(true));
      } else {
        ensure(!e.star_args && !e.star_kwargs && e.keywords.empty());
        e.args.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect_op(")");
  }

  // The callee is args[0], followed by the positional arguments.
  ExprPtr parse_call(ExprPtr node) {
    auto e = std::make_unique<Expr>(Expr::Kind::call, current().line);
    e->args.push_back(std::move(node));
    parse_call_args(*e);
    return e;
  }

  // Each filter wraps the node so far as its first argument and appends any call arguments after
  // it. For example, 'x|f(1)|g' gives g(f(x, 1)). Dotted names are joined, so 'a.b' looks up the
  // filter named "a.b".
  ExprPtr parse_filter(ExprPtr node, bool start_inline) {
    while (is_op(current(), "|") || start_inline) {
      if (!start_inline) next();
      const Token& name = expect_any_name();
      auto e = std::make_unique<Expr>(Expr::Kind::filter, name.line);
      e->name = name.value;
      while (is_op(current(), ".")) {
        next();
        e->name += "." + expect_any_name().value;
      }
      e->args.push_back(std::move(node));
      if (is_op(current(), "(")) parse_call_args(*e);
      node = std::move(e);
      start_inline = false;
    }
    return node;
  }

  // Parses 'is [not] name [args]'. Arguments are either parenthesized or a single bare primary
  // with postfixes, so 'x is divisibleby 3' takes 3. A following else, or or and is left for the
  // outer expression. Negation wraps the test in not_.
  ExprPtr parse_test(ExprPtr node) {
    int line = next().line;
    bool negated = skip_name("not");
    auto e = std::make_unique<Expr>(Expr::Kind::test, line);
    e->name = expect_any_name().value;
    while (is_op(current(), ".")) {
      next();
      e->name += "." + expect_any_name().value;
    }
    e->args.push_back(std::move(node));
    const Token& t = current();
    if (is_op(t, "(")) {
      parse_call_args(*e);
    } else if ((t.type == TokenType::name || t.type == TokenType::string || t.type == TokenType::integer ||
                t.type == TokenType::floating || is_op(t, "[") || is_op(t, "{")) &&
               !is_name(t, "else") && !is_name(t, "or") && !is_name(t, "and")) {
      // Another 'is' right after the test name would otherwise be read as its bare argument.
      if (is_name(t, "is")) fail("You cannot chain multiple tests with is");
      e->args.push_back(parse_postfix(parse_primary()));
    }
    if (!negated) return e;
    auto n = std::make_unique<Expr>(Expr::Kind::not_, line);
    n->args.push_back(std::move(e));
    return n;
  }

  // ---- filter and test resolution -----------------------------------------------------
  void resolve(Body& body, bool soft) {
    // Soft mode leaves unknown filters and tests unbound instead of failing; hard mode throws for
    // them.
    for (auto& s : body) resolve(*s, soft);
  }

  // Sets strictness per child. The tests and bodies of if branches and the else body are soft. For
  // loops, macro and call bodies, with bodies, and most other bodies become strict again, even
  // inside an if. Only a block's body inherits the current mode.
  void resolve(Stmt& s, bool soft) {
    switch (s.kind) {
      case Stmt::Kind::if_:
        for (auto& [test, body] : s.branches) {
          resolve(test.get(), true);
          resolve(body, true);
        }
        resolve(s.else_body, true);
        return;
      case Stmt::Kind::for_:
        resolve(s.expr.get(), soft);
        resolve(s.cond.get(), false);
        resolve(s.body, false);
        resolve(s.else_body, false);
        return;
      case Stmt::Kind::macro:
      case Stmt::Kind::call_block:
        for (auto& p : s.params) resolve(p.default_value.get(), false);
        resolve(s.expr.get(), soft);
        resolve(s.body, false);
        return;
      case Stmt::Kind::with:
        for (auto& a : s.assignments) resolve(a.second.get(), soft);
        resolve(s.body, false);
        return;
      default:
        resolve(s.expr.get(), soft);
        resolve(s.cond.get(), soft);
        resolve(s.body, s.kind == Stmt::Kind::block ? soft : false);
        return;
    }
  }

  // Binds filter and test nodes to entries of the maps. Conditional expressions make their whole
  // subtree soft. Chains built by loops, such as a + b + c, nest without passing NestingGuard, so
  // this walk has its own depth cap.
  void resolve(Expr* e, bool soft, int depth = 0) {
    if (!e) return;
    if (depth > 3000) fail("maximum recursion depth exceeded", e->line);
    if (e->kind == Expr::Kind::cond) soft = true;
    if (e->kind == Expr::Kind::filter) {
      auto it = m_filters.find(e->name);
      if (it != m_filters.end()) {
        // The stored pointer refers into m_filters, which the parser does not own.
        e->filter = &it->second;
      } else if (!soft) {
        fail("No filter named " + util::python_repr(e->name) + ".", e->line);
      }
    } else if (e->kind == Expr::Kind::test) {
      auto it = m_tests.find(e->name);
      if (it != m_tests.end()) {
        e->test = &it->second;
      } else if (!soft) {
        fail("No test named " + util::python_repr(e->name) + ".", e->line);
      }
    }
    for (auto& a : e->args) resolve(a.get(), soft, depth + 1);
    for (auto& k : e->keywords) resolve(k.second.get(), soft, depth + 1);
    resolve(e->star_args.get(), soft, depth + 1);
    resolve(e->star_kwargs.get(), soft, depth + 1);
  }

  // The current token is m_tokens[m_pos], and m_pos never goes past the last index.
  std::vector<Token> m_tokens;
  std::size_t m_pos = 0;
  // Reference to the caller's template name, used in every error.
  const std::string& m_name;
  const FilterMap& m_filters;
  const TestMap& m_tests;
  // End-tag sets of each open subparse level, innermost last.
  std::vector<EndTokens> m_end_stack;
  // Names of the tags currently being parsed, innermost last, used only in error messages.
  std::vector<std::string> m_tag_stack;
  // Name sets of the macros and call blocks being parsed; each parsed name is inserted into all of
  // them.
  std::vector<std::set<std::string>*> m_name_sinks;
  // Current depth counted by NestingGuard.
  int m_nesting = 0;
};

}  // namespace

// Frees a deep tree with a loop instead of recursion. The children are moved into a work list.
// Each child's own children are moved out before the child is destroyed, so its destructor finds
// only nulls and returns at once. A null left by an earlier move is skipped.
Expr::~Expr() {
  std::vector<ExprPtr> pending;
  auto adopt_children = [&pending](Expr& e) {
    for (ExprPtr& a : e.args) {
      if (a) pending.push_back(std::move(a));
    }
    for (auto& k : e.keywords) {
      if (k.second) pending.push_back(std::move(k.second));
    }
    if (e.star_args) pending.push_back(std::move(e.star_args));
    if (e.star_kwargs) pending.push_back(std::move(e.star_kwargs));
  };
  adopt_children(*this);
  while (!pending.empty()) {
    ExprPtr next = std::move(pending.back());
    pending.pop_back();
    adopt_children(*next);
  }
}

// Tokenizes the source and parses it with a temporary Parser. Both references the parser holds
// stay valid for the call, but the returned tree points into filters and tests, which must outlive
// it.
std::unique_ptr<TemplateAst> parse_template(std::string_view source, const std::string& template_name,
                                            const LexerOptions& options, const FilterMap& filters,
                                            const TestMap& tests) {
  return Parser(tokenize(source, template_name, options), template_name, filters, tests).run();
}

}  // namespace korvel::generators
