/*
 * Edits the Python text of a generated revision file, with each function returning the new text,
 * or nothing when there is nothing to do. Each edit first looks for its own marker or assignment
 * and returns nothing when it is present, so running an edit again on its own output changes
 * nothing. The text is split into lines, and anchors such as the upgrade and downgrade definitions
 * or the revision-identifier line are found by exact match apart from trailing blanks. Blocks are
 * inserted relative to those anchors, and the lines are joined back with line feeds. Sequence and
 * schema names come from hand-written scans.
 */
#include "korvel/migrations/revision_edits.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "korvel/db/connection.hpp"
#include "korvel/util/regex.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::migrations {

// Python placed at the top level of a revision. It walks upward from the revision's directory to
// the first loadable utils.py, imports it under a fixed module name and takes load_sql_file and
// get_project_root from it. When none is found, load_sql_file becomes a stub that raises with a
// repair hint, so the failure surfaces only when a SQL file is actually loaded. It needs
// importlib.util and Path imported, which add_sql_loader_bootstrap ensures.
const std::string_view k_sql_loader_bootstrap =
    R"PY(def _load_korvel_migration_utils():
    """Finds utils.py next to this revision or in a parent directory and loads it."""
    for directory in Path(__file__).resolve().parents:
        candidate = directory / "utils.py"
        if not candidate.is_file():
            continue
        spec = importlib.util.spec_from_file_location("korvel_migration_utils", candidate)
        if spec is None or spec.loader is None:
            continue
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return getattr(module, "load_sql_file", None), getattr(module, "get_project_root", None)
    return None, None


load_sql_file, get_project_root = _load_korvel_migration_utils()


def _missing_sql_loader(*_args, **_kwargs):
    raise RuntimeError("load_sql_file is unavailable: run `korvel init --repair` to scaffold alembic/utils.py")


if load_sql_file is None:
    load_sql_file = _missing_sql_loader
)PY";

namespace {

// These must equal the generated definition lines exactly, apart from trailing blanks, for
// find_line to locate the functions.
constexpr std::string_view k_upgrade_line = "def upgrade() -> None:";
constexpr std::string_view k_downgrade_line = "def downgrade() -> None:";
constexpr std::string_view k_end_of_engine_commands = "# ### end Alembic commands ###";

using Lines = std::vector<std::string>;

// Lines without their line feeds; a final line feed gives no empty last line.
Lines split_lines(std::string_view text) {
  Lines lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(pos, end - pos));
    // pos moves past the line feed; after a final one pos equals the size and the loop stops, e.g.
    // "a\nb\n" gives two lines, not three.
    pos = end + 1;
  }
  return lines;
}

