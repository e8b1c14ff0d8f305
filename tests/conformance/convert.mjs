// Converts the CEL conformance test data of @bufbuild/cel-spec into JSON
// lines for the C++ runner, one case per line:
//   {"suite": "conformance", "file": "basic", "section": "variables", "name": "...",
//    "expr": "...", "disableCheck": bool, "checkOnly": bool, "container": "...",
//    "typeEnv": [...], "bindings": {...}, "value": {...} | "evalError": {...}}
//   {"suite": "parsing" | "comprehension", "name": "...", "expr": "...", "parses": bool}
// Values keep the protobuf JSON form of cel.expr.Value ({"int64Value": "1"}).
//
// Usage: node convert.mjs > cases.jsonl
import { tests as conformance } from "@bufbuild/cel-spec/testdata/conformance.js";
import { tests as parsing } from "@bufbuild/cel-spec/testdata/parsing.js";
import { tests as comprehension } from "@bufbuild/cel-spec/testdata/comprehension.js";

const out = [];
for (const file of conformance.suites) {
  for (const section of file.suites ?? []) {
    for (const t of section.tests) {
      const o = t.original;
      const line = {
        suite: "conformance",
        file: file.name,
        section: section.name,
        name: o.name ?? "",
        expr: o.expr,
        disableCheck: !!o.disableCheck,
        checkOnly: !!o.checkOnly,
        container: o.container ?? "",
        typeEnv: o.typeEnv ?? [],
        bindings: Object.fromEntries(Object.entries(o.bindings ?? {}).map(([k, v]) => [k, v.value ?? v])),
      };
      if (o.value !== undefined) line.value = o.value;
      else if (o.evalError !== undefined) line.evalError = o.evalError;
      else if (o.typedResult?.result !== undefined) line.value = o.typedResult.result;
      else if (o.unknown !== undefined) line.unknown = o.unknown;
      else line.value = { boolValue: true };  // the test data's default expectation
      out.push(line);
    }
  }
}
// The parsing and comprehension cases record only whether cel-go accepted
// the expression syntactically: an AST present means it parsed.
for (const [suite, data] of [["parsing", parsing], ["comprehension", comprehension]]) {
  data.tests.forEach((t, i) => {
    out.push({ suite, name: `${suite}#${i}`, expr: t.original.expr, parses: t.ast !== undefined });
  });
}
process.stdout.write(out.map((l) => JSON.stringify(l)).join("\n") + "\n");
