/*
 * Turns the buffered entries of a request map into a typed command, and a command back into JSON,
 * both driven by one constant field table per command. `decode_command` uses the command number to
 * pick an instantiation of `decode_one`, which feeds each entry to a `FieldCollector` and then
 * asks it to finish. `command_json` picks `json_one` by the variant index in the same way, so
 * command numbers and the order of `Request::CommandVariant` must stay the same thing. Static
 * asserts tie the tables to that order and to the positions the batch shortcut relies on.
 */
#include "protocol/command_fields.h"

#include <type_traits>
#include <utility>

#include "protocol/request_fields.h"
#include "protocol/request_records.h"

namespace quor::protocol {

namespace {

using R = Request;
using TextListKind = ListKind<TextKind>;

// Adapts `WireAttrQuery` to the shape the field tables use for a value kind: a value type, a
// reader and a JSON writer. `from` receives the value's first token already read, with the reader
// standing just after it.
struct AttrQueryKind {
  using value_type = WireAttrQuery;
  static DecodeStatus from(const Token& t, MsgpackReader& r, WireAttrQuery& out) {
    TRY_ASSIGN(out, WireAttrQuery::deserialize(t, r));
    return {};
  }
  static nlohmann::json json(const WireAttrQuery& q) { return q.to_json(); }
};

// The field table of each record command, in wire order (which fixes the
// integer keys and the order of the missing-field checks). Commands without a
// specialization are unit commands.
template <class C>
struct CommandFields {};

// The parameter has to be variadic: the preprocessor splits `required<&R::GetNode::id,
// TextKind>("id")` at the comma between the angle brackets, and `__VA_ARGS__` puts the pieces
// together again. The closing semicolon comes from each use.
#define QUOR_COMMAND_FIELDS(Cmd, ...) \
  template <>                         \
  struct CommandFields<R::Cmd> {      \
    static constexpr FieldRule<R::Cmd> fields[] = {__VA_ARGS__}; \
  }

// --- session and databases ---
QUOR_COMMAND_FIELDS(Hello,
    optional<&R::Hello::protocol_version, U32Kind>("protocolVersion"),
    optional<&R::Hello::client_id, TextKind>("clientId"));
QUOR_COMMAND_FIELDS(CreateDatabase,
    required<&R::CreateDatabase::name, TextKind>("name"),
    defaulted<&R::CreateDatabase::ephemeral, BoolKind>("ephemeral"));
QUOR_COMMAND_FIELDS(OpenDatabase,
    required<&R::OpenDatabase::name, TextKind>("name"),
    defaulted<&R::OpenDatabase::mode, TextKind>("mode"));
QUOR_COMMAND_FIELDS(DropDatabase,
    required<&R::DropDatabase::name, TextKind>("name"));

// --- mutations ---
QUOR_COMMAND_FIELDS(AddNodes,
    required<&R::AddNodes::nodes, ListKind<WireNodeKind>>("nodes"));
QUOR_COMMAND_FIELDS(AddEdges,
    required<&R::AddEdges::edges, ListKind<WireEdgeKind>>("edges"),
    defaulted<&R::AddEdges::skip_validation, BoolKind>("skipValidation"));
QUOR_COMMAND_FIELDS(DeleteNode,
    required<&R::DeleteNode::id, TextKind>("id"));
// With only "dst" present, two required fields are absent and the error names the earlier one in
// this table, "missing field `src`".
QUOR_COMMAND_FIELDS(DeleteEdge,
    required<&R::DeleteEdge::src, TextKind>("src"),
    required<&R::DeleteEdge::dst, TextKind>("dst"),
    required<&R::DeleteEdge::edge_type, TextKind>("edgeType"));
QUOR_COMMAND_FIELDS(UpdateNodeVersion,
    required<&R::UpdateNodeVersion::id, TextKind>("id"),
    required<&R::UpdateNodeVersion::version, TextKind>("version"));
QUOR_COMMAND_FIELDS(DeclareFields,
    required<&R::DeclareFields::fields, ListKind<WireFieldDeclKind>>("fields"));
// Nodes and edges use the view kinds here, unlike addNodes and addEdges, so the decoded lists
// point into the request's bytes and the command needs its `backing`. The positions of these two
// rows are repeated as constants further down; moving them means changing both places.
QUOR_COMMAND_FIELDS(CommitBatch,
    required<&R::CommitBatch::changed_files, TextListKind>("changedFiles"),
    required<&R::CommitBatch::nodes, ListKind<WireNodeViewKind>>("nodes"),
    required<&R::CommitBatch::edges, ListKind<WireEdgeViewKind>>("edges"),
    optional<&R::CommitBatch::tags, TextListKind>("tags"),
    optional<&R::CommitBatch::file_context, TextKind>("fileContext"),
    defaulted<&R::CommitBatch::defer_index, BoolKind>("deferIndex"),
    defaulted<&R::CommitBatch::protected_types, TextListKind>("protectedTypes"));
QUOR_COMMAND_FIELDS(DeleteEdgesByTypeAndSource,
    required<&R::DeleteEdgesByTypeAndSource::edge_type, TextKind>("edgeType"),
    required<&R::DeleteEdgesByTypeAndSource::source_tag, TextKind>("sourceTag"));
QUOR_COMMAND_FIELDS(DeleteNodesByTypeAndSource,
    required<&R::DeleteNodesByTypeAndSource::node_type, TextKind>("nodeType"),
    required<&R::DeleteNodesByTypeAndSource::source_tag, TextKind>("sourceTag"));

// --- node reads ---
QUOR_COMMAND_FIELDS(GetNode, required<&R::GetNode::id, TextKind>("id"));
QUOR_COMMAND_FIELDS(NodeExists, required<&R::NodeExists::id, TextKind>("id"));
QUOR_COMMAND_FIELDS(IsEndpoint, required<&R::IsEndpoint::id, TextKind>("id"));
QUOR_COMMAND_FIELDS(GetNodeIdentifier, required<&R::GetNodeIdentifier::id, TextKind>("id"));
QUOR_COMMAND_FIELDS(FindByType, required<&R::FindByType::node_type, TextKind>("nodeType"));
QUOR_COMMAND_FIELDS(QueryNodesByFile, required<&R::QueryNodesByFile::file, TextKind>("file"));
QUOR_COMMAND_FIELDS(CountNodesByType,
    optional<&R::CountNodesByType::types, TextListKind>("types"));
QUOR_COMMAND_FIELDS(FindByAttr, required<&R::FindByAttr::query, AttrQueryKind>("query"));
QUOR_COMMAND_FIELDS(QueryNodes, required<&R::QueryNodes::query, AttrQueryKind>("query"));

// --- edge reads ---
QUOR_COMMAND_FIELDS(GetOutgoingEdges,
    required<&R::GetOutgoingEdges::id, TextKind>("id"),
    optional<&R::GetOutgoingEdges::edge_types, TextListKind>("edgeTypes"));
QUOR_COMMAND_FIELDS(GetIncomingEdges,
    required<&R::GetIncomingEdges::id, TextKind>("id"),
    optional<&R::GetIncomingEdges::edge_types, TextListKind>("edgeTypes"));
QUOR_COMMAND_FIELDS(FindDependentFiles,
    required<&R::FindDependentFiles::id, TextKind>("id"),
    optional<&R::FindDependentFiles::edge_types, TextListKind>("edgeTypes"));
// The edge types are required here, while the other edge reads that take them have them optional:
// leaving the key out is an error rather than a request without a filter.
QUOR_COMMAND_FIELDS(Neighbors,
    required<&R::Neighbors::id, TextKind>("id"),
    required<&R::Neighbors::edge_types, TextListKind>("edgeTypes"));
QUOR_COMMAND_FIELDS(GetEdgesByType,
    required<&R::GetEdgesByType::edge_type, TextKind>("edgeType"),
    optional<&R::GetEdgesByType::src_filter, TextListKind>("srcFilter"),
    optional<&R::GetEdgesByType::limit, UsizeKind>("limit"));
QUOR_COMMAND_FIELDS(CountEdgesByType,
    optional<&R::CountEdgesByType::edge_types, TextListKind>("edgeTypes"));
// `limit` is read as `U32Kind`, whereas getEdgesByType reads its own as `UsizeKind`; the two rows
// are not interchangeable.
QUOR_COMMAND_FIELDS(QueryEdges,
    required<&R::QueryEdges::id, TextKind>("id"),
    required<&R::QueryEdges::direction, TextKind>("direction"),
    optional<&R::QueryEdges::edge_types, TextListKind>("edgeTypes"),
    optional<&R::QueryEdges::limit, U32Kind>("limit"));

// --- traversals ---
QUOR_COMMAND_FIELDS(Bfs,
    required<&R::Bfs::start_ids, TextListKind>("startIds"),
    required<&R::Bfs::max_depth, U32Kind>("maxDepth"),
    required<&R::Bfs::edge_types, TextListKind>("edgeTypes"));
QUOR_COMMAND_FIELDS(Dfs,
    required<&R::Dfs::start_ids, TextListKind>("startIds"),
    required<&R::Dfs::max_depth, U32Kind>("maxDepth"),
    required<&R::Dfs::edge_types, TextListKind>("edgeTypes"));
QUOR_COMMAND_FIELDS(Reachability,
    required<&R::Reachability::start_ids, TextListKind>("startIds"),
    required<&R::Reachability::max_depth, U32Kind>("maxDepth"),
    required<&R::Reachability::edge_types, TextListKind>("edgeTypes"),
    defaulted<&R::Reachability::backward, BoolKind>("backward"));
// Rows follow wire order, not required fields first. Moving "maxDepth" above the defaulted
// "edgeTypes" would look harmless but would swap the integer keys of the two fields.
QUOR_COMMAND_FIELDS(Subgraph,
    required<&R::Subgraph::entries, TextListKind>("entries"),
    required<&R::Subgraph::direction, TextKind>("direction"),
    defaulted<&R::Subgraph::edge_types, TextListKind>("edgeTypes"),
    required<&R::Subgraph::max_depth, U32Kind>("maxDepth"));

// --- Datalog, derive and Cypher ---
QUOR_COMMAND_FIELDS(CheckGuarantee,
    required<&R::CheckGuarantee::rule_source, TextKind>("ruleSource"),
    defaulted<&R::CheckGuarantee::explain, BoolKind>("explain"));
QUOR_COMMAND_FIELDS(DatalogLoadRules,
    required<&R::DatalogLoadRules::source, TextKind>("source"));
QUOR_COMMAND_FIELDS(DatalogQuery,
    required<&R::DatalogQuery::query, TextKind>("query"),
    defaulted<&R::DatalogQuery::explain, BoolKind>("explain"));
QUOR_COMMAND_FIELDS(ExecuteDatalog,
    required<&R::ExecuteDatalog::source, TextKind>("source"),
    defaulted<&R::ExecuteDatalog::explain, BoolKind>("explain"));
QUOR_COMMAND_FIELDS(MaterializeDatalog,
    required<&R::MaterializeDatalog::source, TextKind>("source"));
QUOR_COMMAND_FIELDS(ExplainDatalogFact,
    required<&R::ExplainDatalogFact::source, TextKind>("source"),
    required<&R::ExplainDatalogFact::predicate, TextKind>("predicate"),
    required<&R::ExplainDatalogFact::key, TextListKind>("key"));
QUOR_COMMAND_FIELDS(ExplainDatalogGap,
    required<&R::ExplainDatalogGap::source, TextKind>("source"),
    required<&R::ExplainDatalogGap::predicate, TextKind>("predicate"),
    required<&R::ExplainDatalogGap::key, TextListKind>("key"));
QUOR_COMMAND_FIELDS(SimDatalog,
    required<&R::SimDatalog::source, TextKind>("source"),
    required<&R::SimDatalog::predicate, TextKind>("predicate"),
    defaulted<&R::SimDatalog::nodes, ListKind<WireSimNodeKind>>("nodes"),
    defaulted<&R::SimDatalog::edges, ListKind<WireSimEdgeKind>>("edges"));
QUOR_COMMAND_FIELDS(CypherQuery,
    required<&R::CypherQuery::query, TextKind>("query"),
    defaulted<&R::CypherQuery::explain, BoolKind>("explain"));

// --- snapshots ---
QUOR_COMMAND_FIELDS(TagSnapshot,
    required<&R::TagSnapshot::version, U64Kind>("version"),
    required<&R::TagSnapshot::tags, TextMapKind>("tags"));
QUOR_COMMAND_FIELDS(FindSnapshot,
    required<&R::FindSnapshot::tag_key, TextKind>("tagKey"),
    required<&R::FindSnapshot::tag_value, TextKind>("tagValue"));
QUOR_COMMAND_FIELDS(ListSnapshots,
    optional<&R::ListSnapshots::filter_tag, TextKind>("filterTag"));
QUOR_COMMAND_FIELDS(DiffSnapshots,
    required<&R::DiffSnapshots::from_version, U64Kind>("fromVersion"),
    required<&R::DiffSnapshots::to_version, U64Kind>("toVersion"));

// --- administration ---
// The envelope passes the request's own "requestId" entry on (when it was
// not nil), so this field and the echoed id are one entry.
QUOR_COMMAND_FIELDS(CancelQuery,
    required<&R::CancelQuery::request_id, TextKind>("requestId"));

#undef QUOR_COMMAND_FIELDS

// True when a specialization supplies `fields`. The empty primary template makes the requirement
// fail quietly, so a command whose table was forgotten compiles as a unit command; only the count
// assert below notices it.
template <class C>
inline constexpr bool kIsRecordCommand = requires { CommandFields<C>::fields; };

// Commands whose decoded value views the request's bytes.
template <class C>
inline constexpr bool kKeepsViews = std::is_same_v<C, R::CommitBatch>;

// Positions of the two lists in the commitBatch table.
constexpr size_t kBatchNodesField = 1;
// `decode_one` passes these positions along with lists that are already decoded, so a wrong number
// would credit a list to another field. The asserts below stop the build if a row is inserted
// before either list.
constexpr size_t kBatchEdgesField = 2;
static_assert(CommandFields<R::CommitBatch>::fields[kBatchNodesField].key == "nodes");
static_assert(CommandFields<R::CommitBatch>::fields[kBatchEdgesField].key == "edges");

// Builds the command in place inside the request and fills it through a reference, entry by entry,
// returning the first error. Only the commitBatch instantiation reads `ahead`, hence the cast to
// void for the others.
template <class C>
DecodeResult<Request> decode_one(std::span<const RequestEntry> entries, const std::shared_ptr<const void>& backing,
                                 BatchRecordsAhead* ahead) {
  (void)ahead;
  if constexpr (kIsRecordCommand<C>) {
    Request request{Request::Command(std::in_place_type<C>)};
    C& command = std::get<C>(request.command);
    FieldCollector<C> collector(CommandFields<C>::fields, command);
    for (const RequestEntry& e : entries) {
      // Each entry gets a reader over its own value bytes only, so decoding one value cannot run
      // on into the next entry.
      MsgpackReader r(e.value);
      if constexpr (std::is_same_v<C, R::CommitBatch>) {
        // The entry is recognised by the address of its value, not by its key. If a map holds
        // "nodes" twice, only the first value starts at `nodes_at`; the second goes through `take`
        // and is reported as a duplicate. A null `nodes_at` means the list was not read ahead, and
        // the entry is decoded normally.
        if (ahead && ahead->nodes_at && e.value.data() == ahead->nodes_at) {
          TRY(collector.take_decoded(e.key, r, kBatchNodesField,
                                     [&](R::CommitBatch& c) { c.nodes = std::move(ahead->nodes); }));
          continue;
        }
        if (ahead && ahead->edges_at && e.value.data() == ahead->edges_at) {
          // As with the nodes, the list is moved out, so one `BatchRecordsAhead` serves a single
          // decode.
          TRY(collector.take_decoded(e.key, r, kBatchEdgesField,
                                     [&](R::CommitBatch& c) { c.edges = std::move(ahead->edges); }));
          continue;
        }
      }
      TRY(collector.take(e.key, r));
    }
    // Missing fields can be judged only now, because the entries may come in any order.
    TRY(collector.finish());
    // The share is taken once decoding has succeeded and lives as long as the command, which keeps
    // the bytes under its views valid after the caller lets go of the frame.
    if constexpr (kKeepsViews<C>) command.backing = backing;
    return request;
  } else {
    // The entries are not looked at, so extra keys on a unit command cause no error.
    return Request{Request::Command(std::in_place_type<C>)};
  }
}

// `std::get` throws if the request holds another alternative; choosing the function by
// `request.index()` rules that out.
template <class C>
nlohmann::json json_one(const Request& request) {
  if constexpr (kIsRecordCommand<C>) {
    return record_json<C>(std::get<C>(request.command), CommandFields<C>::fields);
  } else {
    return nlohmann::json::object();
  }
}

using DecodeFn = DecodeResult<Request> (*)(std::span<const RequestEntry>, const std::shared_ptr<const void>&,
                                           BatchRecordsAhead*);
using JsonFn = nlohmann::json (*)(const Request&);

template <size_t... I>
constexpr std::array<DecodeFn, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_one<std::variant_alternative_t<I, Request::CommandVariant>>...};
}

