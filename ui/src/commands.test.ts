// The page's command map names exactly the commands of the native router's
// table, read from the router's source so that a command added there fails
// here until the map has it too.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { ROUTER_COMMANDS } from "./commands";

const ROUTER_SOURCE = join(import.meta.dirname, "../../src/commands/router.cpp");

// The names of the table's rows ({"name", Runs::..., handler}) and the row
// count its static_assert states, when it states one.
function routerTable(source: string): { names: string[]; declared: number | null } {
  const table = source.match(/kTable\s*=\s*std::to_array<Command>\(\{([\s\S]*?)\}\);/)?.[1] ?? "";
  const names = [...table.matchAll(/\{\s*"([^"]+)"\s*,\s*Runs::/g)].map((m) => m[1]);
  const declared = source.match(/static_assert\(kTable\.size\(\)\s*==\s*(\d+)\)/)?.[1];
  return { names, declared: declared === undefined ? null : Number(declared) };
}

describe("command map", () => {
  const { names, declared } = routerTable(readFileSync(ROUTER_SOURCE, "utf8"));

  it("reads every row of the router's table", () => {
    expect(names.length).toBeGreaterThan(0);
    if (declared !== null) expect(names).toHaveLength(declared);
    expect(new Set(names).size).toBe(names.length);
  });

  it("names the router's commands, no more and no fewer", () => {
    expect(Object.keys(ROUTER_COMMANDS).sort()).toEqual([...names].sort());
  });
});
