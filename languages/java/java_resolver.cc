/*
 * Turns a project's Java nodes into edges: CALLS from a call to the method or class it reaches,
 * IMPORTS_FROM from imports and their bindings, EXTENDS and IMPLEMENTS between types. Index is
 * built first and answers questions about names in the way Java scopes them, working out
 * supertypes and lineages only when asked and keeping the results. Resolver sits on top of it and
 * finds one call's target at a time, recursing when the receiver is itself a call. resolve_nodes
 * runs both over the same node list and drops repeated edges. A lookup that finds nothing, or
 * finds an ambiguity, yields kNone or an empty target, which passes through the later steps and
 * ends as no edge.
 */
#include "languages/java/java_resolver.h"

#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "languages/common/resolver_reply.h"
#include "languages/common/stream_request.h"

namespace tessary::java {
namespace {

using nlohmann::json;

using lang::meta_flag;
using lang::meta_list;
using lang::meta_text;
using lang::StreamNode;
using lang::text;

// A metadata count, or -1 when the node has none.
int64_t meta_int(const StreamNode& n, const char* key) { return lang::meta_int(n, key, -1); }

bool is_java_file(std::string_view path) { return path.ends_with(".java"); }

// Keeps empty parts, so the result has at least one element even for "", and callers may read
// parts[0] unchecked. "a." gives "a" and "".
std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    const size_t j = s.find('.', i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// "a.b.c" -> "a.b"; "" when there is no dot.
std::string drop_last(const std::string& dotted) {
  const size_t dot = dotted.rfind('.');
  return dot == std::string::npos ? std::string() : dotted.substr(0, dot);
}

// How many leading folders two paths share.
size_t shared_folders(std::string_view a, std::string_view b) {
  // Only slashes inside the common prefix count, so a folder whose name matches in part adds
  // nothing: "a/b/X.java" and "a/bc/Y.java" share "a/b" and score 1.
  size_t shared = 0;
  for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i) {
    if (a[i] == '/') ++shared;
  }
  return shared;
}

// Past this depth a lookup gives up with "not found", which bounds the recursion between
// resolve_type, simple_type and supers.
constexpr int kMaxDepth = 32;     // hierarchy walks, receiver chains
// The "no such type" index. Lookups both return it and accept it, so their calls can be nested
// without a check between them.
constexpr size_t kNone = SIZE_MAX;

// A method, constructor or field as stored under its declaring type. The type text is kept as
// written and must be resolved in the scope of that declaring type, not of the code that uses the
// member.
struct Member {
  std::string id;
  int64_t params = -1;  // methods: parameter count
  bool varargs = false;
  bool constructor = false;
  std::string type;     // fields: declared type; methods: return type
};

// One declared type. Elsewhere it is referred to by its index in Index::types_, and its supertypes
// stay plain text until Index::supers resolves them.
struct TypeInfo {
  std::string id;
  std::string node_type;
  std::string file;
  std::string class_qual;      // within the file: "Outer.Inner"
  std::string qualified;       // "pkg.Outer.Inner"
  std::string outer;           // class_qual of the enclosing class
  std::string super_class;
  std::vector<std::string> interfaces;
  std::unordered_map<std::string, std::vector<Member>> methods;
  std::unordered_map<std::string, Member> fields;
  // Resolved lazily.
  bool supers_done = false;
  // Set while the supertypes are being resolved, so that a lookup which comes back to this type
  // does not start over and recurse without end.
  bool supers_busy = false;
  // Means something only once supers_done is set: kNone before that, and also when the superclass
  // is absent or not among the nodes.
  size_t super_class_index = kNone;
  std::vector<size_t> super_interfaces;
};

// What a file's scope adds to name lookup. An entry exists only for files with a MODULE node;
// import nodes of other files are skipped.
struct FileInfo {
  std::string module_id;
  std::string package;
  std::unordered_map<std::string, std::string> single;  // simple name -> imported path
  std::vector<std::string> on_demand;                   // package or type paths of `.*`
  // A list, because static imports may bring in the same member name from several types.
  std::unordered_map<std::string, std::vector<std::string>> static_single;  // member -> type paths
  std::vector<std::string> static_on_demand;            // type paths
};

// The project's types, members and imports by name. The constructor fills types_ and the member
// maps once and they never grow afterwards, so indices, TypeInfo references and Member pointers
// handed out stay valid as long as the Index lives.
class Index {
 public:
  // Two passes: types and modules first, members and imports second, so a member finds its class
  // even when its node comes earlier in the list.
  explicit Index(const std::vector<StreamNode>& nodes) {
    for (const StreamNode& n : nodes) {
      const std::string file = text(n, "file");
      if (!is_java_file(file)) continue;
      const std::string type = text(n, "type");
      if (type == "MODULE") {
        FileInfo& f = files_[file];
        f.module_id = text(n, "id");
        f.package = meta_text(n, "package");
      } else if (type == "CLASS" || type == "INTERFACE" || type == "ENUM" || type == "RECORD") {
        TypeInfo t;
        t.id = text(n, "id");
        t.node_type = type;
        t.file = file;
        t.class_qual = meta_text(n, "className");
        t.qualified = meta_text(n, "qualifiedName");
        t.outer = meta_text(n, "outerClass");
        t.super_class = meta_text(n, "superClass");
        t.interfaces = meta_list(n, "interfaces");
        if (t.class_qual.empty()) t.class_qual = text(n, "name");
        const size_t index = types_.size();
        // emplace keeps the first type of a given file and dotted name. A later duplicate still
        // gets a place in types_, but this map does not lead to it.
        by_file_class_.emplace(file + '\n' + t.class_qual, index);
        // Local classes are left out because no other file can name them; they can still be found
        // through by_file_class_.
        if (!meta_flag(n, "local") && !t.qualified.empty()) by_qualified_[t.qualified].push_back(index);
        types_.push_back(std::move(t));
      }
    }
    for (auto& [file, info] : files_) package_files_[info.package].push_back(file);
    for (const StreamNode& n : nodes) {
      const std::string file = text(n, "file");
      if (!is_java_file(file)) continue;
      const std::string type = text(n, "type");
      // Members of anonymous classes are skipped; filed under className they would look like
      // members of that named class.
      if ((type == "METHOD" || type == "VARIABLE" || type == "CONSTANT") && !meta_flag(n, "anonymous")) {
        const auto it = by_file_class_.find(file + '\n' + meta_text(n, "className"));
        if (it == by_file_class_.end()) continue;
        TypeInfo& owner = types_[it->second];
        Member m;
        m.id = text(n, "id");
        if (type == "METHOD") {
          m.params = meta_int(n, "paramCount");
          m.varargs = meta_flag(n, "varargs");
          m.constructor = meta_text(n, "kind") == "constructor";
          m.type = meta_text(n, "returnType");
          owner.methods[text(n, "name")].push_back(std::move(m));
        } else {
          m.type = meta_text(n, "type");
          // The first field of a name wins, while methods of one name are collected in a list
          // because they can be overloaded.
          owner.fields.emplace(text(n, "name"), std::move(m));
        }
      } else if (type == "IMPORT") {
        auto it = files_.find(file);
        if (it == files_.end()) continue;
        FileInfo& f = it->second;
        const std::string path = meta_text(n, "path");
        const std::string kind = meta_text(n, "kind");
        if (kind == "single") {
          const size_t dot = path.rfind('.');
          // "a.b.C" is stored as "C" -> "a.b.C".
          f.single[dot == std::string::npos ? path : path.substr(dot + 1)] = path;
        } else if (kind == "on-demand") {
          f.on_demand.push_back(path);
        } else if (kind == "static") {
          const size_t dot = path.rfind('.');
          // The last part is the member and the rest its type: "p.T.max" adds "p.T" under "max". A
          // path without a dot has no type part and is ignored.
          if (dot != std::string::npos) f.static_single[path.substr(dot + 1)].push_back(path.substr(0, dot));
        } else if (kind == "static-on-demand") {
          f.static_on_demand.push_back(path);
        }
      }
    }
  }

