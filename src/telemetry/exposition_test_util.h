// A strict reader of the Prometheus text exposition format, for tests: it
// accepts only what a correct exposition may contain and says what is wrong
// otherwise, so a test that scrapes /metrics checks the format as well as
// the numbers.
//
// Checked: every line is "# HELP name text", "# TYPE name type" or
// "name{label="value",...} value" (no blank lines, no timestamps); names and
// label names are well formed; label values use only the escapes \\ \" \n;
// each family has one TYPE, given before its samples, and its samples are
// contiguous; no sample repeats; a counter's name ends in _total; a
// histogram has only _bucket, _sum and _count samples, its buckets per label
// set have increasing bounds ending in +Inf, are cumulative, and the +Inf
// bucket equals _count.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::telemetry::testing {

struct ExpoSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct ExpoFamily {
  std::string type;
  std::string help;
};

struct Exposition {
  std::map<std::string, ExpoFamily> families;
  std::vector<ExpoSample> samples;

  // The value of the sample with exactly these labels, if any.
  std::optional<double> Value(std::string_view name, const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
  // The samples of one name.
  std::vector<ExpoSample> Named(std::string_view name) const {
    std::vector<ExpoSample> out;
    for (const auto& s : samples) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
};

namespace expo_detail {

inline bool ExpoNameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

// Reads a name at `pos`; empty when there is none.
inline std::string ExpoReadName(std::string_view line, size_t& pos, bool colon) {
  size_t start = pos;
  while (pos < line.size() && ExpoNameChar(line[pos], pos == start, colon)) ++pos;
  return std::string(line.substr(start, pos - start));
}

inline std::optional<double> ExpoParseValue(std::string_view text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return NAN;
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // strtod also takes "inf", "nan" and hex: the format does not.
  for (char c : copy) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  }
  return v;
}

// The family a sample name belongs to, given the declared families.
inline std::string ExpoFamilyOf(const std::string& name, const std::map<std::string, ExpoFamily>& families) {
  if (families.count(name)) return name;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      auto it = families.find(base);
      if (it != families.end() && it->second.type == "histogram") return base;
    }
  }
  return {};
}

}  // namespace expo_detail

