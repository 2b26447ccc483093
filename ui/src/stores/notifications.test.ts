import { describe, expect, it } from "vitest";
import { addNotification, removeNotification, useNotificationStore } from "./notifications";

const shown = () => useNotificationStore.getState().notifications;

describe("NotificationStore", () => {
  it("drops an offer equal in message and severity, but not one of another severity", () => {
    addNotification({ severity: "info", message: "Saved" });
    addNotification({ severity: "info", message: "Saved" });
    addNotification({ severity: "error", message: "Saved" });
    expect(shown().map((n) => n.severity)).toEqual(["info", "error"]);
  });

  it("counts dropped duplicates in the ids", () => {
    addNotification({ severity: "info", message: "m0" });
    addNotification({ severity: "info", message: "m0" });
    addNotification({ severity: "info", message: "m1" });
    expect(shown()[0].id).toMatch(/^notif-\d+-\d+$/);
    const [first, second] = shown().map((n) => Number(n.id.split("-")[2]));
    expect(second - first).toBe(2);
  });

  it("keeps the newest five, oldest first", () => {
    for (let i = 0; i <= 5; i++) addNotification({ severity: "info", message: `m${i}` });
    expect(shown().map((n) => n.message)).toEqual(["m1", "m2", "m3", "m4", "m5"]);
  });

  it("removes by id", () => {
    addNotification({ severity: "warning", message: "a" });
    addNotification({ severity: "warning", message: "b" });
    removeNotification(shown()[0].id);
    expect(shown().map((n) => n.message)).toEqual(["b"]);
  });
});
