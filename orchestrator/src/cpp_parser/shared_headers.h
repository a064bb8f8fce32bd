// Precompiled headers shared by the C/C++ files of one run.
//
// Nearly all the time of a C++ parse goes to the headers every file
// includes (the standard library, the project's own common headers), parsed
// again for each translation unit. A SharedHeaders parses them once per set
// of compiler arguments into a precompiled header, with the bodies of their
// functions skipped: a file's tree holds only the cursors of the file
// itself, so what a header's function does inside is never needed there
// (libclang still keeps the bodies of constexpr functions and of those whose
// return type is deduced). Each file is then parsed with "-include-pch".
//
// Headers per argument set, sixteen at most in a run. When the run's files
// are known with their arguments (start), each header that two files or more
// take is built from the start, several at once, each on a thread of its
// own, while the files that take none are parsed; otherwise, and for a header
// a file takes only because the one it should take could not be built, a
// header is built when a second file asks for it (the first is parsed as it
// is):
//   system   the <...> includes of the project's files that are not
//            project files (each under __has_include, so that one missing
//            header leaves the others in), those that two of the files
//            taking the header reach or more (itself or through the
//            project headers it includes): a file that alone reaches one
//            parses it as text;
//   header system  the same for the header files' includes only;
//   project  the system one, then the project headers that the source files
//            (.c, .cc, .cpp, ...) include, in the order the files include
//            them. Only headers guarded against a second inclusion
//            (#pragma once, or #ifndef X / #define X) take part: their
//            #include in a file is then skipped as already done.
//   light    the project one for the source files that never reach the
//            run's heaviest <...> header (guessed by the size of its file,
//            weighed by the files spared it), without it and without what
//            only the other files reach, when a quarter of the project
//            one's files are such; only files all of whose includes are
//            found take it. It is ready well before the project one.
// A source file is parsed with the light or the project header (the
// project, then the system one when that cannot be built), or with the header system one when that holds
// every <...> header the file reaches: that one is ready well before the
// project header, and the file's project headers are then parsed as text
// (the project header leaves out the headers only such files include). A
// header file's own declarations must come from its own parse: it is
// parsed with the header system one, and the project headers it includes
// as text (a header holding other project headers before it could change
// what its calls find).
// Project headers that include a <...> header the arguments do not find
// are left out of the project header beforehand. A file
// could see its headers, or its own lines, differently after a shared
// header: one that defines or undefines a macro before its last #include
// (other than its include guard), or has a conditional directive (#if,
// #ifdef, ... other than its include guard), or reaches a project header
// that does, gets neither; such headers are not in the project header
// either.
// A build that hits a fatal error (a header that is not found) is retried
// without the project headers that lead to it, twice at most; a header that
// cannot be built is not used, and its files parse as without one.
//
// Header groups. A header file parsed on its own pays for every header it
// includes again, though its tree holds only its own cursors. When start
// knows the run's files, the header files that would take the system
// header (and are in no include cycle) are put in groups instead, a few dozen
// each, by argument set and extension: one parse of a file that includes
// every header of a group gives the tree of each of them from the cursors
// in that header, the tree its own parse after the same headers gives.
// A header of a group the parse gives no tree for (a fatal error) is
// parsed on its own as before.
//
// Thread-safety: arguments_for and grouped_tree may be called from any
// number of threads;
// the first caller of an argument set (or start's thread) builds its header
// while the others that need it wait; start is called once, before them.
// The destructor waits for start's builds, then removes the folder of the
// built files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "cpp_parser/translation_unit.h"

namespace tessary::cpp_parser {

// The folders a parse's arguments search for an #include, by kind.
struct IncludeSearch {
  std::vector<std::string> quoted;  // -iquote: quoted names only
  std::vector<std::string> angled;  // -I, -isystem: both kinds, ahead of the system folders
  std::vector<std::string> after;   // -idirafter: both kinds, after the system folders
  // The same number for the same folders within one SharedHeaders: its
  // lookups are kept by this rather than by the folders' text, which a
  // project's dozens of include folders make kilobytes long.
  size_t id = 0;
  auto operator<=>(const IncludeSearch&) const = default;
};

// Work done once, by the first thread that asks for it, while the others
// that ask meanwhile wait for it. A run that throws (memory) counts as
// not done: its waiters and later askers try again. (std::call_once is
// not used: an exception leaving it can leave its flag stuck.)
struct RetryOnce {
  std::mutex mutex;
  bool done = false;
  template <class F>
  void run(F&& work) {
    const std::lock_guard lock(mutex);
    if (done) return;
    work();
    done = true;
  }
};

class SharedHeaders {
 public:
  // `files`: the run's C/C++ files (paths as the parse gets them), read
  // here for their #include lines. Builds nothing yet.
  explicit SharedHeaders(const std::vector<std::string>& files);
  ~SharedHeaders();
  SharedHeaders(const SharedHeaders&) = delete;
  SharedHeaders& operator=(const SharedHeaders&) = delete;