  const FileInfo* file(const std::string& path) const {
    const auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
  }
  const std::vector<std::string>* package_files(const std::string& package) const {
    const auto it = package_files_.find(package);
    return it == package_files_.end() ? nullptr : &it->second;
  }
  TypeInfo& type(size_t i) { return types_[i]; }
  size_t type_count() const { return types_.size(); }

  // The type of a qualified name as seen from `from` (a file): when several
  // files declare it (modules of one build), the one nearest in the folder
  // tree; none when two are equally near.
  size_t qualified(const std::string& name, std::string_view from = {}) const {
    const auto it = by_qualified_.find(name);
    if (it == by_qualified_.end()) return kNone;
    const std::vector<size_t>& all = it->second;
    if (all.size() == 1) return all[0];
    // With candidates in "m1/src/p/T.java" and "m2/src/p/T.java" and `from` "m1/src/q/A.java", the
    // first shares two folders and the second none, so the first wins. With `from` empty they
    // score 0 alike, which is a tie. Two declarations in the same file are not a tie; the first
    // one stands.
    size_t best = kNone, best_shared = 0;
    bool tie = false;
    for (size_t t : all) {
      const size_t shared = shared_folders(types_[t].file, from);
      if (best == kNone || shared > best_shared) {
        best = t;
        best_shared = shared;
        tie = false;
      } else if (shared == best_shared && types_[t].file != types_[best].file) {
        tie = true;
      }
    }
    return tie ? kNone : best;
  }
  size_t in_file(const std::string& file, const std::string& class_qual) const {
    const auto it = by_file_class_.find(file + '\n' + class_qual);
    return it == by_file_class_.end() ? kNone : it->second;
  }

