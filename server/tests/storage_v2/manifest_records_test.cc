// Manifest, edit, descriptor, pointer and index records: exact JSON layout,
// reader rules, next_version, apply_edit and ManifestIndex::record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "manifest_test_support.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/manifest/manifest_index.h"

namespace quor::storage {
namespace {

using ::testing::HasSubstr;
using testing_support::edge_seg;
using testing_support::node_seg;

// Works for any record with a serialize(JsonWriter&) member. The record is the top-level value, so
// the text starts at indent zero and can be compared whole.
template <class T>
std::string to_json(const T& record) {
  state_json::JsonWriter w;
  record.serialize(w);
  return w.take();
}

// T has to be named by the caller, because it can't be deduced from the text. Deserializing stops
// after one value, so finish() then refuses anything but whitespace behind it; either step returns
// its error early through the TRY macros.
template <class T>
GraphResult<T> from_json(std::string_view text) {
  state_json::JsonReader r(text);
  TRY_ASSIGN(T value, T::deserialize(r));
  TRY(r.finish());
  return value;
}

// Empty segment lists, empty tags and zero stats are still written, while an unset parent_version,
// empty tombstones, empty level-one lists and an unset last_compaction leave no key at all. A
// change of a default or of key order shows up here as a text difference.
TEST(ManifestRecords, FirstManifestIsThirteenExactLines) {
  Manifest m;
  m.version = 1;
  m.created_at = 1700000000;
  EXPECT_EQ(to_json(m),
            "{\n"
            "  \"version\": 1,\n"
            "  \"created_at\": 1700000000,\n"
            "  \"node_segments\": [],\n"
            "  \"edge_segments\": [],\n"
            "  \"tags\": {},\n"
            "  \"stats\": {\n"
            "    \"total_nodes\": 0,\n"
            "    \"total_edges\": 0,\n"
            "    \"node_segment_count\": 0,\n"
            "    \"edge_segment_count\": 0\n"
            "  }\n"
            "}");
}

// Sets every optional field except l1_edge_segments, whose key is therefore absent from the
// expected text. The optional keys come after stats, in a fixed order.
TEST(ManifestRecords, FullManifestWritesEveryKeyInOrder) {
  Manifest m;
  m.version = 3;
  m.created_at = 5;
  // The helper's arguments are id, shard and record count, and the expected text shows its byte
  // size as 100 plus the id, so 107 here. Descriptors that leave node_types and file_paths empty,
  // like segments 8 and 9, write neither key.
  SegmentDescriptor d = node_seg(7, 2, 10);
  d.node_types = {"FUNCTION"};
  d.file_paths = {"a.rs"};
  m.node_segments = make_segment_list({d});
  // With no shard given, the descriptor writes no shard_id key, not a null.
  m.edge_segments = make_segment_list({edge_seg(8, std::nullopt, 4)});
  m.tags = {{"release", "1.0"}};
  m.stats = {10, 4, 1, 1};
  m.parent_version = 2;
  m.tombstoned_node_ids = {common::kU128Max};
  m.tombstoned_edge_keys = {EdgeKey{1, 2, "CALLS"}};
  m.l1_node_segments = make_segment_list({node_seg(9, 2)});
  m.last_compaction = CompactionInfo{3, 123, 2};
  const std::string text = to_json(m);
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 3,\n"
            "  \"created_at\": 5,\n"
            "  \"node_segments\": [\n"
            "    {\n"
            "      \"segment_id\": 7,\n"
            "      \"segment_type\": \"Nodes\",\n"
            "      \"shard_id\": 2,\n"
            "      \"record_count\": 10,\n"
            "      \"byte_size\": 107,\n"
            "      \"node_types\": [\n"
            "        \"FUNCTION\"\n"
            "      ],\n"
            "      \"file_paths\": [\n"
            "        \"a.rs\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"edge_segments\": [\n"
            "    {\n"
            "      \"segment_id\": 8,\n"
            "      \"segment_type\": \"Edges\",\n"
            "      \"record_count\": 4,\n"
            "      \"byte_size\": 108\n"
            "    }\n"
            "  ],\n"
            "  \"tags\": {\n"
            "    \"release\": \"1.0\"\n"
            "  },\n"
            "  \"stats\": {\n"
            "    \"total_nodes\": 10,\n"
            "    \"total_edges\": 4,\n"
            "    \"node_segment_count\": 1,\n"
            "    \"edge_segment_count\": 1\n"
            "  },\n"
            "  \"parent_version\": 2,\n"
            "  \"tombstoned_node_ids\": [\n"
            "    340282366920938463463374607431768211455\n"
            "  ],\n"
            "  \"tombstoned_edge_keys\": [\n"
            "    [\n"
            "      1,\n"
            "      2,\n"
            "      \"CALLS\"\n"
            "    ]\n"
            "  ],\n"
            "  \"l1_node_segments\": [\n"
            "    {\n"
            "      \"segment_id\": 9,\n"
            "      \"segment_type\": \"Nodes\",\n"
            "      \"shard_id\": 2,\n"
            "      \"record_count\": 1,\n"
            "      \"byte_size\": 109\n"
            "    }\n"
            "  ],\n"
            "  \"last_compaction\": {\n"
            "    \"manifest_version\": 3,\n"
            "    \"timestamp_ms\": 123,\n"
            "    \"l0_segments_merged\": 2\n"
            "  }\n"
            "}");

