/*
 * Builds FileAnalysis records directly from a JsonReader, keeping generic JSON values only for
 * metadata maps and unknown node members. FileAnalysis::deserialize starts read_file_analysis,
 * which reads the nodes, edges and exports through read_list and one reader per record type.
 * Objects are matched by key with read_members and Fields; edges, exports and the analysis itself
 * may also be arrays, matched by position with read_elements. Each nested container is read at a
 * level one higher than its parent, for the depth check. Read errors travel as JsonReadError
 * exceptions until deserialize turns them into a failed Result.
 */
#include "analyzer/analysis_json.h"

#include <array>
#include <initializer_list>

namespace tessary::analyzer {

namespace {

// Tracks which known keys of one object have been read.
template <size_t N>
class Fields {
 public:
  // Only a reference to the names is kept, so the array must outlive this object; the key tables
  // below are constants at namespace scope.
  explicit Fields(const std::array<std::string_view, N>& names) : names_(names) {}

  // The index of `key` among the known keys, or N; a repeat fails.
  size_t claim(JsonReader& r, std::string_view key) {
    // The returned index is the key's place in the table, which callers use as their switch label.
    // A repeated key fails before its second value is read.
    for (size_t i = 0; i < N; ++i) {
      if (names_[i] != key) continue;
      if (seen_[i]) r.fail_duplicate(key);
      seen_[i] = true;
      return i;
    }
    return N;
  }
  // Fails on the first of the `required` keys (declared order) not read.
  void require(JsonReader& r, std::initializer_list<size_t> required) const {
    // With both "type" and "line" absent from a node, the error names "type", because the indices
    // are checked in the order given.
    for (size_t i : required) {
      if (!seen_[i]) r.fail_missing(names_[i]);
    }
  }

