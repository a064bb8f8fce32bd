// Request: the 66 commands of the socket protocol as decoded values.
//
// Each command is a nested struct named after its wire name with the first
// letter upper-cased (`getNode` is Request::GetNode). The variant's index is
// the command's number, the position in kCommandNames. Record commands hold
// their fields in wire order; an optional field is an empty std::optional
// when it was missing or nil, and a defaulted field holds its default when it
// was missing. Plain values, copyable and movable; the one exception is
// CommitBatch, whose node and edge texts view bytes that it shares ownership
// of (see there).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/request_attr_query.h"
#include "protocol/wire_records.h"

namespace quor::protocol {

inline constexpr size_t kCommandCount = 66;

// Wire names in command order; the index is the command's number.
inline constexpr std::array<std::string_view, kCommandCount> kCommandNames = {
    "hello", "createDatabase", "openDatabase", "closeDatabase", "dropDatabase",
    "listDatabases", "currentDatabase", "addNodes", "addEdges", "deleteNode",
    "deleteEdge", "getNode", "nodeExists", "findByType", "findByAttr",
    "neighbors", "bfs", "reachability", "dfs", "getOutgoingEdges",
    "getIncomingEdges", "getEdgesByType", "nodeCount", "edgeCount", "countNodesByType",
    "countEdgesByType", "flush", "beginBulkLoad", "endBulkLoad", "compact",
    "clear", "ping", "shutdown", "getStats", "getAllEdges",
    "queryNodes", "queryNodesByFile", "checkGuarantee", "datalogLoadRules", "datalogClearRules",
    "datalogQuery", "executeDatalog", "materializeDatalog", "explainDatalogFact", "simDatalog",
    "explainDatalogGap", "cypherQuery", "isEndpoint", "getNodeIdentifier", "updateNodeVersion",
    "declareFields", "commitBatch", "rebuildIndexes", "deleteEdgesByTypeAndSource",
    "deleteNodesByTypeAndSource", "beginBatch", "abortBatch", "tagSnapshot", "findSnapshot",
    "listSnapshots", "diffSnapshots", "queryEdges", "findDependentFiles", "cancelQuery",
    "whoAreYou", "subgraph",
};

// The command number of a wire name (exact, case-sensitive), or none.
std::optional<size_t> command_index(std::string_view wire_name);

// The internal name of a command for logs and metrics: the wire name with its
// first letter upper-cased ("GetNode"). `index` must be below kCommandCount.
std::string command_internal_name(size_t index);

using TextList = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

struct Request {
  // --- session and databases ---
  struct Hello {
    std::optional<uint32_t> protocol_version;
    std::optional<std::string> client_id;
    bool operator==(const Hello&) const = default;
  };
  struct CreateDatabase {
    std::string name;
    bool ephemeral = false;
    bool operator==(const CreateDatabase&) const = default;
  };
  struct OpenDatabase {
    std::string name;
    std::string mode = "rw";
    bool operator==(const OpenDatabase&) const = default;
  };
  struct CloseDatabase { bool operator==(const CloseDatabase&) const = default; };
  struct DropDatabase {
    std::string name;
    bool operator==(const DropDatabase&) const = default;
  };
  struct ListDatabases { bool operator==(const ListDatabases&) const = default; };
  struct CurrentDatabase { bool operator==(const CurrentDatabase&) const = default; };

  // --- mutations ---
  struct AddNodes {
    std::vector<WireNode> nodes;
    bool operator==(const AddNodes&) const = default;
  };
  struct AddEdges {
    std::vector<WireEdge> edges;
    bool skip_validation = false;
    bool operator==(const AddEdges&) const = default;
  };
  struct DeleteNode {
    std::string id;
    bool operator==(const DeleteNode&) const = default;
  };
  struct DeleteEdge {
    std::string src;
    std::string dst;
    std::string edge_type;
    bool operator==(const DeleteEdge&) const = default;
  };

  // --- node reads ---
  struct GetNode {
    std::string id;
    bool operator==(const GetNode&) const = default;
  };
  struct NodeExists {
    std::string id;
    bool operator==(const NodeExists&) const = default;
  };
  struct FindByType {
    std::string node_type;
    bool operator==(const FindByType&) const = default;
  };
  struct FindByAttr {
    WireAttrQuery query;
    bool operator==(const FindByAttr&) const = default;
  };