  auto back = from_json<Manifest>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Comparing the rewritten text covers all written fields at once, but a fault shared by reader
  // and writer would cancel out, so the 128-bit id is also checked directly.
  EXPECT_EQ(to_json(*back), text);
  EXPECT_TRUE(back->tombstoned_node_ids.at(0) == common::kU128Max);
}

// base_checkpoint is written even when it is 0. Empty tags are left out here, unlike in a
// Manifest, which writes them as an empty object.
TEST(ManifestRecords, EmptyEditWritesOnlyTheRequiredKeys) {
  ManifestEdit e;
  e.version = 5;
  e.parent_version = 4;
  e.created_at = 9;
  EXPECT_EQ(to_json(e),
            "{\n"
            "  \"version\": 5,\n"
            "  \"parent_version\": 4,\n"
            "  \"base_checkpoint\": 0,\n"
            "  \"created_at\": 9,\n"
            "  \"stats\": {\n"
            "    \"total_nodes\": 0,\n"
            "    \"total_edges\": 0,\n"
            "    \"node_segment_count\": 0,\n"
            "    \"edge_segment_count\": 0\n"
            "  }\n"
            "}");
}

TEST(ManifestRecords, EditWritesPresentEmptyLevelOneListsAndTagsBeforeStats) {
  ManifestEdit e;
  e.version = 2;
  e.parent_version = 1;
  e.added_node_segments = {node_seg(3, 1)};
  e.removed_edge_segment_ids = {4};
  e.added_tombstone_nodes = {common::kU128Max};
  e.removed_tombstone_edges = {EdgeKey{5, 6, "T"}};
  // An optional that holds an empty vector is not the same as an unset one. It is written as [],
  // and apply_edit() takes it as "replace the level-one list with nothing", whereas an unset
  // optional leaves the list alone.
  e.l1_edge_segments = std::vector<SegmentDescriptor>{};
  e.tags = {{"k", "v"}};
  e.stats = {1, 0, 1, 0};
  const std::string text = to_json(e);
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 2,\n"
            "  \"parent_version\": 1,\n"
            "  \"base_checkpoint\": 0,\n"
            "  \"created_at\": 0,\n"
            "  \"added_node_segments\": [\n"
            "    {\n"
            "      \"segment_id\": 3,\n"
            "      \"segment_type\": \"Nodes\",\n"
            "      \"shard_id\": 1,\n"
            "      \"record_count\": 1,\n"
            "      \"byte_size\": 103\n"
            "    }\n"
            "  ],\n"
            "  \"removed_edge_segment_ids\": [\n"
            "    4\n"
            "  ],\n"
            "  \"added_tombstone_nodes\": [\n"
            "    340282366920938463463374607431768211455\n"
            "  ],\n"
            "  \"removed_tombstone_edges\": [\n"
            "    [\n"
            "      5,\n"
            "      6,\n"
            "      \"T\"\n"
            "    ]\n"
            "  ],\n"
            "  \"l1_edge_segments\": [],\n"
            "  \"tags\": {\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  \"stats\": {\n"
            "    \"total_nodes\": 1,\n"
            "    \"total_edges\": 0,\n"
            "    \"node_segment_count\": 1,\n"
            "    \"edge_segment_count\": 0\n"
            "  }\n"
            "}");
  auto back = from_json<ManifestEdit>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(to_json(*back), text);
  // The reader has to keep that difference: the absent key stays unset and the [] comes back as a
  // present, empty list. Losing it would make a replayed edit either keep or wipe a level-one list
  // wrongly.
  EXPECT_FALSE(back->l1_node_segments.has_value());
  ASSERT_TRUE(back->l1_edge_segments.has_value());
  EXPECT_TRUE(back->l1_edge_segments->empty());
}