  // The type a name written in `file` inside the class `context` (its
  // dotted name in the file, "" at top level) denotes.
  size_t resolve_type(const std::string& written, const std::string& file, const std::string& context, int depth = 0) {
    // An array type names no declared type, so its members are not looked up.
    if (written.empty() || written.find('[') != std::string::npos || depth > kMaxDepth) return kNone;
    const std::vector<std::string> parts = split_dots(written);
    // The first part is tried as a name in scope before the dots are read as a package path, so a
    // visible class hides a package of the same name.
    size_t t = simple_type(parts[0], file, context, depth);
    size_t used = 1;
    if (t == kNone && parts.size() > 1) {
      // A qualified name: the longest prefix that names a type, the rest nested in it.
      std::string prefix;
      // Prefixes grow from the left and the first that names a type ends the search. For
      // "a.b.Outer.Inner" that is "a.b.Outer" with used = 3, which leaves "Inner" to the loop
      // below.
      for (size_t i = 0; i < parts.size(); ++i) {
        prefix += (i ? "." : "") + parts[i];
        if (const size_t q = qualified(prefix, file); q != kNone) {
          t = q;
          used = i + 1;
          break;
        }
      }
    }
    // A part that is not found turns t into kNone and ends the loop, so a partly matched name
    // never returns its outer type.
    for (; t != kNone && used < parts.size(); ++used) t = member_type(t, parts[used], depth + 1);
    return t;
  }

  // The supertypes of a type: the superclass first, then the interfaces.
  std::vector<size_t> supers(size_t t, int depth = 0) {
    TypeInfo& info = types_[t];
    // A call that finds the type busy, or comes in too deep, skips the work and returns what is
    // stored so far, normally nothing. A type skipped for depth is not marked done, so a later
    // call can still resolve it.
    if (!info.supers_done && !info.supers_busy && depth <= kMaxDepth) {
      info.supers_busy = true;
      // A type's supertypes are named in the scope around it.
      const std::string file = info.file, outer = info.outer, super_class = info.super_class;
      const std::vector<std::string> interfaces = info.interfaces;
      const size_t sc = resolve_type(super_class, file, outer, depth + 1);
      std::vector<size_t> ifaces;
      for (const std::string& i : interfaces) {
        const size_t r = resolve_type(i, file, outer, depth + 1);
        if (r != kNone && r != t) ifaces.push_back(r);
      }
      TypeInfo& again = types_[t];
      // A type that seems to extend itself is dropped here, and among the interfaces above, so
      // that the hierarchy has no one-step loops.
      again.super_class_index = sc == t ? kNone : sc;
      again.super_interfaces = std::move(ifaces);
      again.supers_done = true;
      again.supers_busy = false;
    }
    std::vector<size_t> out;
    // Callers rely on the superclass being element 0 when there is one; super_class_index tells
    // whether that is the case.
    if (types_[t].super_class_index != kNone) out.push_back(types_[t].super_class_index);
    for (size_t i : types_[t].super_interfaces) out.push_back(i);
    return out;
  }