  // The files of the run (path, the arguments it will be parsed with, the
  // default language flags already added): decides which header each takes
  // and starts building every header that two of them or more take, on up
  // to `threads` threads of their own (at least one). Returns the order to
  // parse the files in, as indexes into `files`: first those that take no
  // header (they need not wait for a build), then the others, each group
  // longest first, so that the longest files do not end the run alone.
  // The header groups (grouped_tree) are parsed within `max_tree_bytes`,
  // the limit the run's files will ask with. Call it once, before the
  // first arguments_for.
  std::vector<size_t> start(const std::vector<std::pair<std::string, std::vector<std::string>>>& files,
                            size_t threads, uint64_t max_tree_bytes = kDefaultMaxTreeBytes);

  // The arguments to parse `path` (whose text is `source`) with: `args`
  // (the default language flags already added) followed by "-include-pch"
  // and the shared header that fits the file, or `args` unchanged when none
  // does or none could be built.
  std::vector<std::string> arguments_for(const std::string& path, const std::string& source,
                                         const std::vector<std::string>& args);

  // The tree text of header `path` built from the parse of its group (see
  // above), when start put it in one and neither its text nor its
  // arguments have changed since. Start's threads parse each group as soon
  // as its header is built, within start's limit; a file that asks before
  // then parses its group on its own thread (within that limit too), and
  // the others of it wait for that parse. Nullopt when the file is to be
  // parsed on its own (arguments_for): not in a group, or the group's parse
  // gave no tree for it (a fatal error), or, when `max_tree_bytes` is not
  // start's limit, its tree is a failure or larger than `max_tree_bytes`.
  std::optional<common::Result<std::string, ParseError>> grouped_tree(const std::string& path,
                                                                      const std::string& source,
                                                                      const std::vector<std::string>& args,
                                                                      uint64_t max_tree_bytes);

  // A file's parse holds one of these while it runs (take it after
  // arguments_for, which may wait for a build). While headers are being
  // built, the parses and the builds together are held to the processors
  // the process may run on: a build is what the files behind it wait for,
  // and with a parse on every processor beside it, it got a share of one
  // and came out later than the parses it held up could make good. One
  // parse at least always runs. Before start, and once no build runs, a
  // turn never waits.
  class ParseTurn {
   public:
    explicit ParseTurn(SharedHeaders& owner);
    ~ParseTurn();
    ParseTurn(const ParseTurn&) = delete;
    ParseTurn& operator=(const ParseTurn&) = delete;

   private:
    SharedHeaders& owner_;
  };

 private:
  struct Include {
    bool angled = false;
    std::string name;
  };
  struct Built;
  struct Group;
  class Files;

  // What `start` decided for a file: the arguments it was decided for, and
  // the levels it takes, best first (none: it is parsed as it is).
  struct Decision {
    std::vector<std::string> args;
    size_t source_hash = 0;  // of the text it was decided on
    std::vector<int> levels;
  };

  // The levels of shared header `path` may take, best first (empty when it
  // must be parsed as it is); `key` is set to the argument set's key.
  std::vector<int> levels_for(const std::string& path, const std::string& source, const std::vector<std::string>& args,
                              std::vector<std::string>& key);
  const Built& built(int level, const std::vector<std::string>& args);
  // The include depth of `path` among the project headers that the
  // arguments `key` (with the language last) find: 0 when it includes
  // none, one more than its deepest one's otherwise; kCyclic (the largest
  // int) in an include cycle or when the file cannot be found.
  int depth_of(const std::string& path, const std::vector<std::string>& key);
  // Whether the project headers that `source` reaches (its quoted
  // includes, and angled ones found in the include folders) are all fit
  // to be read after the shared header: headers_come_first and without
  // conditional directives; false too when it reaches a name that an
  // -idirafter folder holds and the folders ahead of the system's do not.
  bool headers_clean(const std::string& path, const std::string& source, const std::vector<std::string>& args);
  void build(Built& out, int level, const std::vector<std::string>& args);
  void parse_group(Group& group);  // within group_limit_
  // parse_group, by the first caller only; the others wait for it.
  void parse_group_once(Group& group);
  // Runs work(0) .. work(count - 1) on up to `threads` new threads of
  // builders_, each taking the next index, until all are taken or the
  // destructor begins. A thread that cannot be created leaves its share
  // to the others; what none reaches is done by the files that need it.
  void run_on_threads(size_t threads, size_t count, std::function<void(size_t)> work);
  // Whether every quoted include that `path` reaches is found (through
  // `dirs`); adds to `angled` the <...> names it reaches that name no
  // project file.
  bool reaches_found(const std::string& path, const IncludeSearch& dirs, std::set<std::string>& angled);