// Just the member, with no comma on either side, so each text that embeds it has to supply its own
// separators.
constexpr const char* kStats =
    R"("stats": {"total_nodes": 0, "total_edges": 0, "node_segment_count": 0, "edge_segment_count": 0})";

// Builds a manifest with the required keys only. A non-empty extra is placed right after stats and
// must start with its own comma; an empty one gives the smallest text the reader accepts.
std::string manifest_text(const std::string& extra) {
  return std::string(R"({"version": 1, "created_at": 2, "node_segments": [], "edge_segments": [], )") + kStats +
         extra + "}";
}

TEST(ManifestRecords, ReaderSkipsUnknownKeysAndDefaultsOptionalOnes) {
  // The unknown value is nested and has a null inside, so skipping must step over a whole subtree
  // and still find the next key. A null parent_version reads as unset.
  auto m = from_json<Manifest>(manifest_text(R"(, "future": {"x": [1, 2, {"y": null}]}, "parent_version": null)"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->tags.empty());
  EXPECT_FALSE(m->parent_version.has_value());
  // The list is reached through a pointer, so a missing key must still leave a valid, empty list
  // and not a null pointer.
  EXPECT_TRUE(m->l1_node_segments->empty());

  // A null shard_id is accepted on input but is dropped when the record is written again, so
  // reading and rewriting need not give back the same text.
  auto d = from_json<SegmentDescriptor>(
      R"({"segment_id": 1, "segment_type": "Edges", "shard_id": null, "record_count": 0, "byte_size": 0})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_FALSE(d->shard_id.has_value());
  EXPECT_EQ(to_json(*d),
            "{\n  \"segment_id\": 1,\n  \"segment_type\": \"Edges\",\n  \"record_count\": 0,\n  \"byte_size\": 0\n}");
}

struct RefusedCase {
  const char* name;
  std::string text;
  const char* message;
};

TEST(ManifestRecords, ReaderRefusesMalformedRecords) {
  // Balanced, so that depth is the only thing wrong with it. The limit must also hold for values
  // under unknown keys, which are skipped and never stored.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Ends in a comma and lacks segment_type, so each case that uses it must add the type and the
  // closing brace.
  const std::string desc_head = R"({"segment_id": 1, "record_count": 0, "byte_size": 0, )";
  // Each text breaks one rule. Repeated keys are refused even when the key is unknown or sits in a
  // nested object. Null is refused for tombstoned_node_ids although a missing key is fine, in
  // contrast to parent_version, where null means unset. An edge key must be an array of exactly
  // three elements, so [1, 2] fails with its length.
  const RefusedCase cases[] = {
      {"missing stats",
       R"({"version": 1, "created_at": 2, "node_segments": [], "edge_segments": []})", "missing field `stats`"},
      {"missing first required", std::string(R"({"created_at": 2, "node_segments": [], "edge_segments": [], )") +
                                     kStats + "}",
       "missing field `version`"},
      {"duplicate key", manifest_text(R"(, "version": 1)"), "duplicate field `version`"},
      {"duplicate unknown key", manifest_text(R"(, "extra": 1, "extra": 2)"), "duplicate field `extra`"},
      {"duplicate nested key", std::string(R"({"version": 1, "created_at": 2, "node_segments": [], "edge_segments": [], )") +
                                   R"("stats": {"total_nodes": 0, "total_nodes": 0}})",
       "duplicate field `total_nodes`"},
      {"deep unknown value", manifest_text(", \"unknown\": " + deep), "recursion limit exceeded"},
      {"null default-empty list", manifest_text(R"(, "tombstoned_node_ids": null)"), "invalid type: null"},
      {"u128 overflow", manifest_text(R"(, "tombstoned_node_ids": [340282366920938463463374607431768211456])"),
       "number out of range"},
      {"edge key arity", manifest_text(R"(, "tombstoned_edge_keys": [[1, 2]])"), "invalid length 2"},
      {"trailing text", manifest_text("") + " x", "trailing characters"},
  };
  for (const RefusedCase& c : cases) {
    auto m = from_json<Manifest>(c.text);
    // Stops the test at once if a text is accepted, because the checks below read the error, which
    // exists only on failure.
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().kind(), ErrorKind::Json) << c.name;
    EXPECT_THAT(m.error().message(), HasSubstr(c.message)) << c.name;
  }
  // Kept apart from the cases above because these texts are read as a bare SegmentDescriptor.
  // 65536 is one more than a u16 holds, and the type names are matched with their exact case.
  const RefusedCase descriptor_cases[] = {
      {"shard out of range", desc_head + R"("segment_type": "Nodes", "shard_id": 65536})",
       "invalid value: integer `65536`, expected u16"},
      {"lower-case type", desc_head + R"("segment_type": "nodes"})",
       "unknown variant `nodes`, expected `Nodes` or `Edges`"},
      {"missing type", R"({"segment_id": 1, "record_count": 0, "byte_size": 0})", "missing field `segment_type`"},
  };
  for (const RefusedCase& c : descriptor_cases) {
    auto d = from_json<SegmentDescriptor>(c.text);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_THAT(d.error().message(), HasSubstr(c.message)) << c.name;
  }
}

TEST(ManifestIndexRecords, PointerAndIndexReaderRules) {
  auto p = from_json<CurrentPointer>(R"({"version": 7, "other": [1], "more": "x"})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->version, 7u);
  // A record may also be given as an array whose elements fill the fields by position. The writer
  // still produces the object form only.
  auto arr = from_json<CurrentPointer>("[8]");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->version, 8u);
  EXPECT_EQ(to_json(CurrentPointer{7}), "{\n  \"version\": 7\n}");

  // An array longer than the field list is an error, not something to ignore as unknown keys are.
  // An empty array fails too, since version has no default.
  auto too_long = from_json<CurrentPointer>("[8, 9]");
  ASSERT_FALSE(too_long.ok());
  EXPECT_THAT(too_long.error().message(), HasSubstr("invalid length 2"));
  EXPECT_FALSE(from_json<CurrentPointer>("[]").ok());
  // The positions are segment_id, segment_type, shard_id, record_count and byte_size, the order in
  // which the writer puts the keys. Null holds the place of the shard. The two trailing lists may
  // be missing, but dropping byte_size, as the four-element text below does, is refused.
  // Reordering the fields would change how such arrays are read.
  auto positional = from_json<SegmentDescriptor>(R"([4, "Edges", null, 2, 10])");
  ASSERT_TRUE(positional.ok()) << positional.error().message();
  EXPECT_EQ(positional->segment_id, 4u);
  EXPECT_EQ(positional->segment_type, SegmentType::Edges);
  EXPECT_EQ(positional->byte_size, 10u);
  EXPECT_FALSE(from_json<SegmentDescriptor>(R"([4, "Edges", null, 2])").ok());

  // tag_index may be missing and then starts empty. The repeated 3 is no error and collapses,
  // because the ids are held in a set.
  auto no_tag_index = from_json<ManifestIndex>(R"({"latest_version": 1, "snapshots": [], "referenced_segments": [3, 3]})");
  ASSERT_TRUE(no_tag_index.ok()) << no_tag_index.error().message();
  EXPECT_TRUE(no_tag_index->tag_index.empty());
  EXPECT_EQ(no_tag_index->referenced_segments, (std::set<uint64_t>{3}));

  // In contrast to tag_index, referenced_segments has no default, so leaving it out fails the read
  // instead of giving an empty set.
  auto no_refs = from_json<ManifestIndex>(R"({"latest_version": 1, "snapshots": []})");
  ASSERT_FALSE(no_refs.ok());
  EXPECT_THAT(no_refs.error().message(), HasSubstr("missing field `referenced_segments`"));

  // Tags are required inside a snapshot, even though the same key is optional when a Manifest is
  // read.
  auto no_snapshot_tags = from_json<ManifestIndex>(std::string(R"({"latest_version": 1, "snapshots": [{"version": 1, "created_at": 0, )") +
                                                   kStats + R"(}], "referenced_segments": []})");
  ASSERT_FALSE(no_snapshot_tags.ok());
  EXPECT_THAT(no_snapshot_tags.error().message(), HasSubstr("missing field `tags`"));
}

TEST(ManifestIndexRecords, FreshIndexLayoutAndTagRecording) {
  ManifestIndex idx;
  Manifest v1;
  v1.version = 1;
  v1.created_at = 3;
  // Recording adds a snapshot and moves latest_version. The manifest has no segments or tags, so
  // tag_index and referenced_segments stay empty but are still written.
  idx.record(v1);
  EXPECT_EQ(to_json(idx),
            "{\n"
            "  \"latest_version\": 1,\n"
            "  \"snapshots\": [\n"
            "    {\n"
            "      \"version\": 1,\n"
            "      \"created_at\": 3,\n"
            "      \"tags\": {},\n"
            "      \"stats\": {\n"
            "        \"total_nodes\": 0,\n"
            "        \"total_edges\": 0,\n"
            "        \"node_segment_count\": 0,\n"
            "        \"edge_segment_count\": 0\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"tag_index\": {},\n"
            "  \"referenced_segments\": []\n"
            "}");

  Manifest v2 = v1;
  v2.version = 2;
  v2.tags = {{"release", "1.0"}};
  // Segment 11 is listed only at level one, so finding it in referenced_segments later proves that
  // record() collects ids from that level as well as from the main lists.
  v2.l1_edge_segments = make_segment_list({edge_seg(11)});
  // Carries the same release tag as v2. The index maps a tag name and value to one version, so
  // recording v3 after v2 moves the entry from 2 to 3, while both snapshots keep their own copy of
  // the tags.
  Manifest v3 = v2;
  v3.version = 3;
  idx.record(v2);
  idx.record(v3);
  EXPECT_EQ(idx.tag_index.at("release").at("1.0"), 3u);
  EXPECT_EQ(idx.snapshots.at(1).tags, v2.tags);
  EXPECT_EQ(idx.snapshots.at(2).tags, v3.tags);
  EXPECT_TRUE(idx.referenced_segments.contains(11));
  EXPECT_EQ(idx.latest_version, 3u);

  auto back = from_json<ManifestIndex>(to_json(idx));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(to_json(*back), to_json(idx));
}

TEST(ManifestNextVersion, RefusesDuplicateIdsAndSumsLevelZeroOnly) {
  Manifest base;
  base.version = 4;
  base.l1_node_segments = make_segment_list({node_seg(1, 0, 1000)});
  base.tombstoned_node_ids = {42};
  // Id 5 is used once for nodes and once for edges. That still counts as a duplicate, so ids have
  // to be unique across both lists.
  auto dup = Manifest::next_version(base, {node_seg(5)}, {edge_seg(5)}, std::nullopt);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "Invalid file format: Duplicate segment_id: 5");

  auto next = Manifest::next_version(base, {node_seg(5, 0, 3), node_seg(6, 0, 4)}, {edge_seg(7, 0, 2)}, std::nullopt);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->version, 5u);
  EXPECT_EQ(next->parent_version, std::optional<uint64_t>(4));
  // 3 + 4 = 7 nodes and 2 edges, in 2 node segments and 1 edge segment. The 1000 records of the
  // base's level-one segment are left out, although the next line shows that segment is carried
  // over.
  EXPECT_EQ(next->stats, (ManifestStats{7, 2, 2, 1}));
  EXPECT_EQ(next->l1_node_segments, base.l1_node_segments);  // shared, not copied
  EXPECT_EQ(next->tombstoned_node_ids, base.tombstoned_node_ids);
  EXPECT_FALSE(next->last_compaction.has_value());
}

