import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { SESSION_ENDED_EVENT } from "../host/bridge";
import { i18n } from "../i18n";
import { SessionEnded } from "./SessionEnded";

afterEach(() => {
  delete document.documentElement.dataset.zentorSession;
});

describe("SessionEnded", () => {
  it("shows nothing until the bridge ends the session, then says so in the user's language", async () => {
    await i18n.changeLanguage("de");
    render(<SessionEnded />);
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => {
      document.documentElement.dataset.zentorSession = "ended";
      window.dispatchEvent(new Event(SESSION_ENDED_EVENT));
    });
    expect(screen.getByRole("alert").textContent).toBe(i18n.t("browser.sessionEnded"));
    expect(screen.getByRole("alert").textContent).toContain("Sitzung");
  });
});