  // The bytes of `path` (absolute) and of every project file it reaches
  // through its includes.
  size_t bytes_reached(const std::string& path, const IncludeSearch& dirs);
  // The <...> names (that name no project file) each file of the run
  // reaches, itself or through the project headers it includes, by path.
  using Reached = std::unordered_map<std::string, std::set<std::string>>;
  std::shared_ptr<const Reached> reached_names(const IncludeSearch& dirs);
  std::shared_ptr<const Reached> find_reached_names(const IncludeSearch& dirs);  // its walk
  // The <...> includes the shared header of `level` for the argument set
  // `key` holds, in order.
  std::vector<std::string> system_names(int level, const std::vector<std::string>& key);
  std::vector<std::string> find_system_names(int level, const std::vector<std::string>& key);  // its walk
  // Whether `path` (absolute) is a source file all of whose <...> headers
  // the header files' system header of `key` holds.
  bool fits_header_system(const std::string& path, const std::vector<std::string>& key);
  // Whether run file `file` (absolute) takes the shared header of `level`
  // for the argument set `key`.
  bool takes(int level, const std::string& file, const std::vector<std::string>& key);
  // Whether `path` (absolute) is a source file of the run that never
  // reaches the heavy <...> header of `key` and all of whose includes are
  // found (and so takes the light one).
  bool takes_light(const std::string& path, const std::vector<std::string>& key);
  struct LightPlan {
    // The <...> header the light project header leaves out, "" when there
    // is no light one: of those that two of the project header's files
    // reach and a quarter of them never do, whose file is 32 KiB or more,
    // the one whose file is largest, weighed by the files that never reach
    // it.
    std::string heavy;
    std::set<std::string> found;  // the <...> names the project header's files reach that are found
  };
  // Worked out once per key.
  const LightPlan& light_plan(const std::vector<std::string>& key);

  std::vector<std::pair<std::string, std::vector<Include>>> files_;  // path (absolute) -> its includes in order
  std::string dir_;                                                  // where the built files are written ("" none)
  std::mutex mutex_;
  std::map<std::pair<int, std::vector<std::string>>, std::unique_ptr<Built>> built_;
  std::map<std::vector<std::string>, std::unordered_map<std::string, int>> depths_;  // key -> header -> depth
  std::unordered_map<std::string, bool> clean_;  // header path -> fit to follow a shared header
  // A value worked out once in that way: the decisions of every file ask
  // for the same few at once, and each takes a walk over all the run's
  // includes.
  template <class T>
  struct Once {
    RetryOnce once;
    T value;
  };
  // The entry of `key` in `slots`, made when missing (under names_mutex_).
  template <class K, class T>
  std::shared_ptr<Once<T>> once_for(std::map<K, std::shared_ptr<Once<T>>>& slots, const K& key);
  std::mutex names_mutex_;  // guards the maps reached_ and names_ (not their values)
  std::map<IncludeSearch, std::shared_ptr<Once<std::shared_ptr<const Reached>>>> reached_;  // by include folders
  std::map<std::pair<int, std::vector<std::string>>, std::shared_ptr<Once<std::vector<std::string>>>> names_;
  std::mutex heavy_mutex_;                                   // held while heavy_ is worked out
  std::map<std::vector<std::string>, LightPlan> heavy_;    // by key; never erased
  size_t next_ = 0;
  std::unordered_map<std::string, Decision> decided_;  // by path; written by start only
  // A thread joined when it is destroyed, so that a constructor that
  // throws after starting it does not end the process.
  struct JoinedThread {
    std::thread thread;
    ~JoinedThread() {
      if (thread.joinable()) thread.join();
    }
  };
  JoinedThread loader_;                                // loads libclang from the constructor on
  std::vector<std::thread> builders_;                  // the builds start began, joined by the destructor
  // Set first by the destructor: builders_ take no more work.
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Files> files_cache_;                 // lookups and header texts, shared by all threads
  // The turns of the parses (ParseTurn) beside the builds.
  std::mutex turns_mutex_;
  std::condition_variable turns_changed_;
  size_t building_ = 0;    // builds running; under turns_mutex_
  size_t parsing_ = 0;     // turns held; under turns_mutex_
  size_t processors_ = 0;  // what the parses and builds share (0: no limit); set by start
  // Counts a build as running while it lives.
  class BuildTurn;
  std::vector<std::unique_ptr<Group>> groups_;         // written by start only
  uint64_t group_limit_ = kDefaultMaxTreeBytes;        // the groups' tree limit; written by start only
  std::unordered_map<std::string, Group*> group_of_;   // header path -> its group; written by start only
};

// True for the extensions of C/C++ header files (h, hh, hpp, hxx, H, inl, ipp).
bool is_header_path(const std::string& path);

// Whether `source` may be parsed with a precompiled header in front of it
// as far as its macros go: no #define or #undef comes before its last
// #include, except the #define of an include guard right after its #ifndef.
bool headers_come_first(const std::string& source);

// Whether the only conditional directives of `text` are its include guard's
// and those that test only names the compiler itself defines (the target's
// and the compiler's, such as __x86_64__ or __GNUC__), which no header can
// make go another way.
bool free_of_conditions(const std::string& text);

}  // namespace tessary::cpp_parser
