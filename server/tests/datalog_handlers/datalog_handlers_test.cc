/*
 * Drives the Datalog request handlers directly, with no server around them, and compares their
 * replies as plain text. The fixture owns a fake graph store and a cancel flag, and its execute,
 * query and guarantee helpers pass both, with a limit policy, to the handler under test. The reply
 * then goes through results_of, violations_of, error_of or explained_bindings, which turn it into
 * a list of strings, so a reply of the wrong kind shows up as a readable mismatch. The last tests
 * skip the handlers and feed hand-built records to the functions that convert engine results into
 * protocol replies.
 */
#include "datalog_handlers/datalog_handlers.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../datalog/fixture_graph.h"
#include "datalog_handlers/datalog_replies.h"

namespace quor::datalog_handlers {
namespace {

using datalog::testing::build_code_fixture;
using datalog::testing::FakeGraphStore;
using protocol::Request;
using protocol::Response;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Expected = std::vector<std::string>;

// Full texts of the limit errors, without the "error: " that the helpers put in front. The numbers
// in parentheses are the default max_results and max_depth that
// LimitsAreBuiltWithTheRequestDefaults checks, so a changed default has to be changed here too.
constexpr const char* kTimeout = "Query execution timeout (deadline exceeded)";
constexpr const char* kCancelled = "Query cancelled by client";
constexpr const char* kResultLimit = "Query exceeded intermediate result limit (100000)";
constexpr const char* kDepthLimit = "Query exceeded maximum recursion depth (64)";

// Every node paired with every node: above the intermediate result limit on a
// store of 317 nodes (100489 pairs).
constexpr const char* kCrossJoin = "all(A, B) :- node(A, _), node(B, _).";
// The smallest store that goes over the limit: 316 nodes would give 99856 pairs, still below
// 100000.
constexpr uint64_t kCrossJoinNodes = 317;
// The first body literal is reach itself, so evaluating the rule asks for reach again before an
// edge can narrow anything. There is no other clause to end the descent, which makes the depth
// limit the expected outcome.
constexpr const char* kLeftRecursion = R"(reach(X, Y) :- reach(X, Z), edge(Z, Y, "CALLS").)";

// Renders a row as "name=value" pairs joined by spaces, in the iteration order of the bindings.
// That order is by variable name and not by place in the query: a query mentioning X, N and L
// gives "L=12 N=main X=2". A row without variables renders as the empty string, which still counts
// as one row.
std::string render(const protocol::Bindings& row) {
  std::string out;
  for (const auto& [name, value] : row) {
    if (!out.empty()) out += ' ';
    out += name + "=" + value;
  }
  return out;
}

// Sorting makes the comparison independent of the order in which rows are derived. The order is
// that of texts, so "X=17" comes before "X=8", and expected lists have to be written that way.
// Duplicates are kept and would fail a test.
Expected render_sorted(const std::vector<protocol::DatalogResult>& rows) {
  Expected out;
  for (const auto& r : rows) out.push_back(render(r.bindings));
  std::sort(out.begin(), out.end());
  return out;
}

// The rows of a results reply, sorted; any other reply renders as its kind.
Expected results_of(const Response& reply) {
  // get_if yields null for another alternative of the reply variant, so the checks fall through
  // from results to error to the bare index of the alternative.
  if (const auto* r = std::get_if<protocol::DatalogResults>(&reply)) return render_sorted(r->results);
  if (const auto* e = std::get_if<protocol::Error>(&reply)) return {"error: " + e->error};
  return {"unexpected reply #" + std::to_string(reply.index())};
}

// Counterpart of results_of for checkGuarantee, whose rows arrive in a reply type of their own. A
// plain results reply would therefore render as unexpected here, even with the right rows in it.
Expected violations_of(const Response& reply) {
  if (const auto* r = std::get_if<protocol::Violations>(&reply)) return render_sorted(r->violations);
  if (const auto* e = std::get_if<protocol::Error>(&reply)) return {"error: " + e->error};
  return {"unexpected reply #" + std::to_string(reply.index())};
}

// Gives exactly one string in either case. Rows where an error was due become a "not an error
// reply" text, so an evaluation that was cut short cannot pass for an empty answer.
Expected error_of(const Response& reply) {
  if (const auto* e = std::get_if<protocol::Error>(&reply)) return {"error: " + e->error};
  return {"not an error reply #" + std::to_string(reply.index())};
}

// Returns a reference into the reply, so the reply must outlive its use. For another kind of reply
// it records a failure and hands out a static empty record, which lets the caller go on without a
// null check.
const protocol::ExplainedResults& explained(const Response& reply) {
  static const protocol::ExplainedResults kNone;
  const auto* r = std::get_if<protocol::ExplainedResults>(&reply);
  EXPECT_NE(r, nullptr) << "reply #" << reply.index();
  return r ? *r : kNone;
}

// Explained rows come as bare bindings without a result wrapper, so they are rendered here one by
// one. Sorting as in render_sorted allows a direct comparison with results_of for the same query.
Expected explained_bindings(const Response& reply) {
  Expected out;
  for (const auto& row : explained(reply).bindings) out.push_back(render(row));
  std::sort(out.begin(), out.end());
  return out;
}

// The framework builds a new fixture object for each test, so a raised cancel flag, filler nodes
// or an injected read failure in one test do not reach the next.
class DatalogHandlersTest : public ::testing::Test {
 protected:
  // Fills the store with the small code graph behind the expected ids below, such as function 2
  // named main, which calls function 3 named helper, which calls itself.
  void SetUp() override { build_code_fixture(store_); }