  // --- edges and traversals ---
  struct Neighbors {
    std::string id;
    TextList edge_types;
    bool operator==(const Neighbors&) const = default;
  };
  struct Bfs {
    TextList start_ids;
    uint32_t max_depth = 0;
    TextList edge_types;
    bool operator==(const Bfs&) const = default;
  };
  struct Reachability {
    TextList start_ids;
    uint32_t max_depth = 0;
    TextList edge_types;
    bool backward = false;
    bool operator==(const Reachability&) const = default;
  };
  struct Dfs {
    TextList start_ids;
    uint32_t max_depth = 0;
    TextList edge_types;
    bool operator==(const Dfs&) const = default;
  };
  struct GetOutgoingEdges {
    std::string id;
    std::optional<TextList> edge_types;
    bool operator==(const GetOutgoingEdges&) const = default;
  };
  struct GetIncomingEdges {
    std::string id;
    std::optional<TextList> edge_types;
    bool operator==(const GetIncomingEdges&) const = default;
  };
  struct GetEdgesByType {
    std::string edge_type;
    std::optional<TextList> src_filter;
    std::optional<uint64_t> limit;
    bool operator==(const GetEdgesByType&) const = default;
  };
  struct NodeCount { bool operator==(const NodeCount&) const = default; };
  struct EdgeCount { bool operator==(const EdgeCount&) const = default; };
  struct CountNodesByType {
    std::optional<TextList> types;
    bool operator==(const CountNodesByType&) const = default;
  };
  struct CountEdgesByType {
    std::optional<TextList> edge_types;
    bool operator==(const CountEdgesByType&) const = default;
  };

  // --- control ---
  struct Flush { bool operator==(const Flush&) const = default; };
  struct BeginBulkLoad { bool operator==(const BeginBulkLoad&) const = default; };
  struct EndBulkLoad { bool operator==(const EndBulkLoad&) const = default; };
  struct Compact { bool operator==(const Compact&) const = default; };
  struct Clear { bool operator==(const Clear&) const = default; };
  struct Ping { bool operator==(const Ping&) const = default; };
  struct Shutdown { bool operator==(const Shutdown&) const = default; };
  struct GetStats { bool operator==(const GetStats&) const = default; };
  struct GetAllEdges { bool operator==(const GetAllEdges&) const = default; };

  struct QueryNodes {
    WireAttrQuery query;
    bool operator==(const QueryNodes&) const = default;
  };
  struct QueryNodesByFile {
    std::string file;
    bool operator==(const QueryNodesByFile&) const = default;
  };

  // --- Datalog, derive and Cypher ---
  struct CheckGuarantee {
    std::string rule_source;
    bool explain = false;
    bool operator==(const CheckGuarantee&) const = default;
  };
  struct DatalogLoadRules {
    std::string source;
    bool operator==(const DatalogLoadRules&) const = default;
  };
  struct DatalogClearRules { bool operator==(const DatalogClearRules&) const = default; };
  struct DatalogQuery {
    std::string query;
    bool explain = false;
    bool operator==(const DatalogQuery&) const = default;
  };
  struct ExecuteDatalog {
    std::string source;
    bool explain = false;
    bool operator==(const ExecuteDatalog&) const = default;
  };
  struct MaterializeDatalog {
    std::string source;
    bool operator==(const MaterializeDatalog&) const = default;
  };
  struct ExplainDatalogFact {
    std::string source;
    std::string predicate;
    TextList key;
    bool operator==(const ExplainDatalogFact&) const = default;
  };
  struct SimDatalog {
    std::string source;
    std::string predicate;
    std::vector<WireSimNode> nodes;
    std::vector<WireSimEdge> edges;
    bool operator==(const SimDatalog&) const = default;
  };
  struct ExplainDatalogGap {
    std::string source;
    std::string predicate;
    TextList key;
    bool operator==(const ExplainDatalogGap&) const = default;
  };
  struct CypherQuery {
    std::string query;
    bool explain = false;
    bool operator==(const CypherQuery&) const = default;
  };

  // --- node identity and fields ---
  struct IsEndpoint {
    std::string id;
    bool operator==(const IsEndpoint&) const = default;
  };
  struct GetNodeIdentifier {
    std::string id;
    bool operator==(const GetNodeIdentifier&) const = default;
  };
  struct UpdateNodeVersion {
    std::string id;
    std::string version;
    bool operator==(const UpdateNodeVersion&) const = default;
  };
  struct DeclareFields {
    std::vector<WireFieldDecl> fields;
    bool operator==(const DeclareFields&) const = default;
  };

  // --- batches ---
  // The records of a batch are the bulk of the largest requests, so they are
  // decoded as views: `backing` keeps alive the bytes they view (the request
  // frame, or records given to hold_records), and copies of the command
  // share it. Owned strings are made where the records are kept.
  struct CommitBatch {
    TextList changed_files;
    std::vector<WireNodeView> nodes;
    std::vector<WireEdgeView> edges;
    std::optional<TextList> tags;
    std::optional<std::string> file_context;
    bool defer_index = false;
    TextList protected_types;
    std::shared_ptr<const void> backing;
    // What the dispatcher made of the command before its turn
    // (RequestDispatcher::prepare_ahead), taken by the commit; empty
    // otherwise. Not compared.
    std::shared_ptr<void> prepared;