template <size_t... I>
constexpr std::array<bool, sizeof...(I)> make_keeps_views(std::index_sequence<I...>) {
  return {kKeepsViews<std::variant_alternative_t<I, Request::CommandVariant>>...};
}

template <size_t... I>
constexpr std::array<JsonFn, sizeof...(I)> make_json(std::index_sequence<I...>) {
  return {&json_one<std::variant_alternative_t<I, Request::CommandVariant>>...};
}

constexpr auto kDecoders = make_decoders(std::make_index_sequence<kCommandCount>{});
constexpr auto kJson = make_json(std::make_index_sequence<kCommandCount>{});
constexpr auto kKeepsViewsByIndex = make_keeps_views(std::make_index_sequence<kCommandCount>{});

// The fold visits each alternative and records the index of the one that is `CommitBatch`. Without
// a match the result would stay 0, which looks like a valid number, so the assert below checks it
// against the command's wire name.
template <size_t... I>
constexpr size_t commit_batch_position(std::index_sequence<I...>) {
  size_t found = 0;
  ((std::is_same_v<std::variant_alternative_t<I, Request::CommandVariant>, R::CommitBatch> ? (found = I) : 0), ...);
  return found;
}
constexpr size_t kCommitBatchNumber = commit_batch_position(std::make_index_sequence<kCommandCount>{});
static_assert(kCommandNames[kCommitBatchNumber] == "commitBatch");