  // The default policy gives the request defaults, among them a deadline 30 seconds ahead. Tests
  // pass a policy of their own only to force a timeout.
  Response execute(const std::string& source, bool explain = false, const LimitPolicy& policy = {}) {
    return handle_execute_datalog(store_, Request::ExecuteDatalog{source, explain}, cancel_, policy);
  }
  Response query(const std::string& text, bool explain = false, const LimitPolicy& policy = {}) {
    return handle_datalog_query(store_, Request::DatalogQuery{text, explain}, cancel_, policy);
  }
  Response guarantee(const std::string& rules, bool explain = false, const LimitPolicy& policy = {}) {
    return handle_check_guarantee(store_, Request::CheckGuarantee{rules, explain}, cancel_, policy);
  }

  FakeGraphStore store_;
  // A shared handle: the handlers receive the same flag that a test raises through
  // cancel_->store(true).
  runtime::CancelFlag cancel_ = runtime::make_cancel_flag();
};

// --- executeDatalog ----------------------------------------------------------

TEST_F(DatalogHandlersTest, ExecuteDatalogAnswersTheFirstRuleHead) {
  struct Case {
    const char* name;
    const char* source;
    Expected rows;
  };
  // The head of the first clause is the question and the other clauses only help to answer it. A
  // constant in that head gives no column: calls(2, B) yields rows with B alone. For the same
  // reason the fact color(red) yields one empty row, a yes without variables, and color(blue) is
  // not asked at all. A text that is no program is answered as a bare query, and one that matches
  // nothing gives zero rows and no error.
  const Case cases[] = {
      {"first head uses a later rule", R"(calls_helper(X) :- calls(X, 3). calls(A, B) :- edge(A, B, "CALLS").)",
       {"X=2", "X=3"}},
      {"second rule derives from the first, never the query",
       R"(calls(A, B) :- edge(A, B, "CALLS"). self(A) :- calls(A, A).)", {"A=2 B=3", "A=3 B=3"}},
      {"first head with a constant filters", R"(calls(2, B) :- edge(A, B, "CALLS"), attr(A, name, main).)",
       {"B=3"}},
      {"a fact as first clause", "color(red). color(blue).", {""}},
      {"bare query", R"(node(X, "CLASS"))", {"X=4"}},
      {"bare query of several literals", R"(node(X, "FUNCTION"), edge(X, Y, "CALLS"))", {"X=2 Y=3", "X=3 Y=3"}},
      {"bare query without answers", R"(node(X, "NOTHING"))", {}},
      {"values as texts", R"(node(X, "FUNCTION"), attr(X, name, N), attr(X, lines, L))",
       {"L=12 N=main X=2", "L=5 N=helper X=3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(results_of(execute(c.source)), c.rows) << c.name;
}

TEST_F(DatalogHandlersTest, ExecuteDatalogReportsTheQueryParserError) {
  struct Case {
    const char* source;
    const char* error;
  };
  // None of these sources gives a rule to ask about, so each is read as a query and the error
  // comes from that attempt. The last one lacks only the final period of a clause, yet the message
  // points at offset 5, where ":-" starts, because a query has to end after p(X). The prefix is
  // still the general one and not that of datalogQuery.
  const Case cases[] = {
      {"", "error: Datalog parse error: Parse error at 0: expected identifier"},
      {"node(X", "error: Datalog parse error: Parse error at 6: expected ')'"},
      {"p(X) :- q(X)", "error: Datalog parse error: Parse error at 5: unexpected input after query: ':- q(X)'"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(execute(c.source)), Expected{c.error}) << c.source;
}

// --- limits, shared by the three evaluating commands -------------------------

TEST_F(DatalogHandlersTest, ResultLimitEndsEveryEvaluatingCommand) {
  // Tops the store up to the wanted total whatever the fixture holds. Starting at 100 keeps the
  // new ids above the fixture ids that the expected rows mention.
  for (uint64_t id = 100; store_.node_count().value() < kCrossJoinNodes; ++id) store_.add_node(id, "FILLER");
  // checkGuarantee evaluates violation, so the cross join is reached only through a rule for
  // violation that reads it.
  const std::string cross_goal = std::string(kCrossJoin) + " violation(X) :- all(X, _).";
  EXPECT_EQ(error_of(execute(kCrossJoin)), Expected{std::string("error: ") + kResultLimit});
  EXPECT_EQ(error_of(guarantee(cross_goal)), Expected{std::string("error: ") + kResultLimit});
  // datalogQuery takes no rules, so the cross join is spelled out as two literals without a shared
  // variable. This call also covers the limit on the explain path.
  EXPECT_EQ(error_of(query("node(A, _), node(B, _)", true)), Expected{std::string("error: ") + kResultLimit});
}

TEST_F(DatalogHandlersTest, DepthLimitEndsEveryEvaluatingCommand) {
  // The bound first argument does not help: reach(2, X) leads straight to reach(2, Z), and so on
  // down to the depth limit.
  const std::string deep_goal = std::string(kLeftRecursion) + " violation(X) :- reach(2, X).";

  EXPECT_EQ(error_of(execute(kLeftRecursion)), Expected{std::string("error: ") + kDepthLimit});
  EXPECT_EQ(error_of(execute(kLeftRecursion, true)), Expected{std::string("error: ") + kDepthLimit});
  EXPECT_EQ(error_of(guarantee(deep_goal)), Expected{std::string("error: ") + kDepthLimit});
  EXPECT_EQ(error_of(guarantee(deep_goal, true)), Expected{std::string("error: ") + kDepthLimit});
}

TEST_F(DatalogHandlersTest, ExpiredDeadlineAndRaisedCancelFlagFailInsteadOfAnsweringNothing) {
  // With zero seconds allowed the deadline is the moment the limits are built, so it has already
  // passed when evaluation starts and the test needs no waiting.
  const LimitPolicy expired{std::chrono::seconds(0)};
  const std::string program = R"(fn(X) :- node(X, "FUNCTION").)";
  const std::string literals = R"(node(X, "FUNCTION"), attr(X, name, N))";
  const std::string rules = R"(violation(X) :- node(X, "FUNCTION").)";
  // Plain and explained evaluation are both tried, since a stop that went unnoticed in either
  // would look like an empty answer. For checkGuarantee that would read as "no violations".
  for (const bool explain : {false, true}) {
    SCOPED_TRACE(explain ? "explain" : "plain");
    EXPECT_EQ(error_of(execute(program, explain, expired)), Expected{std::string("error: ") + kTimeout});
    EXPECT_EQ(error_of(execute(literals, explain, expired)), Expected{std::string("error: ") + kTimeout});
    EXPECT_EQ(error_of(query(literals, explain, expired)), Expected{std::string("error: ") + kTimeout});
    EXPECT_EQ(error_of(guarantee(rules, explain, expired)), Expected{std::string("error: ") + kTimeout});
  }
  // Raised only after the timeout checks, because nothing lowers it again and two reasons to stop
  // would then compete for the message. The calls below use the default policy, so the deadline
  // cannot be what ends them.
  cancel_->store(true);
  for (const bool explain : {false, true}) {
    SCOPED_TRACE(explain ? "explain" : "plain");
    EXPECT_EQ(error_of(execute(program, explain)), Expected{std::string("error: ") + kCancelled});
    EXPECT_EQ(error_of(execute(literals, explain)), Expected{std::string("error: ") + kCancelled});
    EXPECT_EQ(error_of(query(literals, explain)), Expected{std::string("error: ") + kCancelled});
    EXPECT_EQ(error_of(guarantee(rules, explain)), Expected{std::string("error: ") + kCancelled});
  }
}

TEST_F(DatalogHandlersTest, LimitsAreBuiltWithTheRequestDefaults) {
  // Taken before the limits are built, so the deadline must lie at least 30 seconds after it
  // however long the build takes.
  const auto before = datalog::QueryLimits::Clock::now();
  const datalog::QueryLimits limits = LimitPolicy{}.build(cancel_);
  EXPECT_EQ(limits.max_results, 100000u);
  EXPECT_EQ(limits.max_depth, 64u);
  // Compares the addresses: the limits have to share the caller's flag, as a copy would not see a
  // later cancel.
  EXPECT_EQ(limits.cancel.get(), cancel_.get());
  // Stops the test when there is no deadline, since the next line dereferences it.
  ASSERT_TRUE(limits.deadline.has_value());
  EXPECT_GE(*limits.deadline, before + std::chrono::seconds(30));
  EXPECT_FALSE(limits.deadline_passed());
  EXPECT_TRUE(LimitPolicy{std::chrono::seconds(0)}.build(cancel_).deadline_passed());
}

TEST_F(DatalogHandlersTest, StorageFailuresBecomeErrorReplies) {
  // Makes the store's lookup of edges by type fail. An edge literal with both ends free and a
  // constant type goes through that lookup, so each request below runs into the failure.
  store_.fail_operation("get_edges_by_type");
  const Expected plain = error_of(query(R"(edge(X, Y, "CALLS"))"));
  ASSERT_THAT(plain, SizeIs(1));
  // Checks that the text of the store's failure reaches the client. The replies after it are
  // compared with this one as a whole, so the commands must report the same failure in the same
  // words.
  EXPECT_THAT(plain[0], ::testing::HasSubstr("injected read failure"));
  EXPECT_EQ(error_of(execute(R"(calls(X, Y) :- edge(X, Y, "CALLS").)")), plain);
  EXPECT_EQ(error_of(execute(R"(calls(X, Y) :- edge(X, Y, "CALLS").)", true)), plain);
  EXPECT_EQ(error_of(guarantee(R"(violation(X) :- edge(X, _, "CALLS").)")), plain);
}

// --- datalogQuery ------------------------------------------------------------

TEST_F(DatalogHandlersTest, DatalogQueryUsesNoRules) {
  // Functions 2 and 3 both have an outgoing CALLS edge, 3 to itself, so the negated literal leaves
  // only 16.
  EXPECT_EQ(results_of(query(R"(node(X, "FUNCTION"), \+ edge(X, _, "CALLS"))")), Expected{"X=16"});
  EXPECT_EQ(results_of(query(R"(edge(2, Y, T))")),
            (Expected{"T=CALLS Y=3", "T=CONTAINS Y=16", "T=CONTAINS Y=7", "T=HAS_PARAMETER Y=6",
                      "T=READS_FROM Y=3"}));
  // With no rules in play, an unknown predicate simply has no rows. It is not an error.
  EXPECT_EQ(results_of(query("calls(X, Y)")), Expected{});
}

TEST_F(DatalogHandlersTest, DatalogQueryParseErrorsHaveTheirOwnPrefix) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Here a clause is never accepted. Even the final period is refused: node(X, "FUNCTION") takes
  // offsets 0 to 18, and the period at 19 is reported as unexpected input.
  const Case cases[] = {
      {"", "error: Datalog query parse error: Parse error at 0: expected identifier"},
      {R"(node(X, "FUNCTION").)",
       "error: Datalog query parse error: Parse error at 19: unexpected input after query: '.'"},
      {"p(X) :- q(X).",
       "error: Datalog query parse error: Parse error at 5: unexpected input after query: ':- q(X).'"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(query(c.text)), Expected{c.error}) << c.text;
}

// --- explain -----------------------------------------------------------------

TEST_F(DatalogHandlersTest, ExplainRepliesCarryTheSameRowsWithTheirTrace) {
  // The query and the program ask for the same calls but name their variables differently, X and Y
  // against A and B, so each explained reply is compared with the plain reply to the same text.
  const std::string text = R"(node(X, "FUNCTION"), edge(X, Y, "CALLS"))";
  const std::string program = R"(calls(A, B) :- node(A, "FUNCTION"), edge(A, B, "CALLS").)";
  struct Case {
    const char* name;
    Response plain;
    Response explain;
  };
  // The replies are stored by value in the cases, which keeps the references returned by
  // explained() valid up to the end of the test.
  const Case cases[] = {
      {"datalogQuery", query(text), query(text, true)},
      {"executeDatalog query", execute(text), execute(text, true)},
      {"executeDatalog program", execute(program), execute(program, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& e = explained(c.explain);
    EXPECT_EQ(explained_bindings(c.explain), results_of(c.plain));
    EXPECT_EQ(e.stats.total_results, results_of(c.plain).size());
    ASSERT_THAT(e.explain_steps, ::testing::Not(IsEmpty()));
    // Steps are numbered from 1 without gaps, in the order in which they are listed.
    for (size_t i = 0; i < e.explain_steps.size(); ++i) EXPECT_EQ(e.explain_steps[i].step, i + 1);
    EXPECT_EQ(e.stats.intermediate_counts.size(), e.explain_steps.size());
    // Only the presence of the key is checked, as the measured time varies from run to run.
    EXPECT_TRUE(e.profile.predicate_times.count("edge"));
    EXPECT_EQ(e.profile.rule_eval_time_us, 0u);
    EXPECT_EQ(e.profile.projection_time_us, 0u);
  }
  // The program is the third case. Its goal calls(A, B) is closed by one rule evaluation, and the
  // goal's own step comes last, after those of the rule body.
  const auto& program_trace = explained(cases[2].explain);
  EXPECT_EQ(program_trace.stats.rule_evaluations, 1u);
  EXPECT_EQ(program_trace.explain_steps.back().predicate, "calls");
  EXPECT_THAT(program_trace.explain_steps.back().args, ElementsAre("Var(\"A\")", "Var(\"B\")"));
}

TEST_F(DatalogHandlersTest, ExplainWarnsOfFullScans) {
  const Response reply = query("node(X, T), edge(X, Y, _)", true);
  // Exactly one warning is expected. Nothing binds X or T in the node literal, which forces the
  // full scan, while the edge literal already gets X from it.
  EXPECT_THAT(explained(reply).warnings, ElementsAre("Full node scan: consider binding type"));
}

// --- checkGuarantee ----------------------------------------------------------

TEST_F(DatalogHandlersTest, GuaranteeChecks) {
  struct Case {
    const char* name;
    const char* rules;
    Expected violations;
  };
  // Rows are named after X even when the violations are plain facts, because the question asked is
  // violation(X). Having no rules, or no rule for violation, counts as a kept guarantee and not as
  // an error. The lower-case nobody is a constant, so that case looks for a function of that name
  // and finds none.
  const Case cases[] = {
      {"self calls violate", R"(violation(X) :- edge(X, X, "CALLS").)", {"X=3"}},
      {"through a helper rule",
       R"(contained(X) :- incoming(X, _, "CONTAINS"). violation(X) :- node(X, "MODULE"), \+ contained(X).)",
       {"X=1", "X=17", "X=18", "X=8", "X=9"}},
      {"no violations", R"(violation(X) :- node(X, "FUNCTION"), attr(X, name, nobody).)", {}},
      {"zero rules", "", {}},
      {"rules without a violation predicate", R"(calls(A, B) :- edge(A, B, "CALLS").)", {}},
      {"violation facts", "violation(a). violation(b).", {"X=a", "X=b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(violations_of(guarantee(c.rules)), c.violations);
    // The explained run has to find the same violations, so a case is complete only when both
    // forms agree.
    EXPECT_EQ(explained_bindings(guarantee(c.rules, true)), c.violations);
  }
}

TEST_F(DatalogHandlersTest, GuaranteeParseErrors) {
  // Unlike executeDatalog, this command does not fall back to reading the text as a query. A
  // missing final period is therefore reported at the end of the text, offset 35 in the second
  // check.
  EXPECT_EQ(error_of(guarantee("violation(X) :- node(X")),
            Expected{"error: Datalog parse error: Parse error at 22: expected ')'"});
  EXPECT_EQ(error_of(guarantee(R"(violation(X) :- node(X, "FUNCTION"))", true)),
            Expected{"error: Datalog parse error: Parse error at 35: expected '.'"});
}

// --- datalogLoadRules and datalogClearRules ----------------------------------

TEST_F(DatalogHandlersTest, LoadRulesCountsClausesAndKeepsNothing) {
  const std::string program =
      R"(p(X) :- node(X, "FUNCTION"). q(X) :- p(X). r(X) :- q(X), \+ edge(X, _, "CALLS"). p(extra).)";
  // Rows for p before anything is loaded. The comparisons below show that neither loading nor
  // clearing changes them.
  const Expected before = results_of(query("p(X)"));
  const Response loaded = handle_datalog_load_rules(Request::DatalogLoadRules{program});
  ASSERT_TRUE(std::holds_alternative<protocol::Count>(loaded)) << loaded.index();
  // Clauses are counted, not predicates: p has two of them, a rule and a fact, which makes 4
  // clauses for 3 names.
  EXPECT_EQ(std::get<protocol::Count>(loaded).count, 4u);
  EXPECT_EQ(results_of(query("p(X)")), before);
  EXPECT_EQ(results_of(query("p(X)")), Expected{});
  // Loaded rules do not leak into a guarantee check either; only the rules sent with the request
  // count.
  EXPECT_EQ(violations_of(guarantee("")), Expected{});

  EXPECT_TRUE(std::holds_alternative<protocol::Ok>(handle_datalog_clear_rules(Request::DatalogClearRules{})));
  EXPECT_EQ(results_of(query("p(X)")), before);

  // A text with nothing but a comment is a valid program of zero clauses, so the reply is a count
  // of 0 and not an error.
  const Response empty = handle_datalog_load_rules(Request::DatalogLoadRules{"% only a comment\n"});
  ASSERT_TRUE(std::holds_alternative<protocol::Count>(empty));
  EXPECT_EQ(std::get<protocol::Count>(empty).count, 0u);
  EXPECT_EQ(error_of(handle_datalog_load_rules(Request::DatalogLoadRules{"p(X) :- q(X)"})),
            Expected{"error: Datalog parse error: Parse error at 12: expected '.'"});
}

// --- reply conversion ----------------------------------------------------------

TEST(DatalogReplies, ValuesBecomeTheirTexts) {
  using datalog::Value;
  // All 128 bits set, which is the largest id. Its decimal text shows a detour through a 64-bit
  // integer or a double at once.
  const common::u128 max = ~common::u128{0};
  // Texts are passed on as they are, with no quotes added and no escaping. Floats appear in short
  // form, so 2.0 becomes "2" and looks the same as the integer.
  const datalog::Rows rows = {
      {{"Id", Value::id(0)}, {"Max", Value::id(max)}},
      {{"S", Value::str("a \"quoted\" text")}, {"I", Value::integer(-42)}},
      {{"F", Value::flt(2.0)}, {"G", Value::flt(0.25)}, {"H", Value::flt(-1.5)}},
  };
  const auto results = to_datalog_results(rows);
  ASSERT_THAT(results, SizeIs(3));
  EXPECT_EQ(results[0].bindings, (protocol::Bindings{{"Id", "0"}, {"Max", "340282366920938463463374607431768211455"}}));
  EXPECT_EQ(results[1].bindings, (protocol::Bindings{{"S", "a \"quoted\" text"}, {"I", "-42"}}));
  EXPECT_EQ(results[2].bindings, (protocol::Bindings{{"F", "2"}, {"G", "0.25"}, {"H", "-1.5"}}));
  EXPECT_THAT(to_datalog_results({}), IsEmpty());
}

TEST(DatalogReplies, ExplainRecordsAreCopiedFieldByField) {
  datalog::ExplainResult in;
  in.bindings = {{{"X", "1"}}, {}};
  // Each field gets a number of its own, so two swapped fields would show up in the comparison.
  // The last two, 13 and 14, have no counterpart in the reply and must be dropped without shifting
  // the others.
  in.stats = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, {11, 12}, 13, 14};
  in.profile.total_duration_us = 15;
  in.profile.predicate_times = {{"edge", 16}, {"node", 17}};
  in.explain_steps.push_back({1, "eval_atom", "node", {"Var(\"X\")"}, 18, 19, std::nullopt});
  // The second step carries a details text and the first has none, which covers both states of the
  // optional field.
  in.explain_steps.push_back({2, "hash_join", "edge", {"Var(\"X\")", "Wildcard"}, 20, 21, "key_var=X, key_pos=0"});
  in.warnings = {"Full node scan: consider binding type"};

  const protocol::ExplainedResults out = to_explained_results(in);
  EXPECT_EQ(out.bindings, in.bindings);
  EXPECT_EQ(out.stats, (protocol::ExplainStats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, {11, 12}}));
  // The two trailing times are 0 in the reply, the same zeros that the handler test expects of
  // each explained reply.
  EXPECT_EQ(out.profile, (protocol::ExplainProfile{15, {{"edge", 16}, {"node", 17}}, 0, 0}));
  EXPECT_THAT(out.explain_steps,
              ElementsAre(protocol::ExplainStep{1, "eval_atom", "node", {"Var(\"X\")"}, 18, 19, std::nullopt},
                          protocol::ExplainStep{2, "hash_join", "edge", {"Var(\"X\")", "Wildcard"}, 20, 21,
                                                "key_var=X, key_pos=0"}));
  EXPECT_EQ(out.warnings, in.warnings);
}

}  // namespace
}  // namespace quor::datalog_handlers