    // Makes the command own `owned_nodes` and `owned_edges` and replaces
    // `nodes` and `edges` by views of them.
    void hold_records(std::vector<WireNode> owned_nodes, std::vector<WireEdge> owned_edges);
    // Compares the fields, not which bytes back the views.
    bool operator==(const CommitBatch& other) const;
  };
  struct RebuildIndexes { bool operator==(const RebuildIndexes&) const = default; };
  struct DeleteEdgesByTypeAndSource {
    std::string edge_type;
    std::string source_tag;
    bool operator==(const DeleteEdgesByTypeAndSource&) const = default;
  };
  struct DeleteNodesByTypeAndSource {
    std::string node_type;
    std::string source_tag;
    bool operator==(const DeleteNodesByTypeAndSource&) const = default;
  };
  struct BeginBatch { bool operator==(const BeginBatch&) const = default; };
  struct AbortBatch { bool operator==(const AbortBatch&) const = default; };

  // --- snapshots ---
  struct TagSnapshot {
    uint64_t version = 0;
    TextMap tags;
    bool operator==(const TagSnapshot&) const = default;
  };
  struct FindSnapshot {
    std::string tag_key;
    std::string tag_value;
    bool operator==(const FindSnapshot&) const = default;
  };
  struct ListSnapshots {
    std::optional<std::string> filter_tag;
    bool operator==(const ListSnapshots&) const = default;
  };
  struct DiffSnapshots {
    uint64_t from_version = 0;
    uint64_t to_version = 0;
    bool operator==(const DiffSnapshots&) const = default;
  };

  struct QueryEdges {
    std::string id;
    std::string direction;
    std::optional<TextList> edge_types;
    std::optional<uint32_t> limit;
    bool operator==(const QueryEdges&) const = default;
  };
  struct FindDependentFiles {
    std::string id;
    std::optional<TextList> edge_types;
    bool operator==(const FindDependentFiles&) const = default;
  };
  struct CancelQuery {
    std::string request_id;  // the id of the request to cancel
    bool operator==(const CancelQuery&) const = default;
  };
  struct WhoAreYou { bool operator==(const WhoAreYou&) const = default; };
  struct Subgraph {
    TextList entries;
    std::string direction;
    TextList edge_types;
    uint32_t max_depth = 0;
    bool operator==(const Subgraph&) const = default;
  };

  // In command order: the alternative's index is the command's number.
  using CommandVariant = std::variant<
      Hello, CreateDatabase, OpenDatabase, CloseDatabase, DropDatabase, ListDatabases,
      CurrentDatabase, AddNodes, AddEdges, DeleteNode, DeleteEdge, GetNode, NodeExists,
      FindByType, FindByAttr, Neighbors, Bfs, Reachability, Dfs, GetOutgoingEdges,
      GetIncomingEdges, GetEdgesByType, NodeCount, EdgeCount, CountNodesByType,
      CountEdgesByType, Flush, BeginBulkLoad, EndBulkLoad, Compact, Clear, Ping, Shutdown,
      GetStats, GetAllEdges, QueryNodes, QueryNodesByFile, CheckGuarantee, DatalogLoadRules,
      DatalogClearRules, DatalogQuery, ExecuteDatalog, MaterializeDatalog, ExplainDatalogFact,
      SimDatalog, ExplainDatalogGap, CypherQuery, IsEndpoint, GetNodeIdentifier,
      UpdateNodeVersion, DeclareFields, CommitBatch, RebuildIndexes, DeleteEdgesByTypeAndSource,
      DeleteNodesByTypeAndSource, BeginBatch, AbortBatch, TagSnapshot, FindSnapshot,
      ListSnapshots, DiffSnapshots, QueryEdges, FindDependentFiles, CancelQuery, WhoAreYou,
      Subgraph>;

  // The decoded command. A class of its own rather than the bare variant so
  // that copying, moving, destroying and comparing it are compiled once, in
  // command.cc: with 66 alternatives each of those costs seconds of compile
  // time in every file that would otherwise instantiate them. It is used as
  // the variant itself (std::visit, std::get, index()).
  struct Command : CommandVariant {
    using CommandVariant::CommandVariant;
    Command();
    Command(const Command& other);
    Command(Command&& other) noexcept;
    Command& operator=(const Command& other);
    Command& operator=(Command&& other) noexcept;
    ~Command();
    bool operator==(const Command& other) const;
  };

  Command command;

  size_t index() const { return command.index(); }
  std::string_view wire_name() const { return kCommandNames[command.index()]; }
  std::string internal_name() const { return command_internal_name(command.index()); }

  bool operator==(const Request&) const = default;
};

static_assert(std::variant_size_v<Request::CommandVariant> == kCommandCount);

}  // namespace quor::protocol