// Every line gets a line feed, the last included, so "a\nb" split and joined comes back as
// "a\nb\n".
std::string join_lines(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string_view trim_end(std::string_view line) {
  // A trailing carriage return is dropped so that files with CRLF endings still match the anchor
  // lines.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

std::string_view trim(std::string_view line) {
  line = trim_end(line);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

bool is_blank_line(std::string_view line) { return trim(line).empty(); }

// Index of the first line that reads `expected` (trailing blanks and a carriage return ignored).
std::optional<std::size_t> find_line(const Lines& lines, std::string_view expected) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trim_end(lines[i]) == expected) return i;
  }
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Flips `open` (the delimiter of a triple-quoted string the line starts inside, or empty) for
// every triple quote on the line. Good enough to keep a line of a multi-line SQL string that
// starts at column 0 from ending a function body.
void track_triple_quotes(std::string_view line, std::string& open) {
  std::size_t pos = 0;
  while (pos + 3 <= line.size()) {
    const std::string_view three = line.substr(pos, 3);
    // Only a triple quote of the same kind closes an open string; with """ open, a ''' is passed
    // over character by character.
    if (open.empty() && (three == "\"\"\"" || three == "'''")) {
      open = std::string(three);
      pos += 3;
    } else if (!open.empty() && three == open) {
      open.clear();
      pos += 3;
    } else {
      ++pos;
    }
  }
}

// The last line of the function whose `def` is at `def_index`: the last line before the next
// top-level statement that is neither blank nor a comment; the def line itself for an empty body.
std::size_t function_last_line(const Lines& lines, std::size_t def_index) {
  std::size_t last = def_index;
  std::string open_string;
  for (std::size_t i = def_index + 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Taken before the line is scanned, so the line that closes a string still counts as body,
    // while a line that only opens one is judged by its indentation like any other.
    const bool inside_string = !open_string.empty();
    track_triple_quotes(line, open_string);
    if (inside_string) {
      last = i;
      continue;
    }
    if (is_blank_line(line)) continue;
    const bool top_level = line.front() != ' ' && line.front() != '\t';
    // A comment at column 0 neither ends the function nor becomes its last line, so blocks
    // inserted after the body go before such a comment.
    if (top_level && line.front() == '#') continue;
    if (top_level) break;
    last = i;
  }
  return last;
}

// Where a function's statements begin: after the def line and after a docstring right below it.
std::size_t function_body_start(const Lines& lines, std::size_t def_index) {
  const std::size_t first = def_index + 1;
  if (first >= lines.size()) return first;
  const std::string_view opening = trim(lines[first]);
  for (std::string_view quote : {std::string_view("\"\"\""), std::string_view("'''")}) {
    if (!util::starts_with(opening, quote)) continue;
    // A docstring opening and closing on one line, like """Upgrade.""", needs at least six
    // characters; a lone """ is the start of a multi-line one.
    if (opening.size() >= 6 && util::ends_with(opening, quote)) return first + 1;
    for (std::size_t i = first + 1; i < lines.size(); ++i) {
      // For a multi-line docstring, the body starts after the first later line that holds the
      // closing quote.
      if (trim(lines[i]).find(quote) != std::string_view::npos) return i + 1;
    }
    // An unclosed docstring falls back to the line right after the def.
    return first;
  }
  return first;
}

// Inserts a top-level block before line `at`, with at least `blanks_before` blank lines between
// it and the code above (those already there count) and `blanks_after` blank lines below it.
void insert_top_level_block(Lines& lines, std::size_t at, Lines block, std::size_t blanks_before,
                            std::size_t blanks_after) {
  std::size_t existing = 0;
  while (existing < at && is_blank_line(lines[at - 1 - existing])) ++existing;
  if (existing < at && existing < blanks_before) block.insert(block.begin(), blanks_before - existing, "");
  block.insert(block.end(), blanks_after, "");
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
}

std::vector<std::string> unique_in_order(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  // The views point into the strings of items, which outlive this loop, so seen needs no copies.
  std::unordered_set<std::string_view> seen;
  for (const std::string& item : items) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

// A double-quoted Python string literal.
std::string python_double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only backslash and double quote are escaped, e.g. a"b becomes "a\"b"; every other character
    // passes through unchanged.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A schema name as PostgreSQL reads it: a double-quoted one loses its quotes ("" is one ").
std::string unquote_identifier(std::string_view name) {
  if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
  std::string out;
  const std::string_view inner = name.substr(1, name.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    // A doubled quote inside becomes a single one, e.g. "a""b" gives a"b.
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

// The single-quoted Python literal of a CREATE SCHEMA statement.
std::string create_schema_literal(std::string_view schema) {
  std::string out = "'";
  // The schema is quoted as an identifier first, and then the whole statement is escaped for a
  // single-quoted Python literal.
  for (char c : "CREATE SCHEMA IF NOT EXISTS " + db::quote_ident(schema)) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// The four-space indent places the call inside a function body.
std::string execute_line(const std::string& literal) { return "    op.execute(sa.text(" + literal + "))"; }

// The name a create_table/drop_table call is about: a quoted first argument on the call's line,
// else a quoted name alone on the next line (as a formatter lays the call out).
std::string separator_entity(std::string_view call_line, const std::string* next_line) {
  static const util::Regex same_line(R"re(^op\.(?:create|drop)_table\(\s*(?:'([^']*)'|"([^"]*)"))re");
  static const util::Regex alone(R"re(^(?:'([^']*)'|"([^"]*)"),?$)re");
  // Group 1 holds a single-quoted name and group 2 a double-quoted one; only one of them matches.
  auto name_of = [](const util::RegexMatch& m) { return m[1] ? *m[1] : m[2].value_or(""); };
  if (auto m = same_line.search(trim(call_line))) return name_of(*m);
  if (next_line) {
    if (auto m = alone.full_match(trim(*next_line))) return name_of(*m);
  }
  // Used when neither layout matches, for instance when the table name is passed as a variable.
  return "entity";
}

}  // namespace

// Both scans below are the regular expressions nextval\('([^']+)'\) and
// schema\s*=\s*['"]([^'"]+)['"] written out by hand: a revision of thousands of tables holds
// thousands of matches, and restarting a regular-expression search that often over the whole
// file text costs seconds.
std::vector<std::string> find_sequences(std::string_view text) {
  constexpr std::string_view opening = "nextval('";
  std::vector<std::string> found;
  // After a match, the search resumes past the closing quote; otherwise it resumes one character
  // past the last opening.
  for (std::size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
    const std::size_t start = at + opening.size();
    const std::size_t end = text.find('\'', start);
    // With no quote anywhere after this opening, no later opening can match either, so the scan
    // stops.
    if (end == std::string_view::npos) break;
    // An empty name, or a quote not followed by ), is skipped, in keeping with [^']+ and \) in the
    // pattern.
    if (end > start && end + 1 < text.size() && text[end + 1] == ')') {
      found.emplace_back(text.substr(start, end - start));
      at = end + 1;
    }
  }
  return unique_in_order(found);
}

std::vector<std::string> find_schemas(std::string_view text, const std::vector<std::string>& sequences) {
  std::vector<std::string> candidates;
  for (const std::string& sequence : sequences) {
    const std::size_t dot = sequence.find('.');
    // A qualified sequence contributes the part before its first dot, unquoted, e.g. "My"."seq"
    // gives My and audit.seq gives audit.
    if (dot != std::string::npos) candidates.push_back(unquote_identifier(trim(sequence.substr(0, dot))));
  }
  auto skip_space = [&](std::size_t pos) {
    while (pos < text.size() && std::string_view(" \t\n\r\f\v").find(text[pos]) != std::string_view::npos)
      ++pos;
    return pos;
  };
  auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  constexpr std::string_view keyword = "schema";
  // The keyword may sit inside a longer word; it counts only when = and a quote follow, so
  // schema_name = 'x' is skipped because _ follows it.
  for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
    std::size_t pos = skip_space(at + keyword.size());
    if (pos >= text.size() || text[pos] != '=') continue;
    pos = skip_space(pos + 1);
    if (pos >= text.size() || !is_quote(text[pos])) continue;
    const std::size_t start = pos + 1;
    std::size_t end = start;
    while (end < text.size() && !is_quote(text[end])) ++end;
    if (end == start || end >= text.size()) continue;
    candidates.emplace_back(text.substr(start, end - start));
    at = end;
  }
  std::vector<std::string> schemas;
  for (const std::string& candidate : candidates) {
    const std::string schema(trim(candidate));
    // Blank names and public are left out, so no CREATE SCHEMA is emitted for them.
    if (schema.empty() || schema == "public") continue;
    schemas.push_back(schema);
  }
  return unique_in_order(schemas);
}

std::optional<std::string> add_sequence_blocks(std::string_view text) {
  if (contains(text, k_sequences_start_marker)) return std::nullopt;
  const std::vector<std::string> sequences = find_sequences(text);
  const std::vector<std::string> schemas = find_schemas(text, sequences);
  if (sequences.empty() && schemas.empty()) return std::nullopt;

  Lines lines = split_lines(text);
  const std::optional<std::size_t> upgrade = find_line(lines, k_upgrade_line);
  const std::optional<std::size_t> downgrade = find_line(lines, k_downgrade_line);
  if (!upgrade && !downgrade) return std::nullopt;

  Lines up_block = {"    " + std::string(k_sequences_start_marker),
                    "    # Ensure schemas/sequences referenced by migration exist."};
  // Schemas are created before sequences so that a qualified sequence's schema exists by the time
  // the sequence is created.
  for (const std::string& schema : schemas) up_block.push_back(execute_line(create_schema_literal(schema)));
  for (const std::string& sequence : sequences) {
    up_block.push_back(execute_line(python_double_quoted("CREATE SEQUENCE IF NOT EXISTS " + sequence)));
  }
  up_block.push_back("    " + std::string(k_sequences_end_marker));

  Lines down_block = {"    " + std::string(k_sequences_start_marker),
                      "    # Drop auto-created sequences in reverse order."};
  // Sequences are dropped in the reverse of their creation order.
  for (auto it = sequences.rbegin(); it != sequences.rend(); ++it) {
    down_block.push_back(execute_line(python_double_quoted("DROP SEQUENCE IF EXISTS " + *it)));
  }
  down_block.push_back("    " + std::string(k_sequences_end_marker));

  // Insert at the later position first so that the earlier one stays valid.
  std::vector<std::pair<std::size_t, const Lines*>> inserts;
  // The upgrade block goes first in the body, after any docstring; the downgrade block goes right
  // after the function's last line.
  if (upgrade) inserts.emplace_back(function_body_start(lines, *upgrade), &up_block);
  if (downgrade) inserts.emplace_back(function_last_line(lines, *downgrade) + 1, &down_block);
  // Sorting by descending position means each insert happens below the others, leaving the earlier
  // indices unchanged.
  std::sort(inserts.begin(), inserts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, block] : inserts) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), block->begin(), block->end());
  }
  return join_lines(lines);
}

std::optional<std::string> add_entity_separators(std::string_view text) {
  if (contains(text, k_entity_separator_marker)) return std::nullopt;
  const Lines lines = split_lines(text);
  Lines out;
  out.reserve(lines.size());
  bool added = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view trimmed = trim(lines[i]);
    if (util::starts_with(trimmed, "op.create_table(") || util::starts_with(trimmed, "op.drop_table(")) {
      // A blank line is added above the marker unless the previous output line is already blank.
      if (!out.empty() && !is_blank_line(out.back())) out.emplace_back();
      const std::string* next = i + 1 < lines.size() ? &lines[i + 1] : nullptr;
      // The marker is always indented four spaces, whatever the indentation of the call itself.
      out.push_back("    " + std::string(k_entity_separator_marker) + " ---- " +
                    separator_entity(trimmed, next) + " ----");
      added = true;
    }
    out.push_back(lines[i]);
  }
  // A file without any create_table or drop_table call is left as it is.
  if (!added) return std::nullopt;
  return join_lines(out);
}

