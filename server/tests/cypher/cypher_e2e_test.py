"""cypherQuery through the real quor-server: a committed fixture graph of two
modules, their functions and a class, queried over the Unix socket with an
independent MessagePack client. Checks columns, rows in order, the kinds of
the cells as they arrive (integers, floats, nulls, node maps), error texts and
the no-database refusal."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from qclient import Server, commit, edge, node, run_main  # noqa: E402


def seed(c):
    nodes = [
        node(1, "MODULE", name="app", file="src/app.py", exported=True, metadata='{"size": 10, "lang": "py"}'),
        node(2, "MODULE", name="lib", file="src/lib.py", metadata='{"size": 30}'),
        node(3, "FUNCTION", name="run", file="src/app.py", metadata='{"size": 5, "line": 3}'),
        node(4, "FUNCTION", name="helper", file="src/lib.py", metadata='{"size": 7, "args": [1, 2]}'),
        node(5, "FUNCTION", name="main", file="src/app.py"),
        node(6, "CLASS", name="Thing", file="src/lib.py", metadata='{"size": 2.5}'),
    ]
    edges = [edge(1, 3, "CONTAINS"), edge(1, 5, "CONTAINS"), edge(2, 4, "CONTAINS"), edge(2, 6, "CONTAINS"),
             edge(1, 2, "IMPORTS"), edge(3, 4, "CALLS"), edge(4, 3, "CALLS"), edge(5, 3, "CALLS")]
    commit(c, ["src/app.py", "src/lib.py"], nodes, edges)


def query(c, text):
    reply = c.request("cypherQuery", query=text)
    if "error" in reply:
        return reply
    assert reply["rowCount"] == len(reply["rows"]), reply
    return reply


def rows(c, text):
    reply = query(c, text)
    assert "rows" in reply, (text, reply)
    return reply["rows"]


def sorted_rows(c, text):
    return sorted(rows(c, text), key=repr)


def check_results(c):
    reply = query(c, "MATCH (n:FUNCTION) RETURN n.name AS name, n.size ORDER BY n.size DESC")
    assert reply["columns"] == ["name", "n.size"], reply
    assert reply["rows"] == [["main", None], ["helper", 7], ["run", 5]], reply

    # Node objects: decimal ids, keys in ascending byte order, no metadata.
    (cell,) = rows(c, "MATCH (n:MODULE {name: 'app'}) RETURN n")[0]
    assert list(cell.keys())[:3] == ["exported", "file", "id"], cell
    assert (cell["id"], cell["name"], cell["type"], cell["file"], cell["exported"]) == \
        ("1", "app", "MODULE", "src/app.py", True), cell
    assert "metadata" not in cell and list(cell.keys()) == sorted(cell.keys()), cell

    # A relationship variable is the edge as a node record.
    rel = rows(c, "MATCH (a {name: 'run'})-[r:CALLS]->(b) RETURN r, b.name")
    assert rel == [[{"exported": False, "file": "", "id": "0", "name": "CALLS", "type": "CALLS"}, "helper"]], rel

    assert sorted_rows(c, "MATCH (f:FUNCTION)<-[:CONTAINS]-(m:MODULE) RETURN f.name, m.name") == \
        [["helper", "lib"], ["main", "app"], ["run", "app"]]
    assert sorted_rows(c, "MATCH (a:FUNCTION)-[:CALLS]->(b)-[:CALLS]->(a) RETURN a.name, b.name") == \
        [["helper", "run"], ["run", "helper"]]
    assert sorted_rows(c, "MATCH (m {name: 'app'})-[*1..3]->(x) RETURN x.name") == \
        [["Thing"], ["helper"], ["lib"], ["main"], ["run"]]
    assert rows(c, "MATCH (m {name: 'app'})-[*0..0]->(x) RETURN x.name") == [["app"]]
    assert rows(c, "MATCH (n:FUNCTION :MODULE) RETURN n") == []
    assert rows(c, "MATCH (n {name: 'helper'}) RETURN n.args, n.missing, n.line IS NULL") == [["[1,2]", None, True]]

    # Aggregation: integer and float cells arrive with their own kinds.
    agg = query(c, "MATCH (n) RETURN n.type AS t, count(*) AS c, sum(n.size), avg(n.size) ORDER BY c DESC, t")
    assert agg["columns"] == ["t", "c", "SUM(n.size)", "AVG(n.size)"], agg
    assert agg["rows"] == [["FUNCTION", 3, 12, 6.0], ["MODULE", 2, 40, 20.0], ["CLASS", 1, 2.5, 2.5]], agg
    assert isinstance(agg["rows"][0][3], float) and isinstance(agg["rows"][0][2], int), agg
    assert rows(c, "MATCH (n:NOTHING) RETURN count(*), min(n.size)") == [[0, None]]
    assert rows(c, "MATCH (n:MODULE) RETURN 1, -40, 'x'") == [[1, -40, "x"], [1, -40, "x"]]
    assert rows(c, "MATCH (n) RETURN n LIMIT 0") == []


def check_errors(c):
    errors = {
        "MATCH n RETURN n": "Parse error: Parse error at 6: expected '('",
        "MATCH (a)-[*3..2]->(b) RETURN a": "Parse error: Parse error at 11: invalid hop range: minimum 3 exceeds maximum 2",
        "MATCH ()-->() RETURN *": "Plan error: RETURN * requires at least one named variable in the MATCH pattern",
        "MATCH (n) RETURN toLower(n.name)": "Plan error: Unsupported function 'TOLOWER' in RETURN (supported: COUNT, "
                                            "SUM, AVG, MIN, MAX); scalar functions are not implemented",
        "MATCH (n) RETURN sum(n.name)": "Execution error: SUM requires a numeric argument, got String",
    }
    for text, message in errors.items():
        assert c.request("cypherQuery", query=text) == {"error": message}, text
    # The connection stays usable after errors, and the explain flag changes nothing.
    assert rows(c, "MATCH (n:CLASS) RETURN n.name") == [["Thing"]]
    assert c.request("cypherQuery", query="MATCH (n:CLASS) RETURN n.name", explain=True)["rows"] == [["Thing"]]


def check_no_database(c):
    assert c.request("closeDatabase").get("ok") is True
    assert c.request("cypherQuery", query="MATCH (n) RETURN n") == {
        "error": "No database selected. Use openDatabase first.", "code": "NO_DATABASE_SELECTED"}


def main(binary):
    server = Server(binary)
    try:
        server.start()
        c = server.client()
        seed(c)
        check_results(c)
        check_errors(c)
        check_no_database(c)
        c.close()
    finally:
        server.cleanup()


if __name__ == "__main__":
    run_main(main)
