// Cost of UriTemplate::Match: realistic templates against short URIs, and the
// largest templates Parse accepts against the longest URI Match considers.
#include <benchmark/benchmark.h>

#include <string>

#include "mcp/uri_template/uri_template.h"

namespace {

using tarnwell::mcp::UriTemplate;

// Aborts the whole process when Parse refuses the text, so Run can rely on holding a parsed
// template.
UriTemplate MustParse(const std::string& text) {
  auto t = UriTemplate::Parse(text);
  if (!t.ok()) {
    std::fprintf(stderr, "%s\n", t.error().Text().c_str());
    std::abort();
  }
  return *std::move(t);
}

void Run(benchmark::State& state, const std::string& tmpl, const std::string& uri, bool want_match) {
  // Parse compiles the automata here, outside the timed loop, so the figures cover matching alone.
  const UriTemplate t = MustParse(tmpl);
  // An untimed call checks the outcome first: with the wrong one, the loop would time a different
  // path through Match.
  if (t.Match(uri).has_value() != want_match) {
    state.SkipWithError("unexpected match result");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(t.Match(uri));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uri.size()));
}

void BM_Realistic_Notes(benchmark::State& s) { Run(s, "notes://{id}", "notes://it's-42", true); }
void BM_Realistic_FileVersion(benchmark::State& s) {
  Run(s, "file:///{+path}{?version}", "file:///home/user/projects/notes/todo.md?version=12", true);
}
void BM_Realistic_Search(benchmark::State& s) {
  Run(s, "search://items{?q,limit,offset}", "search://items?q=cats+and+dogs&limit=10&offset=20", true);
}
void BM_Realistic_NoMatch(benchmark::State& s) {
  Run(s, "users://{userId}/profile", "users://a.b@c.com/settings", false);
}

// n expressions of the given kind, filling the size limits.
std::string Many(const char* open, std::size_t n, const char* tail = "") {
  std::string t;
  // Numbered names never repeat, which keeps Match out of its cut-point search. Many("{+", 2, "x")
  // gives "{+v0}{+v1}x".
  for (std::size_t i = 0; i < n; ++i) t += std::string(open) + "v" + std::to_string(i) + "}";
  return t + tail;
}
std::string OneExpression(const char* op, std::size_t vars) {
  std::string t = std::string("{") + op;
  for (std::size_t i = 0; i < vars; ++i) t += (i ? ",v" : "v") + std::to_string(i);
  return t + "}";
}
// With one byte more, Match would return before running any automaton.
const std::size_t kLongest = UriTemplate::kMaxMatchLength;

void BM_Largest_ReservedNoMatch(benchmark::State& s) {
  // The URI holds no "x", so the strict and the loose form must both refuse it.
  Run(s, Many("{+", UriTemplate::kMaxExpressions, "x"), std::string(kLongest, 'a'), false);
}
void BM_Largest_ReservedMatch(benchmark::State& s) {
  // The first expression is greedy and takes the whole URI; the others match empty spans and bind
  // nothing.
  Run(s, Many("{+", UriTemplate::kMaxExpressions), std::string(kLongest, 'a'), true);
}
void BM_Largest_SimpleMatch(benchmark::State& s) {
  Run(s, Many("{", UriTemplate::kMaxExpressions), std::string(kLongest, 'a'), true);
}
void BM_Largest_SegmentsNoMatch(benchmark::State& s) {
  std::string uri;
  while (uri.size() + 2 <= kLongest) uri += "/a";
  Run(s, Many("{/", UriTemplate::kMaxExpressions, "x"), uri, false);
}
void BM_Largest_SegmentsOneExpression(benchmark::State& s) {
  std::string uri;
  // One segment per variable. The segments and their slashes together must stay within kLongest,
  // or Match refuses the URI and Run reports an error.
  for (std::size_t i = 0; i < UriTemplate::kMaxVariables; ++i) uri += "/" + std::string(kLongest / 70, 'a');
  Run(s, OneExpression("/", UriTemplate::kMaxVariables), uri, true);
}
void BM_Largest_QueryMatch(benchmark::State& s) {
  std::string uri = "?v0=";
  // The four bytes of "?v0=" plus this value stay below the limit. Every {&...} expression then
  // matches an empty span.
  uri += std::string(kLongest - 8, 'a');
  std::string t = "{?v0}";
  for (std::size_t i = 1; i < UriTemplate::kMaxExpressions; ++i) t += "{&v" + std::to_string(i) + "}";
  Run(s, t, uri, true);
}
// Strict form fails, the loose form decides: both automata run.
void BM_Largest_LooseFallback(benchmark::State& s) {
  // Strict {+...} values cannot hold "?", and {?q} needs a name after it, so the bare final "?" is
  // left to the loose form.
  std::string uri(kLongest - 1, 'a');
  uri += '?';
  Run(s, Many("{+", UriTemplate::kMaxExpressions - 1) + "{?q}", uri, true);
}

// A repeated variable whose occurrences never agree: the first split fails
// and every later cut point is tried as well.
void BM_Largest_RepeatedNoMatch(benchmark::State& s) {
  std::string t = "{+v0}/";
  // Stops two short of the limit, leaving room for both {+v0} expressions.
  for (std::size_t i = 1; i + 1 < UriTemplate::kMaxExpressions; ++i) t += "{+v" + std::to_string(i) + "}";
  t += "/{+v0}";
  std::string uri;
  while (uri.size() + 2 < kLongest) uri += "a/";
  // The last v0 must end in this "b", which the first can never contain. Cuts are tried at "/"
  // only, and Match gives up after 64.
  uri += "b";
  Run(s, t, uri, false);
}

}  // namespace

BENCHMARK(BM_Realistic_Notes);
BENCHMARK(BM_Realistic_FileVersion);
BENCHMARK(BM_Realistic_Search);
BENCHMARK(BM_Realistic_NoMatch);
BENCHMARK(BM_Largest_ReservedNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Largest_ReservedMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Largest_SimpleMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Largest_SegmentsNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Largest_SegmentsOneExpression)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Largest_QueryMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Largest_LooseFallback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Largest_RepeatedNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