  // `t` and its supertypes, nearest first, each once.
  const std::vector<size_t>& lineage(size_t t) {
    // The returned reference points into lineage_ and survives later insertions, because
    // unordered_map does not move its elements when it rehashes.
    if (const auto it = lineage_.find(t); it != lineage_.end()) return it->second;
    std::vector<size_t> order{t};
    std::unordered_set<size_t> seen{t};
    // Breadth first, over a list that grows while it is read. If A extends B and implements I, and
    // B implements J, the order is A, B, I, J. `seen` ends cycles and merges shared ancestors; 256
    // caps how many types are expanded.
    for (size_t i = 0; i < order.size() && i < 256; ++i) {
      for (size_t s : supers(order[i])) {
        if (seen.insert(s).second) order.push_back(s);
      }
    }
    return lineage_.emplace(t, std::move(order)).first->second;
  }

  // The method `name` of `t` or its supertypes taking `args` arguments: the
  // nearest one whose arity fits, else the nearest of that name.
  std::pair<const Member*, size_t> find_method(size_t t, const std::string& name, int64_t args,
                                               bool constructors = false) {
    if (t == kNone) return {nullptr, kNone};
    std::pair<const Member*, size_t> by_name{nullptr, kNone};
    // Constructors are not inherited, so for them the search covers the type alone.
    const std::vector<size_t> just_t{t};
    for (size_t s : constructors ? just_t : lineage(t)) {
      const auto it = types_[s].methods.find(name);
      if (it == types_[s].methods.end()) continue;
      for (const Member& m : it->second) {
        if (m.constructor != constructors) continue;
        // Remembered as the fallback, but the search goes on: with m(x) in a class and m(x, y) in
        // its superclass, a call with two arguments gets the superclass's method and one with
        // three gets the class's own.
        if (!by_name.first) by_name = {&m, s};
        // A negative count means the number of arguments is unknown and accepts the first
        // candidate. A varargs parameter may receive nothing, so with params = 2 one argument or
        // more will do.
        if (args < 0 || m.params == args || (m.varargs && args >= m.params - 1)) return {&m, s};
      }
    }
    return by_name;
  }

  // The field `name` of `t` or its supertypes, and the type declaring it.
  std::pair<const Member*, size_t> find_field(size_t t, const std::string& name) {
    if (t == kNone) return {nullptr, kNone};
    // The nearest declaration hides those further up. Its owner is returned too, since the field's
    // type has to be resolved in the owner's file and class.
    for (size_t s : lineage(t)) {
      const auto it = types_[s].fields.find(name);
      if (it != types_[s].fields.end()) return {&it->second, s};
    }
    return {nullptr, kNone};
  }

 private:
  // A nested type `name` of `t` or of its supertypes.
  size_t member_type(size_t t, const std::string& name, int depth) {
    const TypeInfo& info = types_[t];
    // A type's own nested class hides an inherited one. The loop below looks only into the direct
    // supertypes, not further up the hierarchy.
    if (const size_t n = in_file(info.file, info.class_qual + "." + name); n != kNone) return n;
    if (depth > kMaxDepth) return kNone;
    for (size_t s : supers(t, depth + 1)) {
      if (s == t) continue;
      const TypeInfo& si = types_[s];
      if (const size_t n = in_file(si.file, si.class_qual + "." + name); n != kNone) return n;
    }
    return kNone;
  }

