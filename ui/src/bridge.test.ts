import { describe, expect, it } from "vitest";
import { invokeCommand, listenEvent } from "./bridge";
import { FakeBridge } from "./test/fixtures";

describe("bridge in a plain browser", () => {
  it("answers with the fallback without calling anything, rejects without one, subscribes nothing", async () => {
    await expect(invokeCommand("list_servers", {}, [])).resolves.toEqual([]);
    await expect(invokeCommand("check_for_updates", {}, null)).resolves.toBeNull();
    await expect(invokeCommand("connect", { serverId: "a" })).rejects.toThrow(/not available in a browser/);
    expect(listenEvent("traffic-stats", () => {})).toBeNull();
  });
});

describe("bridge inside the shell", () => {
  it("passes the reply and the native error text on unchanged and ignores the fallback", async () => {
    const bridge = new FakeBridge({
      list_servers: () => [{ id: "x" }],
      connect: () => {
        throw "Server a not found";
      },
    }).install();
    await expect(invokeCommand("list_servers", {}, [])).resolves.toEqual([{ id: "x" }]);
    await expect(invokeCommand("connect", { serverId: "a" }, null)).rejects.toBe("Server a not found");
    expect(bridge.calls).toEqual([
      { name: "list_servers", args: {} },
      { name: "connect", args: { serverId: "a" } },
    ]);
  });

  it("delivers the payload alone and ends the subscription", () => {
    const bridge = new FakeBridge().install();
    const seen: unknown[] = [];
    const unlisten = listenEvent("upstream-status-changed", (p) => seen.push(p));
    bridge.emit("upstream-status-changed", "down");
    unlisten?.();
    bridge.emit("upstream-status-changed", "ok");
    expect(seen).toEqual(["down"]);
  });
});