TEST(ManifestApplyEdit, ListsTombstonesTagsAndLevelOne) {
  Manifest m;
  m.version = 3;
  m.node_segments = make_segment_list({node_seg(5), node_seg(6)});
  m.l1_node_segments = make_segment_list({node_seg(1)});
  m.l1_edge_segments = make_segment_list({edge_seg(2)});
  m.tags = {{"t", "x"}};
  m.tombstoned_node_ids = {9};
  // Keeps the list handles from before the edit, so the checks at the end can tell an untouched
  // shared list from a rebuilt one.
  const SegmentList edges_before = m.edge_segments;
  const SegmentList l1_nodes_before = m.l1_node_segments;

  ManifestEdit e;
  e.version = 4;
  e.parent_version = 3;
  e.created_at = 77;
  // The edit removes segment 5 and adds a new 5 with 50 records. Removal has to come first: [5, 6]
  // becomes [6], then [6, 5]. In the other order the replacement would be removed along with the
  // old one.
  e.removed_node_segment_ids = {5};
  SegmentDescriptor again = node_seg(5);
  again.record_count = 50;
  e.added_node_segments = {again};
  // Tombstones go the other way round, additions before removals: {9} grows to {9, 10, 11} and
  // then shrinks to {10}. If removals ran first, 11 would survive.
  e.added_tombstone_nodes = {10, 11};
  e.removed_tombstone_nodes = {11, 9};
  // Present but empty, so it clears segment 2 from level one. l1_node_segments stays unset, so
  // that list must remain the very same object.
  e.l1_edge_segments = std::vector<SegmentDescriptor>{};
  e.stats = {1, 2, 3, 4};
  m.apply_edit(e);

  ASSERT_EQ(m.node_segments->size(), 2u);
  EXPECT_EQ(m.node_segments->at(0).segment_id, 6u);
  EXPECT_EQ(m.node_segments->at(1).segment_id, 5u);
  EXPECT_EQ(m.node_segments->at(1).record_count, 50u);
  EXPECT_EQ(m.tombstoned_node_ids, (std::vector<u128>{10}));
  // Tags are replaced as a whole, not merged, so an edit without tags drops the "t" entry. An edit
  // meant to keep them has to carry them itself.
  EXPECT_TRUE(m.tags.empty());
  EXPECT_TRUE(m.l1_edge_segments->empty());
  EXPECT_EQ(m.l1_node_segments, l1_nodes_before);
  EXPECT_EQ(m.edge_segments, edges_before);
  EXPECT_EQ(m.version, 4u);
  EXPECT_EQ(m.parent_version, std::optional<uint64_t>(3));
  EXPECT_EQ(m.created_at, 77u);
  // The stats are taken from the edit as they are and not recounted: they say 3 node segments
  // while the list holds 2.
  EXPECT_EQ(m.stats, (ManifestStats{1, 2, 3, 4}));
}