  // Looks a single name up from the inside out: enclosing classes and what they inherit, the file,
  // single-type imports, the package, then on-demand imports. The order matters, since the first
  // scope that knows the name hides the later ones.
  size_t simple_type(const std::string& name, const std::string& file, const std::string& context, int depth) {
    // The enclosing classes, innermost first, with what they inherit.
    for (std::string q = context; !q.empty(); q = drop_last(q)) {
      if (const size_t n = in_file(file, q + "." + name); n != kNone) return n;
      const size_t self = in_file(file, q);
      // Inside "Outer.Inner", the names "Inner" and "Outer" denote the enclosing classes
      // themselves.
      if (self != kNone && (q == name || q.ends_with("." + name))) return self;
      if (self != kNone && depth < kMaxDepth) {
        const TypeInfo& info = types_[self];
        // While this class's own supertypes are being resolved, its inherited names are not known
        // yet, so the search moves outwards instead.
        if (!info.supers_busy) {
          for (size_t s : supers(self, depth + 1)) {
            const TypeInfo& si = types_[s];
            if (const size_t n = in_file(si.file, si.class_qual + "." + name); n != kNone) return n;
          }
        }
      }
    }
    if (const size_t n = in_file(file, name); n != kNone) return n;  // a top-level or local class of the file
    const FileInfo* f = this->file(file);
    if (!f) return kNone;
    // A single-type import settles the matter even when its type is not in the index. Falling
    // through could bind the name to an unrelated class of the same package.
    if (const auto it = f->single.find(name); it != f->single.end()) return qualified(it->second, file);
    if (const size_t n = qualified(f->package.empty() ? name : f->package + "." + name, file); n != kNone) return n;
    size_t found = kNone;
    for (const std::string& p : f->on_demand) {
      const size_t n = qualified(p + "." + name, file);
      if (n == kNone) continue;
      // Finding the same type through two imports is no conflict; two different types make the
      // name ambiguous.
      if (found != kNone && found != n) return kNone;  // two packages give it
      found = n;
    }
    return found;
  }

  std::unordered_map<std::string, FileInfo> files_;
  // Package name -> its files, filled once the first pass has seen the modules. The default
  // package is the key "".
  std::unordered_map<std::string, std::vector<std::string>> package_files_;
  std::vector<TypeInfo> types_;
  std::unordered_map<std::string, std::vector<size_t>> by_qualified_;
  // "file\nOuter.Inner" -> index in types_. The line break separates the path from the class name.
  std::unordered_map<std::string, size_t> by_file_class_;
  // Filled by lineage() and never cleared, which holds because the types do not change after
  // construction.
  std::unordered_map<size_t, std::vector<size_t>> lineage_;
};

// "file\nline:column" of a node: calls are found by where their name is.
std::string position_key(const StreamNode& n) {
  // The part after the line break has the same form as a call's "receiverCall" metadata, which is
  // how compute finds the inner call of a chain.
  return n.file + '\n' + std::to_string(n.line) + ":" + std::to_string(n.column);
}

// Finds call targets using an Index. It keeps a reference to the index and pointers to the nodes,
// so both must outlive it.
class Resolver {
 public:
  Resolver(Index& index, const std::vector<StreamNode>& nodes) : index_(index) {
    for (const StreamNode& n : nodes) {
      if (text(n, "type") == "CALL" && is_java_file(text(n, "file"))) calls_.emplace(position_key(n), &n);
    }
  }

  // The target of a CALL: a METHOD or, for a construction without a
  // matching constructor, the CLASS; "" when the facts do not decide it.
  struct Target {
    std::string id;
    // The rule that decided the target; it becomes the "rule" of the emitted edge.
    std::string via;
    // Null when the target is the class itself, in which case there is no return type to follow.
    const Member* method = nullptr;
    size_t owner = kNone;  // the type declaring it
  };

  Target call_target(const StreamNode& call, int depth = 0) {
    const std::string id = text(call, "id");
    if (const auto it = memo_.find(id); it != memo_.end()) return it->second;
    // Returns before memo_ is written, so a call first reached too deep in a chain can still be
    // resolved when it is asked for directly.
    if (depth > kMaxDepth) return {};
    memo_[id] = {};  // a cycle resolves to nothing
    Target t = compute(call, depth);
    memo_[id] = t;
    return t;
  }

 private:
  // Accepts kNone and then returns an empty target, so callers can pass a lookup's result straight
  // in.
  Target method_in(size_t type, const std::string& name, int64_t args, const char* via) {
    if (type == kNone) return {};
    const auto [m, owner] = index_.find_method(type, name, args);
    if (!m) return {};
    return {m->id, via, m, owner};
  }

  // Constructors are stored under the simple class name, so for "Outer.Inner" the lookup is for
  // "Inner". If the type declares none, as with Java's implicit default constructor, the class is
  // the target and method stays null.
  Target construction(size_t type, int64_t args, const char* via) {
    if (type == kNone) return {};
    const std::string& qual = index_.type(type).class_qual;
    const size_t dot = qual.rfind('.');
    const std::string simple = dot == std::string::npos ? qual : qual.substr(dot + 1);
    if (const auto [m, owner] = index_.find_method(type, simple, args, /*constructors=*/true); m) {
      return {m->id, via, m, owner};
    }
    return {index_.type(type).id, via, nullptr, type};
  }