// 47 commands carry fields; the other nineteen are unit commands.
template <size_t... I>
constexpr size_t count_record_commands(std::index_sequence<I...>) {
  return (size_t{kIsRecordCommand<std::variant_alternative_t<I, Request::CommandVariant>>} + ...);
}
// Adding a command with fields means raising this number; adding a unit command leaves it alone.
// With 47 tables and nineteen unit commands the variant has 66 alternatives.
static_assert(count_record_commands(std::make_index_sequence<kCommandCount>{}) == 47);

}  // namespace

// The index is not checked here; it must be below `kCommandCount`.
bool command_keeps_views(size_t index) { return kKeepsViewsByIndex[index]; }

DecodeResult<Request> decode_command(size_t index, std::span<const RequestEntry> entries,
                                     const std::shared_ptr<const void>& backing, BatchRecordsAhead* ahead) {
  // The array access has no bounds check, so the caller must have resolved the command name to a
  // valid number first.
  return kDecoders[index](entries, backing, ahead);
}

size_t commit_batch_number() { return kCommitBatchNumber; }

nlohmann::json command_json(const Request& request) {
  // Both inner lists are pairs that start with a string, which is what makes nlohmann::json build
  // an object here instead of an array of arrays.
  return nlohmann::json{{"cmd", std::string(request.wire_name())},
                        {"fields", kJson[request.index()](request)}};
}

}  // namespace quor::protocol