TEST(ManifestApplyEdit, EdgeTombstonesAreASet) {
  Manifest m;
  m.tombstoned_edge_keys = {EdgeKey{1, 2, "A"}};
  ManifestEdit e;
  // The first key is already present and must not appear twice; the third is added and removed
  // within the same edit. Of one old and three added keys, two are left.
  e.added_tombstone_edges = {EdgeKey{1, 2, "A"}, EdgeKey{1, 2, "B"}, EdgeKey{3, 4, "A"}};
  e.removed_tombstone_edges = {EdgeKey{3, 4, "A"}};
  e.last_compaction = CompactionInfo{1, 2, 3};
  m.apply_edit(e);
  // Sorted first so that the test doesn't depend on the order in which the keys come out of
  // apply_edit().
  std::sort(m.tombstoned_edge_keys.begin(), m.tombstoned_edge_keys.end());
  EXPECT_EQ(m.tombstoned_edge_keys, (std::vector<EdgeKey>{{1, 2, "A"}, {1, 2, "B"}}));
  EXPECT_EQ(m.last_compaction, (std::optional<CompactionInfo>(CompactionInfo{1, 2, 3})));
}

TEST(SegmentDescriptor, MayContainSkipsOnlyOnKnownMismatch) {
  SegmentDescriptor d = node_seg(1);
  // With both lists empty nothing is known about the content, so the answer has to be true. False
  // is only right when a segment surely holds no match, as a reader may skip it on that answer.
  EXPECT_TRUE(d.may_contain("FUNCTION", "a.rs"));
  d.node_types = {"CLASS"};
  EXPECT_FALSE(d.may_contain("FUNCTION", std::nullopt));
  // nullopt means no filter on that field. The node types are known by now, but the path list is
  // still empty, so the path can't rule the segment out.
  EXPECT_TRUE(d.may_contain(std::nullopt, "a.rs"));
  d.file_paths = {"b.rs"};
  EXPECT_FALSE(d.may_contain(std::nullopt, "a.rs"));
  EXPECT_TRUE(d.may_contain("CLASS", "b.rs"));
}

}  // namespace
}  // namespace quor::storage