  // The type of the value `receiver` names through fields, starting at
  // `start` ("a.b.c": a's type known, b and c fields).
  size_t through_fields(size_t start, const std::vector<std::string>& fields, size_t from) {
    size_t t = start;
    // Each field is looked up in the type of the one before it, and its type text is resolved in
    // the declaring class, whose imports may differ from the caller's. For "a.b.c" with from = 1,
    // start is the type of a and the result is the type of c.
    for (size_t i = from; t != kNone && i < fields.size(); ++i) {
      const auto [field, owner] = index_.find_field(t, fields[i]);
      if (!field) return kNone;
      const TypeInfo& o = index_.type(owner);
      t = index_.resolve_type(field->type, o.file, o.class_qual);
    }
    return t;
  }

  // Chooses the lookup by the form of the call: construction first, then explicit constructor
  // calls, unqualified calls, and finally the kind of receiver. A kind not handled here gives an
  // empty target.
  Target compute(const StreamNode& call, int depth) {
    const std::string file = text(call, "file");
    const std::string cls = meta_text(call, "className");
    const std::string callee = meta_text(call, "calleeName");
    const int64_t args = meta_int(call, "argCount");
    const size_t self = index_.in_file(file, cls);
    if (meta_flag(call, "new")) return construction(index_.resolve_type(callee, file, cls), args, "new");
    const std::string rkind = meta_text(call, "receiverKind");
    if (meta_text(call, "kind") == "constructor") {
      if (self == kNone) return {};
      if (callee == "this") return construction(self, args, "this");
      const std::vector<size_t> s = index_.supers(self);
      // The superclass comes first in the list, so an interface at the front means that no
      // superclass was resolved, and super(...) has no known target.
      if (s.empty() || index_.type(s[0]).node_type == "INTERFACE") return {};
      return construction(s[0], args, "super");
    }
    if (!meta_flag(call, "method")) {
      // An unqualified call: the anonymous class's supertype, the class and
      // its supertypes, the enclosing classes, then static imports.
      const std::string anon = meta_text(call, "anonymousSuper");
      if (!anon.empty()) {
        // When the anonymous class's supertype lacks the method, the search goes on to the
        // enclosing classes, whose methods an unqualified call can also reach.
        if (Target t = method_in(index_.resolve_type(anon, file, cls), callee, args, "this"); !t.id.empty()) return t;
      }
      // For "A.B" this tries A.B with its supertypes as "this", then A as "outer". A method of
      // that name ends the search even if its arity does not fit, because method_in falls back to
      // the name; an inner method thus hides the outer ones.
      for (std::string q = cls; !q.empty(); q = drop_last(q)) {
        if (Target t = method_in(index_.in_file(file, q), callee, args, q == cls ? "this" : "outer"); !t.id.empty()) {
          return t;
        }
      }
      if (const FileInfo* f = index_.file(file)) {
        // Members imported by name are tried before the `.*` imports, as a named static import
        // takes precedence in Java.
        if (const auto it = f->static_single.find(callee); it != f->static_single.end()) {
          for (const std::string& type : it->second) {
            if (Target t = method_in(index_.qualified(type, file), callee, args, "static-import"); !t.id.empty()) return t;
          }
        }
        for (const std::string& type : f->static_on_demand) {
          if (Target t = method_in(index_.qualified(type, file), callee, args, "static-import"); !t.id.empty()) return t;
        }
      }
      return {};
    }
    const std::string receiver = meta_text(call, "receiver");
    const std::string rtype = meta_text(call, "receiverType");
    if (rkind == "this") {
      const std::string anon = meta_text(call, "anonymousSuper");
      // An explicit `this` in an anonymous class means that object, so the enclosing classes are
      // not tried, unlike for an unqualified call.
      if (!anon.empty()) return method_in(index_.resolve_type(anon, file, cls), callee, args, "this");
      return method_in(self, callee, args, "this");
    }
    if (rkind == "super") {
      if (self == kNone) return {};
      for (size_t s : index_.supers(self)) {
        if (Target t = method_in(s, callee, args, "super"); !t.id.empty()) return t;
      }
      return {};
    }
    if (rkind == "local" || rkind == "field" || rkind == "new" || rkind == "cast" || rkind == "outer") {
      // The analyzer has already given the receiver's type. If it is missing, resolve_type returns
      // kNone for the empty name and the call stays unresolved.
      return method_in(index_.resolve_type(rtype, file, cls), callee, args, "receiver");
    }
    if (rkind == "chain") {
      const std::vector<std::string> parts = split_dots(receiver);
      // receiverType belongs to the first name of the chain, so the walk through the fields starts
      // at part 1.
      return method_in(through_fields(index_.resolve_type(rtype, file, cls), parts, 1), callee, args, "receiver");
    }
    if (rkind == "call") {
      const auto it = calls_.find(file + '\n' + meta_text(call, "receiverCall"));
      if (it == calls_.end()) return {};
      // For a().b(), the target of a() is found first and its return type then tells where to look
      // for b. The depth passed on limits long chains.
      const Target inner = call_target(*it->second, depth + 1);
      // A constructor or a bare class has no return type to continue from.
      if (!inner.method || inner.method->constructor || inner.owner == kNone) return {};
      const TypeInfo& o = index_.type(inner.owner);
      // The return type is resolved where the inner method is declared, since its name may mean
      // something else, or nothing, in the calling file.
      return method_in(index_.resolve_type(inner.method->type, o.file, o.class_qual), callee, args, "return-type");
    }
    if (rkind == "name") {
      // A field the class inherits, or one of an enclosing class; else a
      // type (a static call), or a static field of a type (`Type.FIELD.m()`).
      const std::vector<std::string> parts = split_dots(receiver);
      if (parts[0] == "this") return method_in(through_fields(self, parts, 1), callee, args, "receiver");
      for (std::string q = cls; !q.empty(); q = drop_last(q)) {
        const size_t holder = index_.in_file(file, q);
        const auto [field, owner] = index_.find_field(holder, parts[0]);
        // The innermost class that has the field decides. If the field's type then cannot be
        // resolved, the result is empty and the name is not tried as a type, because a variable
        // hides a type of the same name.
        if (!field) continue;
        const TypeInfo& o = index_.type(owner);
        const size_t t = through_fields(index_.resolve_type(field->type, o.file, o.class_qual), parts, 1);
        return method_in(t, callee, args, "receiver");
      }
      // Tried only after the fields, and with the whole receiver, so "p.T" in p.T.m() counts as a
      // type before it is split further.
      if (const size_t t = index_.resolve_type(receiver, file, cls); t != kNone) {
        return method_in(t, callee, args, "static");
      }
      std::string prefix = parts[0];
      // At the top of the loop prefix holds the first i parts. For "p.T.F" it is "p" at i = 1 and
      // "p.T" at i = 2; if that is a type, the walk goes on with the field F.
      for (size_t i = 1; i < parts.size(); prefix += "." + parts[i], ++i) {
        if (const size_t t = index_.resolve_type(prefix, file, cls); t != kNone) {
          return method_in(through_fields(t, parts, i), callee, args, "receiver");
        }
      }
      return {};
    }
    return {};
  }