// Parses `text`; on a fault, returns nullopt and sets `error` to the line
// number and what is wrong.
inline std::optional<Exposition> ParseExposition(std::string_view text, std::string& error) {
  using namespace expo_detail;
  Exposition out;
  std::set<std::string> finished;  // families whose samples have ended
  std::string current;             // the family whose samples are being read
  std::set<std::string> seen;      // name + labels, to find repeats
  if (!text.empty() && !text.ends_with('\n')) {
    error = "the text does not end with a line feed";
    return std::nullopt;
  }
  size_t line_no = 0;
  size_t start = 0;
  auto fail = [&](const std::string& what) {
    error = "line " + std::to_string(line_no) + ": " + what;
    return std::nullopt;
  };
  while (start < text.size()) {
    ++line_no;
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) return fail("blank line");
    if (line[0] == '#') {
      bool help = line.starts_with("# HELP ");
      bool type = line.starts_with("# TYPE ");
      if (!help && !type) return fail("a comment that is neither # HELP nor # TYPE");
      size_t pos = 7;
      std::string name = ExpoReadName(line, pos, true);
      if (name.empty() || pos >= line.size() || line[pos] != ' ') return fail("bad metric name in comment");
      std::string_view rest = line.substr(pos + 1);
      if (finished.count(name) || (!current.empty() && current != name && out.families.count(name))) {
        return fail("metadata of " + name + " after its samples");
      }
      ExpoFamily& family = out.families[name];
      if (help) {
        if (!family.help.empty()) return fail("second HELP for " + name);
        for (size_t i = 0; i < rest.size(); ++i) {
          if (rest[i] == '\\' && (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n'))) {
            return fail("bad escape in HELP");
          }
          if (rest[i] == '\\') ++i;
        }
        family.help = std::string(rest);
        if (family.help.empty()) family.help = " ";
      } else {
        if (!family.type.empty()) return fail("second TYPE for " + name);
        if (rest != "counter" && rest != "gauge" && rest != "histogram" && rest != "summary" && rest != "untyped") {
          return fail("unknown type " + std::string(rest));
        }
        family.type = std::string(rest);
        if (family.type == "counter" && !name.ends_with("_total")) return fail("counter " + name + " without _total");
      }
      if (!current.empty() && current != name) finished.insert(current);
      current = name;
      continue;
    }
    ExpoSample sample;
    size_t pos = 0;
    sample.name = ExpoReadName(line, pos, true);
    if (sample.name.empty()) return fail("a sample without a name");
    if (pos < line.size() && line[pos] == '{') {
      ++pos;
      while (true) {
        if (pos < line.size() && line[pos] == '}') {
          ++pos;
          break;
        }
        std::string label = ExpoReadName(line, pos, false);
        if (label.empty()) return fail("bad label name");
        if (pos + 1 >= line.size() || line[pos] != '=' || line[pos + 1] != '"') return fail("expected =\" after label");
        pos += 2;
        std::string value;
        bool closed = false;
        while (pos < line.size()) {
          char c = line[pos++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\') {
            if (pos >= line.size()) return fail("escape at end of line");
            char e = line[pos++];
            if (e == '\\') {
              value += '\\';
            } else if (e == '"') {
              value += '"';
            } else if (e == 'n') {
              value += '\n';
            } else {
              return fail(std::string("bad escape \\") + e + " in label value");
            }
          } else {
            value += c;
          }
        }
        if (!closed) return fail("unterminated label value");
        if (!sample.labels.emplace(label, value).second) return fail("label " + label + " twice");
        if (pos < line.size() && line[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < line.size() && line[pos] == '}') continue;
        return fail("expected , or } after a label");
      }
    }
    if (pos >= line.size() || line[pos] != ' ') return fail("expected one space before the value");
    std::string_view value_text = line.substr(pos + 1);
    if (value_text.find(' ') != std::string_view::npos) return fail("a timestamp or extra field");
    auto value = ExpoParseValue(value_text);
    if (!value) return fail("bad value '" + std::string(value_text) + "'");
    sample.value = *value;
    std::string family = ExpoFamilyOf(sample.name, out.families);
    if (family.empty() || out.families[family].type.empty()) return fail("sample " + sample.name + " without TYPE");
    if (family != current) return fail("samples of " + family + " are not contiguous");
    const std::string& type = out.families[family].type;
    if (type == "histogram") {
      if (sample.name == family) return fail("histogram sample without _bucket/_sum/_count");
      if (sample.name.ends_with("_bucket") != (sample.labels.count("le") > 0)) return fail("le only on buckets");
    }
    std::string key = sample.name;
    for (const auto& [k, v] : sample.labels) key += "\x1f" + k + "=" + v;
    if (!seen.insert(key).second) return fail("sample repeated: " + sample.name);
    out.samples.push_back(std::move(sample));
  }
  // Histograms: cumulative buckets per label set, +Inf last and equal to _count.
  for (const auto& [name, family] : out.families) {
    if (family.type != "histogram") continue;
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> buckets;
    for (const auto& s : out.samples) {
      if (s.name != name + "_bucket") continue;
      auto labels = s.labels;
      auto le = ExpoParseValue(labels["le"]);
      if (!le) {
        error = name + ": bad le \"" + labels["le"] + "\"";
        return std::nullopt;
      }
      labels.erase("le");
      buckets[labels].push_back({*le, s.value});
    }
    for (const auto& [labels, list] : buckets) {
      for (size_t i = 1; i < list.size(); ++i) {
        if (!(list[i].first > list[i - 1].first)) {
          error = name + ": bucket bounds not increasing";
          return std::nullopt;
        }
        if (list[i].second < list[i - 1].second) {
          error = name + ": buckets not cumulative";
          return std::nullopt;
        }
      }
      if (list.empty() || !std::isinf(list.back().first)) {
        error = name + ": no +Inf bucket";
        return std::nullopt;
      }
      auto count = out.Value(name + "_count", labels);
      if (!count || *count != list.back().second) {
        error = name + ": +Inf bucket differs from _count";
        return std::nullopt;
      }
      if (!out.Value(name + "_sum", labels)) {
        error = name + ": no _sum";
        return std::nullopt;
      }
    }
  }
  return out;
}

}  // namespace tarnwell::telemetry::testing