 private:
  const std::array<std::string_view, N>& names_;
  std::array<bool, N> seen_{};
};

// Reads the members of the JSON object at the reader's position, handing
// each key to `member`, which reads the value. The key view is only valid
// until the member reader reads another string.
template <class Member>
void read_members(JsonReader& r, Member&& member) {
  // An empty object returns before any key is read, leaving missing keys for the caller's require
  // to report.
  r.expect('{');
  if (r.consume('}')) return;
  std::string scratch;
  do {
    const std::string_view key = r.read_string_view(scratch);
    r.expect(':');
    // The callback must consume exactly one value, even for a key it ignores, or the comma check
    // below would look at the wrong place.
    member(key);
  } while (r.consume(','));
  r.expect('}');
}

nlohmann::json read_map(JsonReader& r, int level) {
  // read_value takes other kinds of value too, so the map rule has to be enforced here.
  if (r.peek() != '{') r.fail_type("a map");
  return r.read_value(level);
}

template <class T, class ReadOne>
std::vector<T> read_list(JsonReader& r, int level, ReadOne&& read_one) {
  if (r.peek() != '[') r.fail_type("a sequence");
  // Levels add up as follows: an analysis at level 1 has its lists at 2, the records in them at 3
  // and their metadata at 4.
  r.check_depth(level);
  r.expect('[');
  std::vector<T> out;
  if (r.consume(']')) return out;
  do {
    out.push_back(read_one(r, level + 1));
  } while (r.consume(','));
  r.expect(']');
  return out;
}

// Reads an array form: `read_element(i)` for each element. Fewer than `min`
// elements fail with the length error naming `expected`, more than `max`
// with the trailing-characters error.
template <class ReadElement>
void read_elements(JsonReader& r, int level, size_t min, size_t max, std::string_view expected,
                   ReadElement&& read_element) {
  r.check_depth(level);
  r.expect('[');
  size_t count = 0;
  if (!r.consume(']')) {
    do {
      // Checked before the element is read: with a max of 4, a fifth element fails without being
      // parsed.
      if (count == max) r.fail_trailing();
      read_element(count++);
    } while (r.consume(','));
    r.expect(']');
  }
  // The minimum can only be judged after the closing bracket. An edge with two elements fails here
  // with count 2.
  if (count < min) r.fail_length(count, expected);
}

// The order of the keys is a contract: the case labels and the require lists use these positions,
// so a key moved here must be moved there as well.
constexpr std::array<std::string_view, 10> kNodeKeys = {"id",     "type",    "name",      "file",     "line",
                                                        "column", "endLine", "endColumn", "exported", "metadata"};
constexpr std::array<std::string_view, 4> kEdgeKeys = {"src", "dst", "type", "metadata"};
constexpr std::array<std::string_view, 4> kExportKeys = {"name", "nodeId", "kind", "source"};
constexpr std::array<std::string_view, 5> kAnalysisKeys = {"file", "moduleId", "nodes", "edges", "exports"};

GraphNode read_node(JsonReader& r, int level) {
  // Unlike edges and exports, a node has no array form.
  if (r.peek() != '{') r.fail_type("struct GraphNode");
  r.check_depth(level);
  GraphNode node;
  Fields<10> fields(kNodeKeys);
  read_members(r, [&](std::string_view key) {
    switch (fields.claim(r, key)) {
      case 0: node.id = r.read_string(); break;
      case 1: node.type = r.read_string(); break;
      case 2: node.name = r.read_string(); break;
      case 3: node.file = r.read_string(); break;
      case 4: node.line = r.read_int64(); break;
      case 5: node.column = r.read_int64(); break;
      case 6: node.end_line = r.read_int64(); break;
      case 7: node.end_column = r.read_int64(); break;
      case 8: node.exported = r.read_bool(); break;
      case 9: node.metadata = read_map(r, level + 1); break;
      default: {
        // A later occurrence of an unknown key replaces the earlier one.
        std::string owned(key);
        // The right side of the assignment is evaluated first, and reading that value may
        // invalidate the key view, hence the copy made beforehand. If the read throws, no entry is
        // added.
        node.extra[std::move(owned)] = r.read_value(level + 1);
      }
    }
  });
  // The end position (6, 7) and metadata (9) may be absent and then keep their defaults.
  fields.require(r, {0, 1, 2, 3, 4, 5, 8});
  return node;
}

GraphEdge read_edge(JsonReader& r, int level) {
  GraphEdge edge;
  const char c = r.peek();
  if (c == '[') {
    // Metadata is optional here too: ["a","b","t"] is accepted with three elements, although the
    // length error always names four.
    read_elements(r, level, 3, 4, "struct GraphEdge with 4 elements", [&](size_t i) {
      switch (i) {
        case 0: edge.src = r.read_string(); break;
        case 1: edge.dst = r.read_string(); break;
        case 2: edge.type = r.read_string(); break;
        default: edge.metadata = read_map(r, level + 1);
      }
    });
    return edge;
  }
  if (c != '{') r.fail_type("struct GraphEdge");
  r.check_depth(level);
  Fields<4> fields(kEdgeKeys);
  read_members(r, [&](std::string_view key) {
    switch (fields.claim(r, key)) {
      case 0: edge.src = r.read_string(); break;
      case 1: edge.dst = r.read_string(); break;
      case 2: edge.type = r.read_string(); break;
      case 3: edge.metadata = read_map(r, level + 1); break;
      // Unknown edge keys are dropped, whereas a node keeps them in `extra`.
      default: r.skip_value();
    }
  });
  fields.require(r, {0, 1, 2});
  return edge;
}

ExportInfo read_export(JsonReader& r, int level) {
  ExportInfo info;
  const char c = r.peek();
  if (c == '[') {
    // All four elements are needed in this form; in the object form "source" may be left out.
    read_elements(r, level, 4, 4, "struct ExportInfo with 4 elements", [&](size_t i) {
      switch (i) {
        case 0: info.name = r.read_string(); break;
        case 1: info.node_id = r.read_string(); break;
        case 2: info.kind = r.read_string(); break;
        default: info.source = r.read_optional_string();
      }
    });
    return info;
  }
  if (c != '{') r.fail_type("struct ExportInfo");
  r.check_depth(level);
  Fields<4> fields(kExportKeys);
  read_members(r, [&](std::string_view key) {
    switch (fields.claim(r, key)) {
      case 0: info.name = r.read_string(); break;
      case 1: info.node_id = r.read_string(); break;
      case 2: info.kind = r.read_string(); break;
      case 3: info.source = r.read_optional_string(); break;
      default: r.skip_value();
    }
  });
  fields.require(r, {0, 1, 2});
  return info;
}

}  // namespace

FileAnalysis read_file_analysis(JsonReader& r, int level) {
  FileAnalysis analysis;
  // Shared by both forms: `i` is the array position or the index claimed for a key. An unknown key
  // gives 5 and is skipped; the array form cannot reach 5 because its maximum is five elements.
  auto read_field = [&](size_t i) {
    switch (i) {
      case 0: analysis.file = r.read_string(); break;
      case 1: analysis.module_id = r.read_string(); break;
      case 2: analysis.nodes = read_list<GraphNode>(r, level + 1, read_node); break;
      case 3: analysis.edges = read_list<GraphEdge>(r, level + 1, read_edge); break;
      case 4: analysis.exports = read_list<ExportInfo>(r, level + 1, read_export); break;
      default: r.skip_value();
    }
  };
  const char c = r.peek();
  if (c == '[') {
    read_elements(r, level, 5, 5, "struct FileAnalysis with 5 elements", read_field);
    return analysis;
  }
  if (c != '{') r.fail_type("struct FileAnalysis");
  r.check_depth(level);
  Fields<5> fields(kAnalysisKeys);
  read_members(r, [&](std::string_view key) { read_field(fields.claim(r, key)); });
  // Lists are required even when empty, so a file without exports must still carry "exports": [].
  fields.require(r, {0, 1, 2, 3, 4});
  return analysis;
}

common::Result<FileAnalysis, support::Error> FileAnalysis::deserialize(std::string_view json) {
  JsonReader reader(json);
  try {
    // The outermost container counts as level 1.
    FileAnalysis analysis = read_file_analysis(reader, 1);
    // Only whitespace-like remains could be acceptable after the value; a second value makes the
    // whole document fail.
    reader.expect_end();
    return analysis;
  } catch (const JsonReadError& e) {
    // The original text is passed along with the exception so that the error can be built from
    // both.
    return common::fail(JsonReader::error_at(json, e));
  }
}

}  // namespace tessary::analyzer