  Index& index_;
  std::unordered_map<std::string, const StreamNode*> calls_;
  std::unordered_map<std::string, Target> memo_;
};

// Builds the index, then emits import and call edges in node order, and the hierarchy edges last.
std::vector<ResolvedEdge> resolve_nodes(const std::vector<StreamNode>& nodes) {
  Index index(nodes);
  Resolver resolver(index, nodes);
  std::vector<ResolvedEdge> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  auto emit = [&](const std::string& src, const std::string& dst, const char* type, std::string via) {
    // Empty ids are dropped here, so the code below may pass on the "" of an unknown module
    // without checking.
    if (src.empty() || dst.empty() || src == dst) return;
    // The rule is not part of the key: when two rules give the same edge, the first one emitted is
    // kept.
    if (seen.emplace(src, dst, type).second) out.push_back({src, dst, type, std::move(via)});
  };
  auto module_of = [&](size_t t) -> std::string {
    const FileInfo* f = index.file(index.type(t).file);
    return f ? f->module_id : std::string();
  };
  for (const StreamNode& n : nodes) {
    const std::string file = text(n, "file");
    if (!is_java_file(file) || !index.file(file)) continue;
    const std::string type = text(n, "type");
    const std::string id = text(n, "id");
    if (type == "IMPORT") {
      const std::string path = meta_text(n, "path");
      const std::string kind = meta_text(n, "kind");
      const std::string module_here = index.file(file)->module_id;
      if (kind == "on-demand") {
        // An on-demand path may name a package or a type. A package leads to one edge for each of
        // its other files; only if no file has that package is the path looked up as a type.
        if (const auto* files = index.package_files(path)) {
          for (const std::string& f : *files) {
            if (f != file) emit(id, index.file(f)->module_id, "IMPORTS_FROM", "import");
          }
        } else if (const size_t t = index.qualified(path, file); t != kNone) {
          if (index.type(t).file != file) emit(id, module_of(t), "IMPORTS_FROM", "import");
        }
        continue;
      }
      // A static import ends in a member name, which is cut off: "p.T.max" -> "p.T". The other
      // kinds reaching this line already end in a type.
      const std::string type_path = kind == "static" ? drop_last(path) : path;
      if (const size_t t = index.qualified(type_path, file); t != kNone && index.type(t).file != file) {
        emit(id, module_of(t), "IMPORTS_FROM", "import");
      }
    } else if (type == "IMPORT_BINDING") {
      const std::string source = meta_text(n, "source");
      const std::string name = text(n, "name");
      if (!meta_flag(n, "static")) {
        // An empty source stands for the default package, so the name is then used without a
        // leading dot.
        if (const size_t t = index.qualified(source.empty() ? name : source + "." + name, file); t != kNone) {
          emit(id, index.type(t).id, "IMPORTS_FROM", "binding");
        }
      } else if (const size_t t = index.qualified(source, file); t != kNone) {
        TypeInfo& owner = index.type(t);
        // One static import can cover a method, a field and a nested type of the same name, but
        // one edge is written: methods come first, then fields, then nested types. Of several
        // overloads the first in node order is taken. Only members declared in the type itself are
        // considered.
        if (const auto it = owner.methods.find(name); it != owner.methods.end() && !it->second.empty()) {
          emit(id, it->second.front().id, "IMPORTS_FROM", "static-import");
        } else if (const auto f = owner.fields.find(name); f != owner.fields.end()) {
          emit(id, f->second.id, "IMPORTS_FROM", "static-import");
        } else if (const size_t nested = index.in_file(owner.file, owner.class_qual + "." + name); nested != kNone) {
          emit(id, index.type(nested).id, "IMPORTS_FROM", "static-import");
        }
      }
    } else if (type == "CALL") {
      const Resolver::Target t = resolver.call_target(n);
      if (!t.id.empty()) emit(id, t.id, "CALLS", t.via);
    }
  }
  for (size_t t = 0; t < index.type_count(); ++t) {
    // Must come before super_class_index is read below, since this call is what fills it in.
    const std::vector<size_t> supers = index.supers(t);
    const TypeInfo& info = index.type(t);
    const bool has_super_class = info.super_class_index != kNone;
    for (size_t i = 0; i < supers.size(); ++i) {
      const TypeInfo& s = index.type(supers[i]);
      const bool extends = info.node_type == "INTERFACE" || (i == 0 && has_super_class);
      emit(info.id, s.id, extends ? "EXTENDS" : "IMPLEMENTS", extends ? "extends" : "implements");
    }
  }
  return out;
}

}  // namespace

// Entry point for nodes held as JSON; it gives the edges themselves, without the reply commands
// built below.
std::vector<ResolvedEdge> resolve_project(const json& nodes) { return resolve_nodes(lang::stream_nodes_of(nodes)); }

std::string handle_resolve_request(std::string_view payload) {
  return lang::answer_stream_request(payload, [](const lang::StreamRequest& request) {
    json commands = json::array();
    // Another command gets an empty list in reply, not an error.
    if (request.cmd != "java-all") return commands;
    for (const ResolvedEdge& e : resolve_nodes(request.nodes)) {
      commands.push_back(lang::emit_edge(e.src, e.dst, e.type, {{"resolvedVia", "java-resolution"}, {"rule", e.via}}));
    }
    return commands;
  });
}

}  // namespace tessary::java
