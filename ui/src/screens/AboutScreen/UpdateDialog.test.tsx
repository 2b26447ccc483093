import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { SHELL_COMMANDS } from "../../bridge";
import { FakeBridge, flush } from "../../test/fixtures";
import { openDownloadPage, UpdateDialog } from "./UpdateDialog";

describe("update dialog", () => {
  it("offers the version and reports each button", () => {
    const onDownload = vi.fn();
    const onDismiss = vi.fn();
    const view = (open: boolean) => (
      <UpdateDialog open={open} currentVersion="0.2.0" latestVersion="0.3.0" onDownload={onDownload} onDismiss={onDismiss} />
    );
    const { rerender } = render(view(true));
    screen.getByRole("dialog", { name: "Update Available" });
    screen.getByText("Zentor 0.3.0 is available (you have 0.2.0). Download the new version?");
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    expect([onDismiss.mock.calls.length, onDownload.mock.calls.length]).toEqual([1, 1]);
    rerender(view(false));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["the shell opens the page", () => null, 0],
    [
      "the web view opens it when the shell cannot",
      () => {
        throw "not allowed";
      },
      1,
    ],
  ])("%s", async (_, reply, windows) => {
    const bridge = new FakeBridge({ [SHELL_COMMANDS.openUrl]: reply }).install();
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await act(async () => openDownloadPage("https://example.com/download"));
    await act(flush);
    expect(bridge.calls).toEqual([{ name: SHELL_COMMANDS.openUrl, args: { path: "https://example.com/download" } }]);
    expect(open).toHaveBeenCalledTimes(windows);
    if (windows) expect(open).toHaveBeenCalledWith("https://example.com/download", "_blank");
  });
});