std::optional<std::string> add_sql_loader_bootstrap(std::string_view text) {
  if (contains(text, k_sql_loader_assignment)) return std::nullopt;
  Lines lines = split_lines(text);
  // The revision-identifier line is the anchor for the bootstrap; without it, nothing is changed.
  if (!find_line(lines, k_revision_identifiers_line)) return std::nullopt;

  Lines imports;
  for (std::string_view needed :
       {std::string_view("import importlib.util"), std::string_view("from pathlib import Path")}) {
    if (!find_line(lines, needed)) imports.emplace_back(needed);
  }
  if (!imports.empty()) {
    const std::optional<std::size_t> typing = find_line(lines, "from typing import Sequence, Union");
    // Missing imports go right after the typing import when it is present, otherwise at the very
    // top of the file.
    const std::size_t at = typing ? *typing + 1 : 0;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), imports.begin(), imports.end());
  }

  // The anchor is searched for again because the inserted imports shift its index; it was found
  // above, so it still exists. Two blank lines above and below follow Python's top-level spacing.
  insert_top_level_block(lines, *find_line(lines, k_revision_identifiers_line),
                         split_lines(k_sql_loader_bootstrap), 2, 2);
  return join_lines(lines);
}

std::optional<std::string> add_manifest(std::string_view text, const util::Json& manifest) {
  // The literal assignment itself serves as the marker that the manifest is already there.
  if (contains(text, "ssot_manifest = {")) return std::nullopt;
  Lines lines = split_lines(text);
  const std::optional<std::size_t> anchor = find_line(lines, k_revision_identifiers_line);
  if (!anchor) return std::nullopt;

  static constexpr std::array<std::string_view, 5> fields = {"schema_version", "schema_fingerprint",
                                                             "snapshot_at", "source", "generator_version"};
  Lines block = {std::string(k_manifest_start_marker), "ssot_manifest = {"};
  for (std::string_view field : fields) {
    const util::Json* value = manifest.get(field);
    std::string line = "    ";
    util::append_json_string(line, field);
    // The five fields are written in a fixed order; a field missing from the manifest is written
    // with a default Json value, and each key is a JSON string.
    line += ": " + util::dump_json(value ? *value : util::Json()) + ",";
    block.push_back(std::move(line));
  }
  block.insert(block.end(), {"}", std::string(k_manifest_end_marker)});
  // The manifest goes above the revision identifiers, with two blank lines before it and one
  // after.
  insert_top_level_block(lines, *anchor, std::move(block), 2, 1);
  return join_lines(lines);
}

std::optional<std::string> add_reference_data_loaders(std::string_view text,
                                                      const std::vector<std::string>& sql_paths,
                                                      const std::optional<std::string>& cycle_warning) {
  // Nothing is done when there are no paths, or when the loader block is already present.
  if (sql_paths.empty() || contains(text, k_reference_data_start_marker)) return std::nullopt;
  Lines lines = split_lines(text);
  const std::optional<std::size_t> upgrade = find_line(lines, k_upgrade_line);
  if (!upgrade) return std::nullopt;

  const std::size_t last = function_last_line(lines, *upgrade);
  std::size_t at = last + 1;
  for (std::size_t i = *upgrade + 1; i <= last; ++i) {
    if (util::starts_with(trim(lines[i]), k_end_of_engine_commands)) {
      at = i;
      break;
    }
  }

  Lines block = {"    " + std::string(k_reference_data_start_marker)};
  // The cycle warning is emitted as a Python comment above the load calls.
  if (cycle_warning) block.push_back("    # " + *cycle_warning);
  for (const std::string& path : sql_paths)
    block.push_back("    load_sql_file(" + python_double_quoted(path) + ")");
  block.push_back("    " + std::string(k_reference_data_end_marker));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  return join_lines(lines);
}

}  // namespace korvel::migrations
